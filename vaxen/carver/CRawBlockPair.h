#pragma once
// The carving searcher's double buffer: the previous block and the current one side by
// side in memory, then spare zero bytes, so that header checks and trackers read across
// the boundary between the two blocks as one span.
//
// Moving on to the next block makes the current block the previous one. Where the block
// length is a multiple of the page size, three block slots of one memory file are mapped
// five slots long (A B C A B): every pair of neighbouring slots is one span, and the
// next pair starts one slot further on, so moving on copies nothing; the spare bytes are
// the start of the third slot, which held the block before the previous one. Otherwise
// (or where the mapping cannot be had) one plain buffer holds the two blocks and moving
// on copies the current block over the previous one.

#include <cstddef>
#include <cstdint>
#include <memory>

class CRawBlockPair {
public:
    CRawBlockPair() = default;
    ~CRawBlockPair();
    CRawBlockPair(const CRawBlockPair&) = delete;
    CRawBlockPair& operator=(const CRawBlockPair&) = delete;

    // Block slots of blockBytes each and spareBytes zeros after the current one, all zero
    // (mirrored only when the spare bytes fit in a block). False when no memory could be had.
    bool Init(size_t blockBytes, size_t spareBytes, bool allowMirror = true);
    void Release();
    bool IsReady() const { return m_base != nullptr; }
    // Whether moving on copies nothing (the mirrored layout).
    bool IsMirrored() const { return m_mirrored; }

    uint8_t* Previous() const { return m_base + m_pair * m_blockBytes; }
    // Directly after Previous(); blockBytes long, then spareBytes zeros.
    uint8_t* Current() const { return Previous() + m_blockBytes; }
    size_t BlockBytes() const { return m_blockBytes; }

    // The current block becomes the previous one; the new current slot holds stale bytes
    // (the caller fills it whole), the spare bytes after it are zeros again.
    void Advance();

private:
    uint8_t* m_base = nullptr;
    size_t m_mappedBytes = 0;  // mirrored: the whole reservation; plain: 0
    std::unique_ptr<uint8_t[]> m_plain;
    size_t m_blockBytes = 0;
    size_t m_spareBytes = 0;
    uint32_t m_pair = 0;  // mirrored: the slot of the previous block, 0..2
    bool m_mirrored = false;
};
