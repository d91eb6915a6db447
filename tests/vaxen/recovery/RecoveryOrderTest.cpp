// The order a recovery writes its files in (CRecoveryOrder): every file once in the caller's order, a
// carved file whose file-system twin is in the same recovery put off until the end, then left out when
// that twin was written whole and written when it was not; a stop ends the recovery there.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "recovery/CRecoveryOrder.h"
#include "recovery/IDataRecovery.h"
#include "support/TestFileNode.h"

using kvtest::NodeStore;
using kvtest::TestNode;

namespace {

// Only the first data byte of each file is known; nothing is ever copied through it.
class StartsOnly : public IDataRecovery {
public:
    std::map<IFileNode*, uint64_t> starts;
    ResultCode Init(IFileSystemSearchController*, IStorageDevice*) override { return 0; }
    IFileReader* SetRecoverNode(IFileNode*) override { return nullptr; }
    ResultCode RecoverTo(const char*, IProgress*, int32_t) override { return 0; }
    uint32_t GetThumbnail(uint8_t*, uint32_t) override { return 0; }
    void Release() override {}
    ResultCode RecoverNodeTo(IFileNode*, CRecoveryTarget*, IProgress*, int32_t) override { return 0; }
    bool GetFirstDataByte(IFileNode* node, uint64_t* offset) override
    {
        const auto it = starts.find(node);
        if (it == starts.end()) return false;
        *offset = it->second;
        return true;
    }
};

}  // namespace

TEST(RecoveryOrder, TwinsWaitAndAreWrittenOnlyWhenTheirFileSystemCopyFailed)
{
    NodeStore nodes;
    CFilesystemNode* card = nodes.Root("Card", 32);
    StartsOnly recovery;
    struct Listed {
        const char* name;
        bool carved;
        uint64_t start;
        bool copies;  // whether its copy comes whole
    };
    // Carved "c1" comes before its twin "a"; "c3" is the twin of "b", whose copy fails; "c2" has none.
    const Listed listed[] = {{"c1", true, 8192, true},
                             {"a", false, 8192, true},
                             {"c2", true, 65536, true},
                             {"b", false, 131072, false},
                             {"c3", true, 131072, true}};
    std::vector<CRecoveryOrder::File> files;
    std::map<IFileNode*, const Listed*> of;
    for (const Listed& item : listed) {
        TestNode* node = nodes.Add(card, item.name, false, 30000);
        recovery.starts[node] = item.start;
        files.push_back({node, &recovery, item.carved});
        of[node] = &item;
    }
    const struct Case {
        const char* what;
        int stopBefore;  // the number of files written when keepGoing first says no; -1 never
        std::vector<std::string> events;
        bool whole;
    } cases[] = {
        {"to the end", -1, {"a", "c2", "b", "c1 once as a", "c3"}, true},
        {"stopped after two", 2, {"a", "c2"}, false},
        {"stopped before the put-off files", 3, {"a", "c2", "b"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> events;
        int written = 0;
        int looked = 0;
        CRecoveryOrder::Steps steps;
        steps.files = [&](const std::function<bool(const CRecoveryOrder::File&)>& take) {
            for (const CRecoveryOrder::File& file : files)
                if (!take(file)) return;
        };
        steps.recover = [&](const CRecoveryOrder::File& file) {
            events.push_back(of[file.node]->name);
            ++written;
            return of[file.node]->copies;
        };
        steps.writtenOnce = [&](const CRecoveryOrder::File& file, IFileNode* twin) {
            events.push_back(std::string(of[file.node]->name) + " once as " + of[twin]->name);
        };
        steps.keepGoing = [&] { return c.stopBefore < 0 || written < c.stopBefore; };
        steps.guarded = [&](const std::function<void()>& look) {
            ++looked;
            look();
        };
        EXPECT_EQ(CRecoveryOrder::Run(steps), c.whole);
        EXPECT_EQ(events, c.events);
        EXPECT_GT(looked, 0) << "the nodes are looked at under the caller's lock";
    }
}

// A deleted file-system file that starts where a carved file marked as not whole starts is marked too
// before it is written; a live file, and a deleted one whose carved twin is not marked, are not.
TEST(RecoveryOrder, ADeletedFileWhoseCarvedTwinIsMarkedIsMarkedToo)
{
    NodeStore nodes;
    CFilesystemNode* card = nodes.Root("Card", 32);
    StartsOnly recovery;
    struct Listed {
        const char* name;
        bool carved;
        bool deleted;
        bool marked;  // as listed
        uint64_t start;
        bool markedWhenWritten;
    };
    const Listed listed[] = {
        {"carved at 4096, marked", true, true, true, 4096, true},
        {"deleted at 4096", false, true, false, 4096, true},
        {"live at 8192", false, false, false, 8192, false},
        {"carved at 8192, marked", true, true, true, 8192, true},
        {"deleted at 16384", false, true, false, 16384, false},
        {"carved at 16384, whole", true, true, false, 16384, false},
    };
    std::vector<CRecoveryOrder::File> files;
    std::map<IFileNode*, const Listed*> of;
    for (const Listed& item : listed) {
        TestNode* node = nodes.Add(card, item.name, false, 30000);
        if (item.deleted) node->SetDeleted();
        node->SetContentGuessed(item.marked);
        recovery.starts[node] = item.start;
        files.push_back({node, &recovery, item.carved});
        of[node] = &item;
    }
    CRecoveryOrder::Steps steps;
    steps.files = [&](const std::function<bool(const CRecoveryOrder::File&)>& take) {
        for (const CRecoveryOrder::File& file : files)
            if (!take(file)) return;
    };
    int written = 0;
    steps.recover = [&](const CRecoveryOrder::File& file) {
        ++written;
        EXPECT_EQ(CFileNode::FromNode(file.node)->IsContentGuessed(), of[file.node]->markedWhenWritten)
            << of[file.node]->name;
        return true;
    };
    steps.writtenOnce = [](const CRecoveryOrder::File&, IFileNode*) {};
    int changes = 0;
    steps.changing = [&](const std::function<void()>& change) {
        ++changes;
        change();
    };
    EXPECT_TRUE(CRecoveryOrder::Run(steps));
    EXPECT_EQ(written, 3);  // the carved twins of files written whole are left out
    EXPECT_EQ(changes, 1) << "the mark is set under the caller's lock for changes";
}
