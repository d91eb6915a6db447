/*
 * Stores and finds tagged blocks behind a file header, in one mode per object. A writer sets the
 * header first, because blocks are appended at the end of the file and a reader starts walking
 * right after the header. BeginBlock then puts down a block header, WriteBlockData queues and
 * counts the payload, and EndBlock goes back to store the count; Close does not do this, so
 * EndBlock must come before it. A reader finds a block with BeginBlock and takes its payload in
 * order with ReadBlockData. One buffer is the read window or the append queue, depending on the
 * mode.
 */
#include "rsdata/CRSData.h"

#include <algorithm>
#include <cstring>

#include "rsdata/CRSException.h"

void CRSData::RequireMode(uint32_t mode)
{
    if (m_mode != mode) throw CRSException(kRSErrorWrongMode);
}

void CRSData::ThrowPending()
{
    if (m_pendingError == 0) return;
    const uint32_t code = m_pendingError;
    m_pendingError = 0;
    throw CRSException(code);
}

// Serves bytes from the window while it covers them and refills it at the wanted offset otherwise,
// so one request may span two windows. It is called in read mode only, since in write mode the
// same buffer holds bytes still to append.
uint64_t CRSData::ReadAt(uint64_t offset, void* buffer, uint64_t n)
{
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t at = offset + done;
        if (at >= m_readBufferStart && at < m_readBufferEnd) {
            const uint64_t k = std::min(n - done, m_readBufferEnd - at);
            std::memcpy(out + done, m_buffer.data() + (at - m_readBufferStart), k);
            done += k;
            continue;
        }
        if (n - done >= kBufferSize) {  // large requests bypass the window
            const int64_t got = m_file.Seek(at) ? m_file.Read(out + done, n - done) : -1;
            return got > 0 ? done + static_cast<uint64_t>(got) : done;
        }
        // The window never holds more than the file has left (small files cost a small buffer).
        const int64_t size = m_file.Size();
        const uint64_t left =
            size > 0 && static_cast<uint64_t>(size) > at ? static_cast<uint64_t>(size) - at : 0;
        if (left == 0) return done;
        // An 8-byte read at offset 132 of a 1000-byte file gives left 868 and a window of 868, so
        // the fields after it come from memory.
        const uint64_t window = std::min<uint64_t>(kBufferSize, std::max(left, n - done));
        if (m_buffer.size() < window) m_buffer.resize(window);
        const int64_t got = m_file.Seek(at) ? m_file.Read(m_buffer.data(), window) : -1;
        if (got <= 0) {
            DropReadBuffer();
            return done;
        }
        m_readBufferStart = at;
        m_readBufferEnd = at + static_cast<uint64_t>(got);
    }
    return done;
}

bool CRSData::Flush()
{
    if (m_mode == kRSDataWrite && !m_buffer.empty()) {
        // After one failure nothing more is written, so no later bytes land behind a gap; the
        // queue is still emptied.
        if (m_writeFailed || !m_file.SeekEnd() || !m_file.Write(m_buffer.data(), m_buffer.size())) {
            m_writeFailed = true;
        }
        m_buffer.clear();
    }
    return !m_writeFailed;
}

