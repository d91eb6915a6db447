// Random sequences of tree-builder calls: roots, nodes with colliding ids and parent ids (cycles,
// self-parents, duplicates), names that trigger every rule (dots, trash folders, recycle-bin entries
// and info files, the HFS+ private folder), a burst of nodes that starts a linking pass during the
// scan, the pass the application asks for from its timer (HandOverLinked), and FlashBuild in
// between. Info files are read from a device made of fuzz bytes.
//
// Checked after every run: each node lies in one chain under its parent, shown counts equal the
// children's, every node handed over is reachable from an announced root and every reachable node
// was handed over, no handed-over node changed outside the sink's guard. Double frees and leaks are
// left to AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CSearchedPartitionInfo.h"

// The checks walk every handed-over node before each sink call; their branches are no coverage worth
// steering by, and instrumenting them cost a third of every run.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#include "support/MemoryDevice.h"
#include "support/TestFileNode.h"
#include "support/TreeTestSupport.h"
#pragma clang attribute pop

namespace {

const char* const kNames[] = {"a",
                              "b.txt",
                              ".x",
                              ". y",
                              "$RAB12CD.txt",
                              "$IAB12CD.txt",
                              "#IAB12CD.txt",
                              "Recycled",
                              "$RECYCLE.BIN",
                              ".Trash",
                              ".Trashes",
                              "HFS+ Private Data",
                              "u",
                              "h",
                              "skip.bad",
                              "",
                              nullptr,
                              "$RZZZZZZ",
                              "$IZZZZZZ",
                              "f"};
const uint32_t kTypes[] = {kSearcherHFSPlus, kSearcherFAT, kSearcherExFat, kSearcherNTFS, kSearcherAPFS};

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

kvtest::TestFileNode* RandomNode(FuzzedDataProvider& in)
{
    const uint64_t id = in.ConsumeIntegralInRange<uint64_t>(0, 40);
    const uint64_t parent = in.ConsumeIntegralInRange<uint64_t>(0, 40);
    const char* name = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    const bool folder = in.ConsumeBool();
    auto* node =
        new kvtest::TestFileNode(id, parent, name, folder, in.ConsumeIntegralInRange<uint64_t>(0, 3) * 300);
    if (in.ConsumeBool()) node->SetDeleted();
    node->SetPartitionIndex(in.ConsumeIntegralInRange<uint16_t>(0, 2));
    node->createTime = in.ConsumeIntegralInRange<uint64_t>(0, 2);
    node->modifyTime = in.ConsumeIntegralInRange<uint64_t>(0, 2);
    if (in.ConsumeBool()) {
        IDataRunList* runs = CreateDataRunList();
        const DataRun run{in.ConsumeIntegralInRange<int64_t>(-1, 40),
                          in.ConsumeIntegralInRange<uint64_t>(0, 3)};
        runs->AddRun(&run);
        node->SetDataRunList(runs);
    }
    return node;
}

}  // namespace

// AddressSanitizer's fill of new blocks (up to 4 KiB each, a tenth of every run) finds nothing
// that the checks below and its own poisoning do not; a quarantine of 16 MiB holds the blocks of
// several runs, so a block freed too early is still caught, while the builder's large tables
// (the id filter, the lists sized by a told count) come back from it instead of from fresh
// mappings the kernel must clear. Freed pages are not handed back to the kernel now and then either:
// the madvise calls, their TLB flushes and the faults that map the pages again were a sixth of every
// run (the blocks stay poisoned and in quarantine as before).
extern "C" const char* __asan_default_options()
{
    return "max_malloc_fill_size=0:quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static bool once = [] {
        SetTrashHomeFolder("/u/h");
        return true;
    }();
    (void)once;

    kvtest::SwitchFilter filter;
    filter.presentFiles = in.ConsumeBool();
    filter.refusedNames = {"skip.bad"};
    kvtest::GuardedSink sink;
    std::vector<uint8_t> disk(64 * 512);
    for (size_t i = 0; i < disk.size() && in.remaining_bytes() > 64; i += 61)
        disk[i] = in.ConsumeIntegral<uint8_t>();
    kvtest::MemoryDevice device(std::move(disk), 512);
    CSearchedPartitionInfo partition(512);
    partition.startSector = in.ConsumeIntegralInRange<uint64_t>(0, 8);
    partition.sectorsPerCluster = in.ConsumeIntegralInRange<uint32_t>(0, 2);

    auto* builder = new CDirectoryTreeBuilder(in.ConsumeIntegralInRange<int>(0, 7) == 0);
    builder->SetAnnounceDelay(std::chrono::milliseconds(0));
    if (!builder->Init("dev", &sink, &filter)) Fail("init");

    int bursts = 0;
    int largeTold = 0;
    for (int op = 0; op < 400 && in.remaining_bytes() > 0; ++op) {
        const uint32_t type = kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
                builder->AddRootNode(type, in.ConsumeIntegralInRange<uint64_t>(0, 6));
                // A record count told up front, right or wrong, before or amid the nodes; a large
                // one just past where the builder starts its id filter (larger ones only cost
                // bigger tables), at most once a run: its lists are too large for AddressSanitizer's
                // pools, so the kernel maps and unmaps them each time (a third of every run when
                // three trees were told one).
                if (in.ConsumeBool()) {
                    const bool large = !in.ConsumeBool();
                    const uint64_t count = large ? in.ConsumeIntegralInRange<uint64_t>(16384, 20480)
                                                 : in.ConsumeIntegralInRange<uint64_t>(0, 4096);
                    if (!large || largeTold++ == 0) builder->ExpectNodes(type, count);
                }
                break;
            case 1:
                builder->FlashBuild(type);
                break;
            case 2:
                builder->SetUserData(in.ConsumeBool() ? &partition : nullptr, &device);
                break;
            case 3:
                // Enough nodes at once for a linking pass while the scan goes on, once; later the
                // pass the application's timer asks for, however few nodes came since the last one.
                if (bursts++ < 1) {
                    const uint64_t parent = in.ConsumeIntegralInRange<uint64_t>(0, 40);
                    for (uint64_t i = 0; i < 1030; ++i) {
                        auto* node = new kvtest::TestFileNode(1000 + i, parent, "n", i % 7 == 0, 1);
                        if (!builder->AddNode(node, type)) node->Release();
                    }
                } else {
                    builder->HandOverLinked();
                }
                break;
            default: {
                kvtest::TestFileNode* node = RandomNode(in);
                if (!builder->AddNode(node, type)) node->Release();
                break;
            }
        }
    }
    for (uint32_t type : kTypes) builder->FlashBuild(type);

    sink.CheckUnchanged("at the end");
    std::vector<std::string> errors = sink.errors;
    std::unordered_set<IFileNode*> reachable;
    for (uint32_t type : kTypes) {
        IFileNode* root = builder->GetRoot(type);
        if (!root) continue;
        for (IFileNode* node : kvtest::WalkTree(root, errors)) reachable.insert(node);
    }
    if (!errors.empty()) Fail(errors.front().c_str());
    if (reachable != sink.handed) Fail("handed-over nodes differ from the nodes under the roots");
    builder->Release();
    return 0;
}
