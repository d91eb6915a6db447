#include "nodes/CFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/EngineLog.h"
#include "base/ResultCode.h"
#include "devices/IStorageDevice.h"
#include "nodes/CFileNode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/FileSystemHooks.h"
#include "nodes/IDataRunList.h"

namespace {

// Clusters larger than this come from no file system the engine reads (exFAT stops at 32 MiB).
constexpr int64_t kMaxBytesPerCluster = int64_t{32} << 20;
// Resident content lives inside one file-system record; this bounds the fetch buffer.
constexpr int64_t kMaxResidentBuffer = int64_t{1} << 20;

// A read whose first or last sector is partial is asked of the device in one request through a
// bounce buffer up to this size (a recovery's piece and its two edge sectors): on a device read past
// the page cache (a disk that has failed) each request reaches the disk, and a file's last sector
// asked alone after the rest of it would cost every file a one-sector request of its own.
constexpr uint64_t kOneRequestBytes = (uint64_t{4} << 20) + 2 * 4096;

// Reads length bytes from byte offset of the device into out, writing nothing past out + length:
// whole sectors go straight into out; a partial first or last sector through a bounce buffer, with
// the whole sectors in the same request where the span is small enough, else in a request of its own.
bool ReadDeviceBytes(IStorageDevice* device, int64_t offset, uint8_t* out, uint64_t length,
                     uint32_t sectorSize)
{
    int64_t sector = offset / sectorSize;
    const uint32_t skip = static_cast<uint32_t>(offset % sectorSize);
    std::vector<uint8_t> bounce;
    if (skip != 0 || length % sectorSize != 0) {
        uint64_t span = 0;  // the whole sectors the bytes lie in
        if (CheckedAdd<uint64_t>(skip, length, &span) && CheckedAdd<uint64_t>(span, sectorSize - 1, &span)) {
            span -= span % sectorSize;
            std::unique_ptr<uint8_t[]> spanBytes(span <= kOneRequestBytes ? new (std::nothrow) uint8_t[span]
                                                                          : nullptr);
            if (spanBytes) {
                if (!device->ReadSectors(spanBytes.get(), sector, span / sectorSize)) return false;
                std::memcpy(out, spanBytes.get() + skip, static_cast<size_t>(length));
                return true;
            }
        }
    }
    if (skip != 0 || length < sectorSize) {
        bounce.resize(sectorSize);
        if (!device->ReadSectors(bounce.data(), sector, 1)) return false;
        const uint64_t piece = std::min<uint64_t>(sectorSize - skip, length);
        std::memcpy(out, bounce.data() + skip, piece);
        out += piece;
        length -= piece;
        ++sector;
    }
    const uint64_t whole = length / sectorSize;
    if (whole != 0) {
        if (!device->ReadSectors(out, sector, whole)) return false;
        out += whole * sectorSize;
        length -= whole * sectorSize;
        sector += static_cast<int64_t>(whole);
    }
    if (length != 0) {
        bounce.resize(sectorSize);
        if (!device->ReadSectors(bounce.data(), sector, 1)) return false;
        std::memcpy(out, bounce.data(), length);
    }
    return true;
}

}  // namespace