// Reads at the current file position, so it belongs right after Open; the version and the checksum
// are left to ReadHeader.
bool CRSData::IsValidFile()
{
    uint8_t bytes[QVScanFileHeader::kSize];
    DropReadBuffer();
    if (m_file.Read(bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) return false;
    QVScanFileHeader header;
    if (ParseScanFileHeader(bytes, &header) != ParseResult::kValid) return false;
    return header.signature == kRSDataSignature && header.kind >= 1 && header.kind <= kRSDataMaxKind;
}

// Starts over without flushing, so bytes still queued for an earlier file are dropped unless Close
// ran first. Mode 4 keeps the contents of an existing file, and new blocks go after them.
bool CRSData::Open(const char* path, int32_t truncate)
{
    if (!path || !*path) return false;
    m_blockOffset = kNoBlock;
    m_readPosition = 0;
    m_buffer.clear();
    DropReadBuffer();
    m_writeFailed = false;
    if (m_mode == kRSDataRead) return m_file.Open(path, 0);
    return m_file.Open(path, truncate ? 3 : 4);
}

bool CRSData::OpenNew(const char* path)
{
    if (m_mode != kRSDataWrite || !path || !*path) return false;
    m_blockOffset = kNoBlock;
    m_readPosition = 0;
    m_buffer.clear();
    DropReadBuffer();
    m_writeFailed = false;
    return m_file.Open(path, 5);
}

bool CRSData::Close()
{
    Flush();
    m_file.Close();
    m_buffer.clear();
    DropReadBuffer();
    m_blockOffset = kNoBlock;
    m_readPosition = 0;
    return true;
}

bool CRSData::WriteHeader(const QVScanFileHeader* header)
{
    if (m_mode != kRSDataWrite || !header) return false;
    QVScanFileHeader copy = *header;
    copy.version = kRSDataVersion;
    copy.checksum = 0;
    auto bytes = SerializeScanFileHeader(copy);
    StoreLE32(&bytes[QVScanFileHeader::kChecksumOffset], ScanFileHeaderChecksum(bytes));
    if (!Flush()) return false;
    return m_file.SeekBegin() && m_file.Write(bytes.data(), bytes.size());
}

bool CRSData::ReadHeader(QVScanFileHeader* header)
{
    if (!header) return false;
    Flush();
    DropReadBuffer();
    std::array<uint8_t, QVScanFileHeader::kSize> bytes;
    if (!m_file.SeekBegin() ||
        m_file.Read(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
        return false;
    }
    ParseScanFileHeader(bytes, header);
    const uint32_t computed = ScanFileHeaderChecksum(bytes);
    if (computed != header->checksum) {
        // The caller gets the fields even on this failure, with the computed checksum in place of
        // the stored one.
        header->checksum = computed;
        return false;
    }
    return header->version == kRSDataVersion;
}

uint32_t CRSData::GetKind()
{
    RequireMode(kRSDataRead);
    QVScanFileHeader header;
    if (!ReadHeader(&header)) return header.kind;
    if (header.kind > kRSDataMaxKind) throw CRSException(kRSErrorBadHeaderField);
    return header.kind;
}

bool CRSData::SetKind(uint32_t kind)
{
    RequireMode(kRSDataWrite);
    QVScanFileHeader header;
    // A new file has no header to read, so a default one is used; this lets SetKind create the
    // header that SetText needs.
    if (!ReadHeader(&header)) header = QVScanFileHeader{};
    header.kind = kind;
    return WriteHeader(&header);
}

bool CRSData::SetText(const char* text)
{
    RequireMode(kRSDataWrite);
    QVScanFileHeader header;
    if (!ReadHeader(&header)) return false;
    const size_t length = text ? std::min<size_t>(std::strlen(text), kRSDataMaxText) : 0;
    header.text.fill(0);
    if (length) std::memcpy(header.text.data(), text, length);
    header.textLength = static_cast<uint32_t>(length);
    return WriteHeader(&header);
}

bool CRSData::GetText(char* buffer, int32_t size)
{
    RequireMode(kRSDataRead);
    if (!buffer || size < 1) return false;
    QVScanFileHeader header;
    if (!ReadHeader(&header)) return false;
    if (header.textLength > kRSDataMaxText) throw CRSException(kRSErrorBadHeaderField);
    // One byte is kept for the terminator: a 20-byte text in a buffer of 8 gives 7 bytes and a 0.
    const size_t n = std::min<size_t>(header.textLength, static_cast<size_t>(size) - 1);
    std::memcpy(buffer, header.text.data(), n);
    buffer[n] = 0;
    return true;
}

bool CRSData::BeginBlock(const RSDataTag& tag)
{
    if (IsBlockOpen()) EndBlock();
    if (m_mode == kRSDataWrite) {
        // Flush is also false after an earlier failed write, so no block is begun behind damaged
        // data: end becomes -1 and code 6 is thrown.
        const int64_t end = Flush() && m_file.SeekEnd() ? m_file.Tell() : -1;
        QVScanBlockHeader header;
        header.tag = tag;
        const auto bytes = SerializeScanBlockHeader(header);
        if (end < 0 || !m_file.Write(bytes.data(), bytes.size())) {
            m_pendingError = kRSErrorBlockWrite;
            ThrowPending();
        }
        m_block = header;
        m_blockOffset = static_cast<uint64_t>(end);
        m_readPosition = 0;
        return true;
    }
    // Reading: walk the blocks from the end of the file header; every step moves on by at least a
    // block header, so the walk ends on any file.
    uint64_t offset = QVScanFileHeader::kSize;
    while (true) {
        std::array<uint8_t, QVScanBlockHeader::kSize> bytes;
        QVScanBlockHeader header;
        if (ReadAt(offset, bytes.data(), bytes.size()) != bytes.size()) {
            m_blockOffset = kNoBlock;
            m_readPosition = 0;
            m_pendingError = kRSErrorNoSuchBlock;
            ThrowPending();
        }
        const ParseResult parsed = ParseScanBlockHeader(bytes, &header);
        if (parsed == ParseResult::kValid && header.tag == tag) {
            m_block = header;
            m_blockOffset = offset;
            m_readPosition = 0;
            return true;
        }
        // A payload of 100 puts the next header 100 bytes past the end of this one; the sum is
        // 64-bit, so a size near 4 GiB does not wrap it.
        offset += QVScanBlockHeader::kSize + uint64_t{header.payloadSize};
    }
}

bool CRSData::EndBlock()
{
    if (IsBlockOpen() && m_mode == kRSDataWrite) {
        // m_block counted the payload while it was written, so these bytes carry the final size.
        const auto bytes = SerializeScanBlockHeader(m_block);
        // A failed rewrite leaves size 0 in the file; Flush reports it.
        if (!Flush() || !m_file.Seek(m_blockOffset) || !m_file.Write(bytes.data(), bytes.size())) {
            m_writeFailed = true;
        }
    }
    m_blockOffset = kNoBlock;
    m_readPosition = 0;
    return true;
}

uint32_t CRSData::GetBlockSize()
{
    if (!IsBlockOpen()) throw CRSException(kRSErrorNoBlockOpen);
    return m_block.payloadSize;
}

uint64_t CRSData::GetBlockRemaining() const
{
    if (!IsBlockOpen() || m_readPosition >= m_block.payloadSize) return 0;
    return m_block.payloadSize - m_readPosition;
}

uint64_t CRSData::GetReadOffset() const
{
    return IsBlockOpen() ? m_blockOffset + QVScanBlockHeader::kSize + m_readPosition : 0;
}

uint64_t CRSData::GetWriteEnd()
{
    const int64_t size = m_file.Size();
    // Flush appends the queue at the end of the file, so 1000 bytes on disk and 24 queued give
    // 1024.
    return (size > 0 ? static_cast<uint64_t>(size) : 0) + m_buffer.size();
}

bool CRSData::ReadBlockData(void* buffer, uint32_t n)
{
    RequireMode(kRSDataRead);
    if (!IsBlockOpen()) throw CRSException(kRSErrorNoBlockOpen);
    // A request past the end of the block is shortened, not refused, so a caller who must know the
    // count checks GetBlockRemaining first.
    const uint64_t k = std::min<uint64_t>(n, GetBlockRemaining());
    if (k == 0) return true;
    if (!buffer) throw CRSException(kRSErrorShortRead);
    const uint64_t at = m_blockOffset + QVScanBlockHeader::kSize + m_readPosition;
    const uint64_t got = ReadAt(at, buffer, k);
    m_readPosition += k;
    if (got != k) {
        m_pendingError = kRSErrorShortRead;
        ThrowPending();
    }
    return true;
}

bool CRSData::WriteBlockData(const void* buffer, uint32_t n)
{
    RequireMode(kRSDataWrite);
    if (!IsBlockOpen()) throw CRSException(kRSErrorNoBlockOpen);
    // A payload of 4294967290 plus 10 would pass UINT32_MAX and is refused before anything is
    // queued.
    if (m_writeFailed || uint64_t{m_block.payloadSize} + n > UINT32_MAX || (!buffer && n)) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    // With 200000 bytes queued, another 100000 would pass 262144, so the queue goes out first and
    // then holds 100000. A large piece written directly needs the same flush to stay behind the
    // earlier bytes.
    if (m_buffer.size() + n > kBufferSize && !Flush()) return false;
    if (n >= kBufferSize) {
        if (!m_file.SeekEnd() || !m_file.Write(in, n)) {
            m_writeFailed = true;
            return false;
        }
    } else {
        m_buffer.insert(m_buffer.end(), in, in + n);
    }
    m_block.payloadSize += n;
    return true;
}
