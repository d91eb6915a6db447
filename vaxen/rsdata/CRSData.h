#pragma once
// The scan-result container over a POSIX file.
//
// Failures of a block or of the mode throw CRSException at the end of the operation (the recorded
// code is cleared first, so the container stays usable): 2 a bad kind or text length, 3 the wrong
// mode, 5 the file ended inside a block, 6 a block header could not be written, 7 no block with the
// tag, 8 no block open. Header problems make ReadHeader false without throwing; failed writes make
// the write operations false.
//
// Offsets are kept in 64 bits; a block whose payload would pass the 32-bit size field is refused
// (WriteBlockData false), so a header is never rewritten at a wrapped offset.
//
// Reads and appends go through a 256 KiB buffer, so the many small fields of a saved scan cost few
// system calls. Appended bytes reach the file at the latest with Flush, EndBlock, BeginBlock,
// WriteHeader or Close; once a write has failed every later WriteBlockData and Flush is false.

#include <cstdint>
#include <vector>

#include "rsdata/CPosixFile.h"
#include "rsdata/IRSData.h"

enum RSDataMode : uint32_t {
    kRSDataRead = 0,
    kRSDataWrite = 1,
};

class CRSData : public IRSData {
public:
    explicit CRSData(uint32_t mode) : m_mode(mode) {}
    ~CRSData() override { m_file.Close(); }
    CRSData(const CRSData&) = delete;
    CRSData& operator=(const CRSData&) = delete;

    bool IsValidFile() override;
    bool Open(const char* path, int32_t truncate) override;
    bool Close() override;
    // Writing: opens a file made new at path (false when anything stands there already).
    bool OpenNew(const char* path);
    bool WriteHeader(const QVScanFileHeader* header) override;
    bool ReadHeader(QVScanFileHeader* header) override;
    uint32_t GetKind() override;
    bool SetKind(uint32_t kind) override;
    bool SetText(const char* text) override;
    bool GetText(char* buffer, int32_t size) override;
    bool BeginBlock(const RSDataTag& tag) override;
    bool EndBlock() override;
    uint32_t GetBlockSize() override;
    bool ReadBlockData(void* buffer, uint32_t n) override;
    bool WriteBlockData(const void* buffer, uint32_t n) override;
    // Writes what is buffered; false when any write of this container failed.
    bool Flush() override;

    // Bytes of the open block not read yet (reading); 0 without an open block.
    uint64_t GetBlockRemaining() const;
    bool IsBlockOpen() const { return m_blockOffset != kNoBlock; }
    // Reading: the file offset of the next byte of the open block; 0 without an open block.
    uint64_t GetReadOffset() const;
    // Writing: the file offset the next appended byte goes to (bytes still buffered counted).
    uint64_t GetWriteEnd();
    uint32_t GetMode() const { return m_mode; }
    CPosixFile& File() { return m_file; }

private:
    static constexpr uint64_t kNoBlock = ~uint64_t{0};

    static constexpr size_t kBufferSize = 256 * 1024;

    void RequireMode(uint32_t mode);
    void ThrowPending();
    // Reads n bytes at a file offset through the read buffer; the count that came.
    uint64_t ReadAt(uint64_t offset, void* buffer, uint64_t n);
    void DropReadBuffer() { m_readBufferStart = m_readBufferEnd = 0; }

    uint32_t m_mode;
    CPosixFile m_file;
    QVScanBlockHeader m_block;
    uint64_t m_blockOffset = kNoBlock;
    uint64_t m_readPosition = 0;
    uint32_t m_pendingError = 0;
    std::vector<uint8_t> m_buffer;   // read window or bytes still to append
    uint64_t m_readBufferStart = 0;  // file offsets the read window holds
    uint64_t m_readBufferEnd = 0;
    bool m_writeFailed = false;
};
