#pragma once
// Blocks of one size for a node class a scan makes by the hundred thousand (a class answers its
// operator new and delete from one). From the heap every fresh 4 KiB page of nodes cost a page fault,
// and on a quick scan of 100 000 files those faults were a third of its time. Here blocks are carved
// from 2 MiB chunks mapped from the kernel, on huge pages where it offers them (madvise mode): one
// fault per chunk. A freed block is handed out again from its chunk; a chunk whose blocks are all
// freed goes back to the kernel, except the one being carved, which waits for the next scan.
// Safe from any thread: nodes are made on a scan's thread and released on another.
// Under AddressSanitizer the blocks come from the heap, so that a node used after its release is
// still caught.

#include <cstddef>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define KV_NODE_SLAB_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_NODE_SLAB_ON_HEAP 1
#endif
#endif

class NodeSlab {
public:
    static constexpr size_t kChunkBytes = size_t{2} << 20;
#ifdef KV_NODE_SLAB_ON_HEAP
    static constexpr bool kOnHeap = true;
#else
    static constexpr bool kOnHeap = false;
#endif

    // Blocks of blockSize bytes (rounded up to a multiple of alignment, a power of two up to 64;
    // at most a tenth of a chunk), each aligned to alignment: a node class gives its own size and
    // alignment, so that no block is longer than its node.
    NodeSlab(size_t blockSize, size_t alignment);
    NodeSlab(const NodeSlab&) = delete;
    NodeSlab& operator=(const NodeSlab&) = delete;
    // Every block is to be freed before: the chunks go back to the kernel.
    ~NodeSlab();

    // A block of BlockSize() bytes, or null when memory is short.
    void* Allocate() noexcept;
    // Takes back a block Allocate gave; null is ignored.
    void Free(void* block) noexcept;

    size_t BlockSize() const
    {
        return m_blockSize;
    }
    // Chunks mapped now (always 0 when kOnHeap).
    size_t ChunkCount();

private:
    struct Chunk;

    static constexpr size_t ChunkHeaderBytes();

    Chunk* MapChunk() noexcept;
    static void UnmapChunk(Chunk* chunk) noexcept;
    bool IsFull(const Chunk* chunk) const;
    void List(Chunk* chunk);
    void Unlist(Chunk* chunk);

    size_t m_blockSize = 0;
    size_t m_alignment = 0;
    uint32_t m_blocksPerChunk = 0;
    std::mutex m_mutex;
    Chunk* m_current = nullptr;   // the chunk blocks are given from
    Chunk* m_withRoom = nullptr;  // other chunks with freed blocks, linked through their headers
    size_t m_chunks = 0;
};
