#pragma once
// A made-up scan result for the pictures of a scan in progress (running, paused), which a real scan
// cannot be held in: a FAT32 volume with a few folders of live and deleted files in the path tree,
// and a bridge that answers the page's questions from it (the scan's state as the picture wants it).
// The finished states are pictured from a real scan through the real bridge. Used by ui-gallery.
// Links kv_ui_results and kv_nodes.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "results/QVResultBridge.h"
#include "support/TestFileNode.h"

namespace kvtest {

class ResultBrowserDemo : public QVResultBridge {
public:
    int32_t running = 0, paused = 0, deep = 0;
    double percent = 0;
    uint64_t found = 0;
    QString unreadable;  // the engine's note about what the scan could not read
    // The scan paused itself, its disk silent since silentSince (seconds since the epoch).
    bool silent = false;
    int64_t silentSince = 0;

    ResultBrowserDemo()
    {
        CFilesystemNode* disk = m_store.Root("Untitled (FAT32)", 0);
        m_pathRoot = Wrap(disk, nullptr, 1);
        struct Folder {
            const char* name;
            std::vector<const char*> files;
        } folders[] = {
            {"DCIM",
             {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG", "IMG_0005.JPG", "clip.mov",
              "IMG_0006.JPG", "IMG_0007.JPG", "panorama.png", "IMG_0008.JPG"}},
            {"Documents", {"report 2024.docx", "budget.xlsx", "letter.pdf", "notes.txt"}},
            {"Music", {"track01.mp3", "track02.mp3"}},
            {"Backups", {"photos.zip", "mail.tar.gz"}},
        };
        uint64_t size = 180000;
        int n = 0;
        for (const Folder& f : folders) {
            TestNode* folder = m_store.Add(disk, f.name, true);
            OpNodePtr node = Wrap(folder, m_pathRoot.get());
            if (std::string(f.name) == "DCIM") {
                TestNode* holiday = m_store.Add(folder, "Holiday", true);
                Wrap(holiday, node.get());
                for (const char* name : {"beach.jpg", "sunset.jpg"})
                    m_files.push_back(m_store.Add(holiday, name, false, 2400000));
            }
            for (const char* name : f.files) {
                TestNode* file = m_store.Add(folder, name, false, size);
                size = size * 7 % 9000000 + 12000;
                // FILETIME of March and July 2024.
                file->createTime =
                    (n % 3 == 0 ? 133565472000000000ll : 133642368000000000ll) + n * 600000000ll;
                if (n % 4 == 1) file->SetDeleted();
                m_files.push_back(file);
                ++n;
            }
        }
    }

    // The page's path tree comes from the made-up result, whatever the scan's state.
    int32_t GetScanTreeNodeData(OpEntryList* roots, int32_t) override
    {
        if (!roots) return 0;
        roots->clear();
        if (m_view == 0) roots->push_back(m_pathRoot);
        return 0;
    }
    void SetViewType(int32_t view) override { m_view = view; }
    void DoScanWithData(const DiskVolumeNodeData*, const QString&) override { running = 1; }
    int32_t DoDeepScan(const QString&) override { return running = 1; }
    void StopScan(int32_t) override {}
    void PauseOrResumeScan() override {}
    void ResetShouldBuild() override {}
    int32_t IsScanRunning() override { return running; }
    int32_t IsPause() override { return paused; }
    int32_t IsDeepScan() override { return deep; }
    QString GetScanProgress(double* p, uint64_t* c) override
    {
        *p = percent;
        *c = found;
        return running ? QStringLiteral("00:04:12") : QStringLiteral("-:-:-");
    }
    void GetScanFileSize(uint64_t* s, uint64_t* c) override
    {
        *s = 0;
        for (TestNode* f : m_files) *s += f->GetSize();
        *c = m_files.size();
    }
    // While the scan runs, the files found so far: the first ones of the made-up result.
    void GetScanFoundSoFar(uint64_t* s, uint64_t* c) override
    {
        if (!running) return GetScanFileSize(s, c);
        *s = 0;
        *c = std::min<uint64_t>(found, m_files.size());
        for (uint64_t i = 0; i < *c; ++i) *s += m_files[i]->GetSize();
        *c = found;
    }
    QString GetScanUnreadableNote() override { return unreadable; }
    bool GetScanDeviceSilence(int64_t* since, uint64_t* bytes) override
    {
        if (!silent || !paused) return false;
        if (since) *since = silentSince;
        if (bytes) *bytes = 96ull << 20;
        return true;
    }
    void SetRecoveryType(int32_t) override {}
    void UnselectedAllNodes() override
    {
        for (TestNode* f : m_files) f->SetCheckState(0);
    }
    void GetSelectedFilesAmount(int32_t* c, uint64_t* s) override
    {
        *c = 0;
        for (TestNode* f : m_files) {
            if (f->GetCheckState() == 2) ++*c, *s += f->GetSize();
        }
    }
    const std::vector<TestNode*>& files() const { return m_files; }

private:
    OpNodePtr Wrap(IFileNode* file, OpNodeData* parent, int32_t fileSystem = 0)
    {
        OpNodePtr node = OpNodeData::Make(TreeNodeData{1, 0, fileSystem, file});
        node->SetExpandAble(1);
        if (parent) {
            node->SetParent(parent);
            parent->AddChildObject(node);
        }
        return node;
    }
    NodeStore m_store;
    std::vector<TestNode*> m_files;
    OpNodePtr m_pathRoot;
    int32_t m_view = 0;
};

}  // namespace kvtest