bool CFileReader::Open(IStorageDevice* device, IFileNode* node, CSearchedPartitionInfo* partition)
{
    if (!device || !node || !partition) {
        WriteLog("File reader: \"%s\" cannot be opened: no %s given\n", NodeLogName(node).c_str(),
                 !device ? "device"
                 : !node ? "file"
                         : "partition record");
        return false;
    }
    const int64_t bytesPerCluster = int64_t{partition->sectorsPerCluster} * partition->sectorSize;
    // A record read back from a file may hold anything: a cluster size no file system uses, or a start
    // that does not fit a signed sector number, is refused like a zero cluster size.
    if (bytesPerCluster <= 0 || bytesPerCluster > kMaxBytesPerCluster || partition->startSector > INT64_MAX) {
        WriteLog(
            "File reader: \"%s\" cannot be opened: its partition record gives %lld bytes per cluster and "
            "start sector %llu, which no volume has\n",
            NodeLogName(node).c_str(), static_cast<long long>(bytesPerCluster),
            static_cast<unsigned long long>(partition->startSector));
        return false;
    }
    const uint64_t size = node->GetSize();
    if (size == 0 || size > INT64_MAX) {
        WriteLog(
            "File reader: \"%s\" cannot be opened: its size %llu has nothing to read or is out of range\n",
            NodeLogName(node).c_str(), static_cast<unsigned long long>(size));
        return false;
    }
    CFileNode* fileNode = CFileNode::FromNode(node);
    IDataRunList* runs = fileNode ? fileNode->GetDataRunList() : nullptr;
    if (!runs) {
        WriteLog("File reader: \"%s\" cannot be opened: the scan recorded no clusters for it\n",
                 NodeLogName(node).c_str());
        return false;
    }
    // The reader walks a copy of its own: the node's list has one cursor for all who walk it.
    IDataRunList* own = runs->Clone();
    if (!own) {
        WriteLog("File reader: \"%s\" cannot be opened: out of memory for a copy of its cluster runs\n",
                 NodeLogName(node).c_str());
        return false;
    }
    if (m_runs) m_runs->Release();
    m_runs = own;
    m_device = device;
    m_node = node;
    m_bytesPerCluster = static_cast<int32_t>(bytesPerCluster);
    m_sectorsPerCluster = static_cast<int32_t>(partition->sectorsPerCluster);
    m_size = static_cast<int64_t>(size);
    m_startSector = static_cast<int64_t>(partition->startSector);
    return true;
}

void CFileReader::Reset()
{
    m_device = nullptr;
    m_node = nullptr;
}

uint32_t CFileReader::Read(int64_t offset, void* buffer, uint32_t length, uint32_t* readError)
{
    uint32_t count = 0;
    return Read(offset, buffer, length, &count, readError) ? count : 0;
}

bool CFileReader::Read(int64_t offset, void* buffer, uint32_t length, uint32_t* count, uint32_t* readError)
{
    if (!count) return false;
    *count = 0;
    if (offset < 0 || offset >= m_size) {
        WriteLog("File reader: \"%s\": a read from byte %lld is refused: the file has %lld bytes\n",
                 NodeLogName(m_node).c_str(), static_cast<long long>(offset), static_cast<long long>(m_size));
        return false;
    }
    const uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(length, m_size - offset));
    if (!m_runs) {
        WriteLog("File reader: \"%s\": a read is refused: the reader was not opened\n",
                 NodeLogName(m_node).c_str());
        return false;
    }
    if (!buffer || !m_device || m_bytesPerCluster <= 0) return false;
    if (wanted == 0) return true;
    auto* out = static_cast<uint8_t*>(buffer);
    if (m_runs->IsResident() != 0) return ReadResident(offset, out, wanted, count);
    return ReadRuns(offset, out, wanted, count, readError);
}

bool CFileReader::ReadResident(int64_t offset, uint8_t* buffer, uint32_t length, uint32_t* count)
{
    const DataRun* first = m_runs->GetFirstRun();
    const uint64_t recordSector = first && first->start >= 0 ? static_cast<uint64_t>(first->start) : 0;
    const int64_t capacity = std::min<int64_t>(int64_t{8} * m_bytesPerCluster, kMaxResidentBuffer);
    std::vector<uint8_t> data(static_cast<size_t>(capacity));
    uint64_t size = 0;
    if (!ReadResidentData(m_node, recordSector, m_device, &size, data.data(),
                          static_cast<uint32_t>(capacity)))
        return false;
    if (size <= static_cast<uint64_t>(offset)) return false;
    const uint64_t piece = std::min<uint64_t>(size - static_cast<uint64_t>(offset), length);
    std::memcpy(buffer, data.data() + offset, piece);
    *count = static_cast<uint32_t>(piece);
    return true;
}

