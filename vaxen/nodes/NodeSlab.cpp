#include "nodes/NodeSlab.h"

#include <sys/mman.h>

#include <new>

// Under valgrind's memcheck a block is a heap block of its own, so that a node used after its release
// is still caught there; outside valgrind these requests cost a few instructions.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MALLOCLIKE_BLOCK(address, size, redZone, zeroed)
#define VALGRIND_FREELIKE_BLOCK(address, redZone)
#define VALGRIND_MAKE_MEM_DEFINED(address, size)
#define VALGRIND_MAKE_MEM_UNDEFINED(address, size)
#define VALGRIND_MAKE_MEM_NOACCESS(address, size)
#endif

// At the start of every chunk; the blocks follow it. A chunk is aligned to its size, so a block's
// chunk is its address rounded down.
struct NodeSlab::Chunk {
    Chunk* previous = nullptr;  // in m_withRoom
    Chunk* next = nullptr;
    bool listed = false;
    uint32_t carved = 0;    // blocks given from the untouched end so far
    uint32_t live = 0;      // blocks given and not freed
    void* freed = nullptr;  // freed blocks, each holding the address of the next
};

constexpr size_t NodeSlab::ChunkHeaderBytes()
{
    return 64;  // the header, rounded up to every alignment a slab takes
}

NodeSlab::NodeSlab(size_t blockSize, size_t alignment)
{
    static_assert(sizeof(Chunk) <= ChunkHeaderBytes());
    // A freed block holds a pointer.
    if (alignment < alignof(void*) || alignment > ChunkHeaderBytes() || (alignment & (alignment - 1)) != 0)
        alignment = alignof(std::max_align_t);
    if (blockSize < sizeof(void*)) blockSize = sizeof(void*);
    if (blockSize > kChunkBytes / 10) blockSize = kChunkBytes / 10;
    m_alignment = alignment;
    m_blockSize = (blockSize + alignment - 1) / alignment * alignment;
    m_blocksPerChunk = static_cast<uint32_t>((kChunkBytes - ChunkHeaderBytes()) / m_blockSize);
}

NodeSlab::~NodeSlab()
{
    while (m_withRoom) {
        Chunk* chunk = m_withRoom;
        Unlist(chunk);
        UnmapChunk(chunk);
    }
    if (m_current) UnmapChunk(m_current);
}

void* NodeSlab::Allocate() noexcept
{
#ifdef KV_NODE_SLAB_ON_HEAP
    return ::operator new (m_blockSize, std::align_val_t{m_alignment}, std::nothrow);
#else
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_current || IsFull(m_current)) {
        // A full chunk is listed again when one of its blocks is freed.
        if (m_withRoom) {
            m_current = m_withRoom;
            Unlist(m_current);
        } else {
            Chunk* chunk = MapChunk();
            if (!chunk) return nullptr;
            m_current = chunk;
        }
    }
    Chunk* chunk = m_current;
    void* block;
    if (chunk->freed) {
        block = chunk->freed;
        VALGRIND_MAKE_MEM_DEFINED(block, sizeof(void*));
        chunk->freed = *static_cast<void**>(block);
    } else {
        block = reinterpret_cast<uint8_t*>(chunk) + ChunkHeaderBytes() + size_t{chunk->carved} * m_blockSize;
        ++chunk->carved;
    }
    ++chunk->live;
    VALGRIND_MALLOCLIKE_BLOCK(block, m_blockSize, 0, 0);
    return block;
#endif
}

void NodeSlab::Free(void* block) noexcept
{
    if (!block) return;
#ifdef KV_NODE_SLAB_ON_HEAP
    ::operator delete (block, std::align_val_t{m_alignment});
#else
    auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t{kChunkBytes - 1});
    std::lock_guard<std::mutex> lock(m_mutex);
    VALGRIND_FREELIKE_BLOCK(block, 0);
    VALGRIND_MAKE_MEM_UNDEFINED(block, sizeof(void*));
    *static_cast<void**>(block) = chunk->freed;
    VALGRIND_MAKE_MEM_NOACCESS(block, sizeof(void*));
    chunk->freed = block;
    --chunk->live;
    if (chunk == m_current) {
        // Emptied, it is carved again from its start: the next scan's nodes lie together.
        if (chunk->live == 0) {
            chunk->freed = nullptr;
            chunk->carved = 0;
        }
        return;
    }
    if (chunk->live == 0) {
        if (chunk->listed) Unlist(chunk);
        UnmapChunk(chunk);
        --m_chunks;
        return;
    }
    if (!chunk->listed) List(chunk);
#endif
}

size_t NodeSlab::ChunkCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chunks;
}

NodeSlab::Chunk* NodeSlab::MapChunk() noexcept
{
    // Mapped one chunk longer, then trimmed to a chunk boundary at both ends.
    void* memory = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t aligned = (at + kChunkBytes - 1) & ~uintptr_t{kChunkBytes - 1};
    if (aligned > at) munmap(memory, aligned - at);
    munmap(reinterpret_cast<void*>(aligned + kChunkBytes), kChunkBytes - (aligned - at));
    madvise(reinterpret_cast<void*>(aligned), kChunkBytes, MADV_HUGEPAGE);  // a hint only
    ++m_chunks;
    auto* chunk = new (reinterpret_cast<void*>(aligned)) Chunk();
    VALGRIND_MAKE_MEM_NOACCESS(reinterpret_cast<uint8_t*>(chunk) + ChunkHeaderBytes(),
                               kChunkBytes - ChunkHeaderBytes());
    return chunk;
}

void NodeSlab::UnmapChunk(Chunk* chunk) noexcept
{
    chunk->~Chunk();
    munmap(chunk, kChunkBytes);
}

bool NodeSlab::IsFull(const Chunk* chunk) const
{
    return !chunk->freed && chunk->carved == m_blocksPerChunk;
}

void NodeSlab::List(Chunk* chunk)
{
    chunk->previous = nullptr;
    chunk->next = m_withRoom;
    if (m_withRoom) m_withRoom->previous = chunk;
    m_withRoom = chunk;
    chunk->listed = true;
}

void NodeSlab::Unlist(Chunk* chunk)
{
    if (chunk->previous)
        chunk->previous->next = chunk->next;
    else
        m_withRoom = chunk->next;
    if (chunk->next) chunk->next->previous = chunk->previous;
    chunk->previous = chunk->next = nullptr;
    chunk->listed = false;
}
