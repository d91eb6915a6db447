/*
 * Turns a byte range of one fork into reads of the volume, extent by extent. The constructor
 * gathers the extent list once, and later reads walk it without asking the extents tree again. A
 * read clears the stall flag first and sets it only when it fails after a stall on this thread, so
 * IsUnanswered speaks for the last read alone and must be asked before the next one.
 */
#include "HFSPlusLib/CHFSPlusRawfile.h"

#include <algorithm>
#include <cinttypes>
#include <new>

#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/EngineLog.h"
#include "nodes/UnansweredReads.h"

CHFSPlusRawfile::CHFSPlusRawfile(CHFSPlusVolume* volume, uint32_t fileId, const HFSPlusForkData* fork)
    : m_lastError(HFS_CODE(kReasonNotInitialised)), m_volume(volume), m_fileId(fileId)
{
    if (!volume || !fork) {
        m_lastError = HFS_FAIL(kReasonBadArgument);
        return;
    }
    // A failure here keeps the extents gathered before it, so reads within them still work.
    m_lastError = volume->CollectForkExtents(fileId, kHFSDataFork, *fork, &m_extents, true);
}

uint64_t CHFSPlusRawfile::ExtentBytes() const
{
    const uint64_t block = m_volume ? m_volume->GetBlockSize() : 0;
    uint64_t total = 0;
    for (const HFSPlusExtent& e : m_extents) total += uint64_t{e.blockCount} * block;
    return total;
}

uint64_t CHFSPlusRawfile::Read(uint64_t offset, void* buffer, uint64_t length)
{
    return ReadFromDisk(offset, buffer, length);
}

bool CHFSPlusRawfile::IsUnanswered(uint64_t /*offset*/, uint64_t /*length*/)
{
    return m_lastUnanswered;
}

uint64_t CHFSPlusRawfile::ReadFromDisk(uint64_t offset, void* buffer, uint64_t length)
{
    m_lastUnanswered = false;
    if (!m_volume || !m_volume->HasHeader()) {
        m_lastError = m_volume ? m_volume->GetLastError() : HFS_FAIL(kReasonBadArgument);
        return 0;
    }
    if (m_extents.empty()) {
        m_lastError = HFS_CODE(kReasonNotInitialised);
        return 0;
    }
    const uint64_t block = m_volume->GetBlockSize();
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    uint64_t extentStart = 0;  // fork offset of the current extent
    size_t i = 0;
    // The extent holding offset.
    for (; i < m_extents.size(); ++i) {
        const uint64_t bytes = uint64_t{m_extents[i].blockCount} * block;
        if (offset < extentStart + bytes) break;
        extentStart += bytes;
    }
    ResultCode failure = 0;
    const uint64_t stallsBefore = ThisThreadStalls();
    // With 4096-byte blocks and extents of 2 and 3 blocks, offset 10000 skips the first 8192 bytes
    // and starts 1808 bytes inside the second extent; later extents start at 0.
    uint64_t inside = offset - std::min(offset, extentStart);
    for (; i < m_extents.size() && done < length; ++i, inside = 0) {
        const uint64_t bytes = uint64_t{m_extents[i].blockCount} * block;
        const uint64_t chunk = std::min(bytes - inside, length - done);
        const uint64_t at = uint64_t{m_extents[i].startBlock} * block + inside;
        const uint64_t got = m_volume->Read(at, out + done, chunk);
        done += got;
        if (got != chunk) {
            failure = HFS_FAIL(kHFSReasonShortRead);
            break;
        }
    }
    // An offset past the last extent skips the loop and ends here with 0 bytes; a range that only
    // runs past it keeps the bytes already copied.
    if (failure == 0 && done < length) failure = HFS_FAIL(kReasonBadSignature);  // past the last extent
    if (failure != 0) {
        m_lastError = failure;
        m_lastUnanswered = StalledSince(stallsBefore);
        WriteLog("HFS+ file %u: %" PRIu64 " bytes from byte %" PRIu64 " of its fork could not be read\n",
                 m_fileId, length, offset);
        return done;
    }
    m_lastError = 0;
    return done;
}