bool CFileReader::ReadRuns(int64_t offset, uint8_t* buffer, uint32_t length, uint32_t* count,
                           uint32_t* readError)
{
    uint32_t sectorSize = m_device->GetSectorSize();
    if (sectorSize == 0) sectorSize = 512;

    uint64_t position = static_cast<uint64_t>(offset);  // in the file
    uint64_t remaining = length;
    uint64_t runFileStart = 0;  // file offset of the current run's first byte
    for (const DataRun* run = m_runs->GetFirstRun(); run && remaining != 0; run = m_runs->GetNextRun()) {
        uint64_t runBytes = 0;
        uint64_t runFileEnd = 0;
        if (!CheckedMul<uint64_t>(run->length, static_cast<uint64_t>(m_bytesPerCluster), &runBytes) ||
            !CheckedAdd(runFileStart, runBytes, &runFileEnd))
            runFileEnd = UINT64_MAX;  // reaches past any file
        if (position < runFileEnd) {
            const uint64_t relative = position - runFileStart;
            const uint64_t chunk = std::min(remaining, runFileEnd - position);
            if (run->start < 0) {
                std::memset(buffer, 0, chunk);  // an extent without storage
            } else {
                int64_t clusterSector = 0;
                int64_t firstSector = 0;
                int64_t byteOffset = 0;
                const bool addressable =
                    CheckedMul<int64_t>(run->start, m_sectorsPerCluster, &clusterSector) &&
                    CheckedAdd<int64_t>(clusterSector, m_startSector, &firstSector) &&
                    CheckedMul<int64_t>(firstSector, sectorSize, &byteOffset) &&
                    relative <= static_cast<uint64_t>(INT64_MAX) &&
                    CheckedAdd<int64_t>(byteOffset, static_cast<int64_t>(relative), &byteOffset);
                errno = 0;  // what a failed read leaves here is the system's reason
                if (!addressable || !ReadDeviceBytes(m_device, byteOffset, buffer, chunk, sectorSize)) {
                    const int error = errno;
                    // Bytes past the device's end (a cut image, a window) are missing, not unreadable.
                    const uint64_t endSector =
                        addressable
                            ? (static_cast<uint64_t>(byteOffset) + chunk + sectorSize - 1) / sectorSize
                            : UINT64_MAX;
                    const bool pastEnd = endSector > m_device->GetSectorCount();
                    const unsigned long long from = position, to = position + chunk - 1;
                    if (!addressable) {
                        WriteLog(
                            "File reader: \"%s\": bytes %llu-%llu lie in a cluster (%lld) no device "
                            "offset can hold\n",
                            NodeLogName(m_node).c_str(), from, to, static_cast<long long>(run->start));
                    } else if (pastEnd) {
                        WriteLog(
                            "File reader: \"%s\": bytes %llu-%llu lie past the end of the device "
                            "(sector %llu of %llu)\n",
                            NodeLogName(m_node).c_str(), from, to, static_cast<unsigned long long>(endSector),
                            static_cast<unsigned long long>(m_device->GetSectorCount()));
                    } else {
                        WriteLog(
                            "File reader: \"%s\": bytes %llu-%llu (device bytes from %lld) could not be "
                            "read: %s; %s\n",
                            NodeLogName(m_node).c_str(), from, to, static_cast<long long>(byteOffset),
                            error ? std::strerror(error) : "no system error given",
                            DescribeResult(m_device->GetLastError()).c_str());
                    }
                    if (readError) *readError = pastEnd ? kFileReadPastDeviceEnd : kFileReadDeviceError;
                    *count = 0;
                    return false;
                }
            }
            buffer += chunk;
            position += chunk;
            remaining -= chunk;
            *count += static_cast<uint32_t>(chunk);
        }
        if (runFileEnd == UINT64_MAX) break;
        runFileStart = runFileEnd;
    }
    return true;
}

CFileReader::~CFileReader()
{
    if (m_runs) m_runs->Release();
}

bool CFileReader::CopyFieldsTo(CFileReader* copy) const
{
    if (m_runs) {
        copy->m_runs = m_runs->Clone();
        if (!copy->m_runs) return false;
    }
    copy->m_device = m_device;
    copy->m_node = m_node;
    copy->m_bytesPerCluster = m_bytesPerCluster;
    copy->m_sectorsPerCluster = m_sectorsPerCluster;
    copy->m_size = m_size;
    copy->m_startSector = m_startSector;
    return true;
}

IFileReader* CFileReader::Clone()
{
    auto* copy = new (std::nothrow) CFileReader();
    if (copy && !CopyFieldsTo(copy)) {
        delete copy;
        return nullptr;
    }
    return copy;
}

uint64_t CFileReader::GetSize()
{
    return m_node ? m_node->GetSize() : 0;
}

uint32_t CFileReader::IsCompressed()
{
    return m_node ? m_node->IsCompressed() : 0;
}
