#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/NodeSlab.h"

namespace {

struct Held {
    uint8_t* block;
    uint8_t mark;
};

// Each block is filled with its own mark and checked before it is freed: two blocks that overlapped
// would spoil each other's.
void Fill(const Held& held, size_t size)
{
    std::memset(held.block, held.mark, size);
}
bool Intact(const Held& held, size_t size)
{
    return std::all_of(held.block, held.block + size, [&](uint8_t b) { return b == held.mark; });
}

// Random allocations and releases over several chunks, for sizes and alignments as node classes give
// them (and ones the slab rounds up): blocks are aligned, never overlap, and once all are freed the
// chunks go back but the one being carved, which the next round carves again.
TEST(NodeSlab, BlocksStayApartAndEmptiedChunksGoBack)
{
    struct Shape {
        size_t size;
        size_t alignment;
        size_t blockSize;  // what the slab makes of them
    };
    for (const Shape shape :
         {Shape{200, 8, 200}, Shape{44, 4, 48}, Shape{100, 16, 112}, Shape{1, 1, 16}, Shape{24, 3, 32}}) {
        SCOPED_TRACE(shape.size);
        NodeSlab slab(shape.size, shape.alignment);
        ASSERT_EQ(slab.BlockSize(), shape.blockSize);
        const size_t alignment = shape.alignment >= 8 ? shape.alignment : 16;
        const size_t perChunk = NodeSlab::kChunkBytes / slab.BlockSize();
        std::mt19937 random(static_cast<uint32_t>(shape.size));
        std::vector<Held> held;
        for (int round = 0; round < 2; ++round) {
            // Grows to three and a half chunks' worth while a quarter of what it takes is given back.
            while (held.size() < perChunk * 7 / 2) {
                if (!held.empty() && random() % 4 == 0) {
                    const size_t at = random() % held.size();
                    ASSERT_TRUE(Intact(held[at], slab.BlockSize()));
                    slab.Free(held[at].block);
                    held[at] = held.back();
                    held.pop_back();
                    continue;
                }
                Held fresh{static_cast<uint8_t*>(slab.Allocate()), static_cast<uint8_t>(random())};
                ASSERT_NE(fresh.block, nullptr);
                ASSERT_EQ(reinterpret_cast<uintptr_t>(fresh.block) % alignment, 0u);
                Fill(fresh, slab.BlockSize());
                held.push_back(fresh);
            }
            if (!NodeSlab::kOnHeap) {
                EXPECT_GE(slab.ChunkCount(), 4u);
                EXPECT_LE(slab.ChunkCount(), 6u);
            }
            for (const Held& h : held) {
                ASSERT_TRUE(Intact(h, slab.BlockSize()));
                slab.Free(h.block);
            }
            held.clear();
            if (!NodeSlab::kOnHeap) {
                EXPECT_EQ(slab.ChunkCount(), 1u);
            }
        }
        slab.Free(nullptr);
    }
}

// A block freed in a full chunk is given again before a new chunk is mapped. (Under AddressSanitizer
// the blocks come from the heap: no chunk is ever mapped, and a freed block goes back to the heap.)
TEST(NodeSlab, FreedBlocksOfFullChunksComeFirst)
{
    NodeSlab slab(200, 8);
    if (NodeSlab::kOnHeap) {
        void* const block = slab.Allocate();
        EXPECT_NE(block, nullptr);
        EXPECT_EQ(slab.ChunkCount(), 0u);
        slab.Free(block);
        return;
    }
    std::vector<void*> blocks;
    while (slab.ChunkCount() < 2) blocks.push_back(slab.Allocate());
    const size_t perChunk = blocks.size() - 1;
    ASSERT_GT(perChunk, 10000u);
    while (blocks.size() < 2 * perChunk) blocks.push_back(slab.Allocate());
    ASSERT_EQ(slab.ChunkCount(), 2u);  // both full
    void* const first = blocks[10];
    void* const second = blocks[perChunk + 10];
    slab.Free(first);
    slab.Free(second);
    void* const again1 = slab.Allocate();
    void* const again2 = slab.Allocate();
    EXPECT_TRUE((again1 == first && again2 == second) || (again1 == second && again2 == first));
    EXPECT_EQ(slab.ChunkCount(), 2u);
    blocks[10] = again1;
    blocks[perChunk + 10] = again2;
    blocks.push_back(slab.Allocate());
    EXPECT_EQ(slab.ChunkCount(), 3u);
    for (void* b : blocks) slab.Free(b);
    EXPECT_EQ(slab.ChunkCount(), 1u);
}

// Nodes are made on a scan's thread and released on another: threads that allocate, hand over and
// free blocks at once leave every block whole and no chunk behind.
TEST(NodeSlab, ThreadsAllocateAndFreeAtOnce)
{
    NodeSlab slab(200, 8);
    constexpr int kThreads = 4;
    std::vector<std::vector<Held>> made(kThreads);
    auto work = [&](int t) {
        std::vector<Held>& mine = made[t];
        for (int i = 0; i < 20000; ++i) {
            Held h{static_cast<uint8_t*>(slab.Allocate()), static_cast<uint8_t>(t * 50 + i % 50)};
            if (!h.block) return;
            Fill(h, slab.BlockSize());
            mine.push_back(h);
            if (i % 3 == 0) {
                const Held gone = mine[mine.size() / 2];
                mine[mine.size() / 2] = mine.back();
                mine.pop_back();
                if (!Intact(gone, slab.BlockSize())) return;
                slab.Free(gone.block);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& t : threads) t.join();
    // Each thread's blocks are freed by the next one.
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (const Held& h : made[(t + 1) % kThreads]) {
                EXPECT_TRUE(Intact(h, slab.BlockSize()));
                slab.Free(h.block);
            }
        });
    for (std::thread& t : threads) t.join();
    for (const std::vector<Held>& m : made) EXPECT_EQ(m.size(), 20000u - 20000u / 3 - 1);
    if (!NodeSlab::kOnHeap) {
        EXPECT_LE(slab.ChunkCount(), 1u);
    }
}

}  // namespace
