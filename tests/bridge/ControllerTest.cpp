// The pages' entry over a FAT image made by mkfs.vfat and mtools (pictures by ImageMagick): the poll
// thread's notifications, the remaining-time text, result trees of every view, search, recovery
// requests copying byte for byte, save and restore through the requests, and thumbnails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "controller/QVUIController.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDeviceData.h"
#include "devices/QVUIDeviceData.h"
#include "nodes/CFileNode.h"
#include "nodes/IDataRunList.h"
#include "nodes/IFileNode.h"
#include "ops/QVSaveAndRestoreNodeOperate.h"
#include "ops/QVUIPublic.h"
#include "ops/QVUIRecovery.h"
#include "ops/QVUIScan.h"
#include "ops/ScanResultThreads.h"
#include "qt/QVUINotifier.h"
#include "recovery/CRecoveryTarget.h"
#include "recovery/IDataRecovery.h"
#include "support/TestSupport.h"
#include "trees/QVTimeMgr.h"
#include "trees/QVTypeMgr.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFileTypeList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>1</key><array><string>jpg</string><string>png</string></array>
<key>2</key><array><string>mp3</string></array>
<key>4</key><array><string>mov</string></array>
<key>8</key><array><string>zip</string></array>
<key>16</key><array><string>txt</string><string>doc</string></array>
<key>32</key><array></array>
</dict></plist>)";

QGuiApplication& App()
{
    static int argc = 1;
    static char name[] = "bridge_controller_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

// Every key posted while it lives, in order.
class KeyRecorder {
public:
    KeyRecorder()
    {
        App();
        m_connection = QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified,
                                        [this](const QString& key) { keys << key; });
    }
    ~KeyRecorder() { QObject::disconnect(m_connection); }
    // Runs the event loop until pred holds or 20 s passed.
    template <typename Pred>
    bool WaitFor(Pred pred, int ms = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!pred() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return pred();
    }
    QStringList keys;

private:
    QMetaObject::Connection m_connection;
};

std::unique_ptr<CVolumeDevice> OpenVolume(const std::string& path)
{
    std::unique_ptr<CVolumeDevice> volume(CreateVolumeDevice(path.c_str()));
    if (!volume || !volume->Open(nullptr)) return nullptr;
    auto* record = new VolumeDeviceRecord();
    record->fileSystemType = kFileSystemFAT32;
    CopyRecordText(record->displayName, "CARD");
    CopyRecordText(record->volumeName, "CARD");
    record->sectorSize = volume->GetSectorSize();
    record->sectorCount = volume->GetSectorCount();
    volume->SetDeviceData(CreateVolumeDeviceData(record));
    return volume;
}

IFileNode* FileByName(const std::string& name)
{
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap()) {
        for (IFileNode* node : nodes) {
            if (node && node->GetName() && name == node->GetName()) return node;
        }
    }
    return nullptr;
}

std::set<std::string> Names(const FileRefList& refs)
{
    std::set<std::string> out;
    for (qint64 ref : refs) out.insert(reinterpret_cast<IFileNode*>(static_cast<intptr_t>(ref))->GetName());
    return out;
}

OpNodeData* Node(const OpEntry& entry)
{
    const OpNodePtr* node = std::get_if<OpNodePtr>(&entry);
    return node ? node->get() : nullptr;
}

// PNG bytes of a w x h picture whose header is all there is: signature and IHDR with its CRC.
QByteArray PngHeaderOnly(uint32_t w, uint32_t h)
{
    QByteArray ihdr("IHDR", 4);
    for (uint32_t v : {w, h}) {
        for (int s = 24; s >= 0; s -= 8) ihdr.append(static_cast<char>((v >> s) & 0xff));
    }
    ihdr.append("\x08\x06\x00\x00\x00", 5);
    uint32_t crc = 0xffffffffu;
    for (char c : ihdr) {
        crc ^= static_cast<uint8_t>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    out.append("\x00\x00\x00\x0d", 4);
    out.append(ihdr);
    for (int s = 24; s >= 0; s -= 8) out.append(static_cast<char>((crc >> s) & 0xff));
    return out;
}

// Makes a file's thumbnail over and over on a thread of its own, counting those equal to the picture
// expected and the others; it is at work once constructed.
struct ThumbnailLoop {
    ThumbnailLoop(qint64 ref, uint64_t trees, const QImage& expected)
        : thread([this, ref, trees, expected] {
              while (!stop.load()) {
                  if (QVUIController::ThumbnailForFileRef(ref, trees) == expected)
                      ++made;
                  else
                      ++wrong;
              }
          })
    {
        for (int i = 0; i < 5000 && made.load() + wrong.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ThumbnailLoop() { Stop(); }
    void Stop()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> made{0}, wrong{0};
    std::thread thread;
};

TEST(ControllerTest, RemainingTimeText)
{
    struct Case {
        uint64_t total, done;
        int64_t elapsed;
        const char* text;
    } cases[] = {
        {1000, 100, 100, "00:07:30"},
        {1000, 300, 100, "00:02:43"},
        {1000, 600, 100, "00:01:06"},
        {1000, 5, 100, "-:-:-"},
        {1000, 0, 100, "-:-:-"},
        {1000, 500, 0, "-:-:-"},
        {1000, 500, 363601, "-:-:-"},
        {1000, 500, 363540, "100:59:00"},
        // Byte counts of a multi-terabyte scan several days in: no overflow into nonsense.
        {16ull << 40, 8ull << 40, 600000, "-:-:-"},
        {16ull << 40, 12ull << 40, 30000, "02:46:40"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QVUIController::RemainingTimeText(c.total, c.done, c.elapsed).toStdString(), c.text)
            << c.done;
}

TEST(ControllerTest, PollThreadPostsChangesAndTheEnd)
{
    KeyRecorder recorder;
    // Stopped before the first look: exactly one post.
    QVSaveAndRestoreNodeOperate idle;
    QVUIController::QueryStatusAndUpdateUI(&idle, "Idle");
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.keys.count("Idle") >= 1; }));

    // Many changes within one interval give one post; the end is announced.
    QVSaveAndRestoreNodeOperate op;
    op.SetState(kOperationRunning);
    std::thread poll([&] { QVUIController::QueryStatusAndUpdateUI(&op, "Op"); });
    for (int i = 0; i < 50; ++i) op.SetChanged(1);
    std::this_thread::sleep_for(250ms);
    ProgressRecord end{};
    end.kind = kProgressEnd;
    op.UpdateProgress(&end);
    poll.join();
    EXPECT_EQ(op.IsChanged(), 0u);
    recorder.WaitFor([&] { return recorder.keys.count("Op") >= 3; }, 400);
    EXPECT_EQ(recorder.keys.count("Idle"), 1);
    EXPECT_GE(recorder.keys.count("Op"), 2);
    EXPECT_LE(recorder.keys.count("Op"), 3);

    // A change while the scan's notifications are off is consumed without a post.
    QVUIScan& scan = SharedUIScan();
    scan.SetNotifyEnabled(0);
    scan.SetState(kOperationRunning);
    scan.SetChanged(1);
    std::thread quiet([&] { QVUIController::QueryStatusAndUpdateUI(&scan, "Quiet"); });
    std::this_thread::sleep_for(250ms);
    scan.SetState(kOperationIdle);
    quiet.join();
    scan.SetNotifyEnabled(1);
    EXPECT_EQ(scan.IsChanged(), 0u);
}

// A media event while a scan runs: the request returns at once and leaves the scan running, the lists
// read as not built until the rebuild, a second event in the meantime gives one rebuild more and one
// post.
TEST(ControllerTest, DeviceRefreshRunsOffTheMainThread)
{
    KeyRecorder recorder;
    QVUIScan& scan = SharedUIScan();
    scan.SetState(kOperationRunning);
    QVUIController::RefreshDeviceInfoAndWait();
    const std::vector<DiskVolumeNodePtr> before = QVUIController::GetDeviceInfo();
    // The refresh is held until the checks of its course are made: a quick enumeration on a busy
    // machine could otherwise end before the first of them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    QVUIController::SetDeviceRefreshGateForTesting([released] { released.wait(); });
    QElapsedTimer timer;
    timer.start();
    QVUIController::RefreshDeviceInfo();
    EXPECT_LT(timer.elapsed(), 200);
    EXPECT_EQ(QVUIController::IsDeviceRefreshRunning(), 1);
    EXPECT_EQ(QVUIController::IsDeviceListBuilding(), 1);
    // Meanwhile the pages are given the records they had (new objects), not an empty list.
    const std::vector<DiskVolumeNodePtr> during = QVUIController::GetDeviceInfo();
    ASSERT_EQ(during.size(), before.size());
    for (size_t i = 0; i < during.size(); ++i) {
        EXPECT_NE(during[i], before[i]);
        EXPECT_EQ(during[i]->Name(), before[i]->Name());
        EXPECT_EQ(during[i]->Children().size(), before[i]->Children().size());
    }
    EXPECT_EQ(scan.GetState(), kOperationRunning);
    EXPECT_EQ(QVUIController::DoScanWithDiskIndex(0, -1, "NormalScanValue"), 0);  // lists being rebuilt
    EXPECT_EQ(scan.GetState(), kOperationRunning);
    QVUIController::NotifyDeviceInfoAfterInit("aInitFinished");
    QVUIController::RefreshDeviceInfo();
    release.set_value();
    QVUIController::SetDeviceRefreshGateForTesting(nullptr);
    scan.SetState(kOperationIdle);
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.keys.contains("aInitFinished"); }));
    recorder.WaitFor([] { return false; }, 200);
    EXPECT_EQ(recorder.keys.count("aInitFinished"), 1);
    EXPECT_EQ(QVUIController::IsDeviceRefreshRunning(), 0);
    EXPECT_EQ(QVUIController::IsDeviceListBuilding(), 0);
    EXPECT_EQ(scan.GetDevice(), nullptr);

    // The blocking form returns with the lists rebuilt and posts nothing.
    recorder.keys.clear();
    QVUIController::RefreshDeviceInfoAndWait();
    EXPECT_EQ(QVUIController::IsDeviceRefreshRunning(), 0);
    EXPECT_NE(SharedUIDeviceData().GetState(), kDeviceDataNotBuilt);
    recorder.WaitFor([] { return false; }, 150);
    EXPECT_FALSE(recorder.keys.contains("aInitFinished"));
}

TEST(ControllerTest, RecoveryRequestWithoutPathStartsNothing)
{
    const QVOperationState before = SharedUIRecovery().GetState();
    OpEntryList nodes;
    const ResultCode code = QVUIController::DoRecovery(&nodes, nullptr, "DoRecovery");
    EXPECT_TRUE(IsFailure(code));
    EXPECT_EQ(ResultModuleOf(code), 0x02u);
    EXPECT_EQ(ResultReasonOf(code), 1u);
    EXPECT_EQ(SharedUIRecovery().GetState(), before);
    EXPECT_TRUE(IsFailure(QVUIController::DoRecovery(nullptr, nullptr, "DoRecovery")));
    uint64_t total = 1, current = 1;
    int64_t result = 1;
    EXPECT_EQ(QVUIController::GetRecoveryProgressTotal(&total, &current, &result), QString());
}

TEST(ControllerTest, PicturesDecodeWithinTheAllocationLimit)
{
    App();
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    struct Case {
        const char* what;
        QByteArray bytes;
        QSize size;  // invalid: no picture
    } cases[] = {
        {"png", png, QSize(64, 48)},
        {"corrupt", png.left(png.size() / 2).append(QByteArray(200, '\x55')), QSize()},
        {"huge header", PngHeaderOnly(30000, 30000), QSize()},
        {"text", QByteArray("just some text, no picture at all"), QSize()},
        {"empty", QByteArray(), QSize()},
    };
    for (const Case& c : cases) {
        const QImage image = QVUIController::DecodePicture(c.bytes);
        EXPECT_EQ(image.isNull() ? QSize() : image.size(), c.size) << c.what;
    }
}

class ControllerImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOL("mkfs.vfat");
        KV_REQUIRE_TOOL("mcopy");
        KV_REQUIRE_TOOL("convert");
        App();
        image = dir.File("card.img");
        ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "CARD"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DOCS"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DOCS/OLD"));
        kvtest::RunOrFail({"convert", "-size", "120x80", "gradient:blue-yellow", dir.File("sky.jpg")});
        written["sky.jpg"] = kvtest::ReadFileBytes(dir.File("sky.jpg"));
        // A JPEG start followed by noise.
        std::vector<uint8_t> broken(written["sky.jpg"].begin(), written["sky.jpg"].begin() + 4);
        const std::vector<uint8_t> noise = kvtest::MakePatternFile(dir.File("noise"), 6000, 9);
        broken.insert(broken.end(), noise.begin(), noise.end());
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("broken.jpg"), broken));
        written["broken.jpg"] = broken;
        written["notes.txt"] = kvtest::MakePatternFile(dir.File("notes.txt"), 70000, 3);
        written["Report.TXT"] = kvtest::MakePatternFile(dir.File("Report.TXT"), 5000, 4);
        written["old.txt"] = kvtest::MakePatternFile(dir.File("old.txt"), 300000, 5);
        kvtest::RunOrFail({"touch", "-d", "2019-03-10 12:00:00 UTC", dir.File("old.txt")});
        for (const char* name : {"sky.jpg", "broken.jpg"})
            ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(name), std::string("/DCIM/") + name));
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("notes.txt"), "/DOCS/notes.txt"));
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("Report.TXT"), "/DOCS/Report.TXT"));
        ASSERT_TRUE(
            kvtest::Run({"mcopy", "-m", "-i", image, dir.File("old.txt"), "::/DOCS/OLD/old.txt"}).status ==
            0);
        volume = OpenVolume(image);
        ASSERT_TRUE(volume);
        const std::string list = dir.File("FileType.plist");
        ASSERT_TRUE(kvtest::WriteFileText(list, kFileTypeList));
        ASSERT_TRUE(QVTypeMgr::Share().LoadFileTypeList(list));
        QVUIController::initFileType();
        QVUIController::SetRecoveryType(63);
        QVUIScan& scan = SharedUIScan();
        scan.SetDeepScan(0);
        scan.SetSearchKey("");
        scan.SetSearching(0);
        QVTypeMgr::Share().Clear();
        QVTimeMgr::Share().Clear();
        scan.SetState(kOperationRunning);
        ASSERT_EQ(scan.DoScan(volume.get(), nullptr), 0u);
        ASSERT_EQ(scan.GetFoundFileCount(), 5u);
    }

    kvtest::TempDir dir;
    std::string image;
    std::map<std::string, std::vector<uint8_t>> written;
    std::unique_ptr<CVolumeDevice> volume;
};

TEST_F(ControllerImageTest, PathTypeAndDateTrees)
{
    QVUIController::SetViewType(0);
    OpEntryList roots;
    QVUIController::GetScanTreeNodeData(&roots, 1);
    ASSERT_EQ(roots.size(), 1u);
    OpNodeData* root = Node(roots[0]);
    ASSERT_TRUE(root && root->Children());
    std::set<std::string> folders;
    OpNodeData* docs = nullptr;
    for (const OpEntry& e : *root->Children()) {
        folders.insert(Node(e)->Name());
        if (Node(e)->Name() == "DOCS") docs = Node(e);
    }
    EXPECT_EQ(folders, (std::set<std::string>{"DCIM", "DOCS"}));
    ASSERT_TRUE(docs && docs->Children());
    ASSERT_EQ(docs->Children()->size(), 1u);  // OLD
    EXPECT_EQ(Node((*docs->Children())[0])->GetParent(), docs);
    // A second refresh without new folders changes nothing.
    QVUIController::GetScanTreeNodeData(&roots, 0);
    EXPECT_EQ(roots.size(), 1u);
    EXPECT_EQ(docs->Children()->size(), 1u);
    FileRefList files;
    EXPECT_EQ(QVUIController::GetFileNodeToArray(&files, docs), 1);
    EXPECT_EQ(Names(files), (std::set<std::string>{"notes.txt", "Report.TXT"}));

    QVUIController::SetViewType(1);
    OpEntryList types;
    QVUIController::GetScanTreeNodeData(&types, 0);
    ASSERT_EQ(types.size(), 6u);
    OpNodeData* pictures = Node(types[0]);
    // A category lists the files of all its extensions.
    EXPECT_EQ(QVUIController::GetFileNodeToArray(&files, pictures), 1);
    EXPECT_EQ(Names(files), (std::set<std::string>{"sky.jpg", "broken.jpg"}));
    EXPECT_EQ(QVUIController::GetNodeChildrenCnt(pictures), 2u);
    OpNodePtr jpg = QVTypeMgr::Share().GetSubNode("jpg");
    ASSERT_TRUE(jpg);
    QVUIController::GetFileNodeToArray(&files, jpg.get());
    EXPECT_EQ(Names(files), (std::set<std::string>{"sky.jpg", "broken.jpg"}));

    // The date root is named in the pages' words (they give the bridge their texts).
    QVUIController::SetLocalizer([](const char* key) {
        return std::string(key) == "MODIFY_TIME_ROOT_NAME" ? QStringLiteral("Modified") : QString();
    });
    QVUIController::SetViewType(3);
    OpEntryList dates;
    QVUIController::GetScanTreeNodeData(&dates, 0);
    QVUIController::SetLocalizer({});
    ASSERT_EQ(dates.size(), 1u);
    OpNodeData* dateRoot = Node(dates[0]);
    EXPECT_EQ(dateRoot->Name(), "Modified");
    EXPECT_EQ(QVUIController::GetNodeChildrenCnt(dateRoot), 5u);
    OpNodeData* y2019 = nullptr;
    for (const OpEntry& e : *dateRoot->Children()) {
        if (Node(e)->Name() == "2019") y2019 = Node(e);
    }
    ASSERT_TRUE(y2019 && y2019->Children() && y2019->Children()->size() == 1u);
    OpNodeData* march = Node((*y2019->Children())[0]);
    EXPECT_EQ(march->Name(), "03");
    QVUIController::GetFileNodeToArray(&files, y2019);
    EXPECT_TRUE(files.isEmpty());
    QVUIController::GetFileNodeToArray(&files, march);
    EXPECT_EQ(Names(files), (std::set<std::string>{"old.txt"}));

    // Check states: the month follows its file.
    FileByName("old.txt")->SetCheckState(2);
    QVUIController::RefreshTimeTreeState(&dates);
    EXPECT_EQ(march->State(), 2);
    QVUIController::UnselectedAllNodes();
    QVUIController::RefreshTimeTreeState(&dates);
    EXPECT_EQ(march->State(), 0);
    QVUIController::SetViewType(0);
}

TEST_F(ControllerImageTest, SearchByNameMarksAndLists)
{
    KeyRecorder recorder;
    EXPECT_EQ(QVUIController::DoSearchWithString("REPORT", "DoSearchValue"), 1);
    EXPECT_EQ(QVUIController::DoSearchWithString("sky", "DoSearchValue"), 0);  // one at a time
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.keys.contains("DoSearchValue"); }));
    QVUIController::StopSearch();
    EXPECT_EQ(QVUIController::GetSearchString(), "REPORT");
    FileRefList found;
    QVUIController::GetSearchResultToArr(&found);
    EXPECT_EQ(Names(found), (std::set<std::string>{"Report.TXT"}));
    // The path view adds no folder without matches.
    QVUIController::SetViewType(0);
    OpEntryList roots;
    QVUIController::GetScanTreeNodeData(&roots, 0);
    ASSERT_EQ(roots.size(), 1u);
    std::set<std::string> folders;
    for (const OpEntry& e : *Node(roots[0])->Children()) folders.insert(Node(e)->Name());
    EXPECT_EQ(folders, (std::set<std::string>{"DOCS"}));

    recorder.keys.clear();
    EXPECT_EQ(QVUIController::DoSearchWithString("", "DoSearchValue"), 1);
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.keys.contains("DoSearchValue"); }));
    QVUIController::StopSearch();
    EXPECT_EQ(QVUIController::GetSearchString(), "");
    found.clear();
    QVUIController::GetSearchResultToArr(&found);
    EXPECT_TRUE(found.isEmpty());
    EXPECT_EQ(FileByName("sky.jpg")->IsShow(), 1);
}

// An entry that claims 4 GiB on this 64 MiB card counts as no more than the card for the free-space
// check: recovery writes no more than the device holds.
TEST_F(ControllerImageTest, ASelectedSizeCountsNoMoreThanTheDeviceHolds)
{
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const std::string entry = "NOTES   TXT";
    const auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
    ASSERT_NE(at, bytes.end());
    ASSERT_TRUE(
        kvtest::PatchFile(image, static_cast<uint64_t>(at - bytes.begin()) + 28, {0xF0, 0xFF, 0xFF, 0xFF}));
    volume = OpenVolume(image);
    ASSERT_TRUE(volume);
    QVUIScan& scan = SharedUIScan();
    scan.SetDevice(volume.get());
    scan.SetState(kOperationRunning);
    ASSERT_EQ(scan.DoScan(volume.get(), nullptr), 0u);
    IFileNode* notes = FileByName("notes.txt");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->GetSize(), 0xFFFFFFF0u);
    notes->SetCheckState(2);
    FileByName("old.txt")->SetCheckState(2);
    int32_t count = 0;
    uint64_t size = 0;
    QVUIController::GetSelectedFilesAmount(&count, &size);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, (64ull << 20) + written["old.txt"].size());
    QVUIController::UnselectedAllNodes();
}

TEST_F(ControllerImageTest, RecoveryRequestCopiesCheckedFilesByteForByte)
{
    KeyRecorder recorder;
    for (const char* name : {"sky.jpg", "old.txt", "Report.TXT"}) FileByName(name)->SetCheckState(2);
    int32_t count = 0;
    uint64_t size = 0;
    QVUIController::GetSelectedFilesAmount(&count, &size);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(size, written["sky.jpg"].size() + written["old.txt"].size() + written["Report.TXT"].size());
    const std::string out = dir.File("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    OpEntryList nodes;
    const QString path = QString::fromStdString(out);
    ASSERT_EQ(QVUIController::DoRecovery(&nodes, &path, "DoRecovery"), 0u);
    ASSERT_TRUE(recorder.WaitFor(
        [&] { return recorder.keys.contains("DoRecovery") && !QVUIController::IsRecoveryRunning(); }));
    EXPECT_EQ(QVUIController::GetRecoveredFiles(), 3u);
    EXPECT_EQ(QVUIController::GetRecoveredSize(), size);
    std::map<std::string, std::string> hashes;
    for (const std::string& rel : kvtest::ListTree(out)) {
        const std::string base = rel.substr(rel.rfind('/') + 1);
        if (written.count(base)) hashes[base] = kvtest::Sha256OfFile(out + "/" + rel);
    }
    ASSERT_EQ(hashes.size(), 3u);
    for (const auto& [name, hash] : hashes) EXPECT_EQ(hash, kvtest::Sha256OfBytes(written[name])) << name;
    // The end names the folder that holds the files, below the chosen one (not the chosen one with
    // its file-system folders to look through); nothing was incomplete or found twice.
    const QString folder = QVUIController::GetRecoveryFilesFolder();
    EXPECT_TRUE(folder.startsWith(path + QLatin1Char('/'))) << folder.toStdString();
    for (const std::string& rel : kvtest::ListTree(out)) {
        if (written.count(rel.substr(rel.rfind('/') + 1))) {
            EXPECT_TRUE(QString::fromStdString(out + "/" + rel).startsWith(folder + QLatin1Char('/'))) << rel;
        }
    }
    EXPECT_EQ(QVUIController::GetRecoveryFoundTwiceFiles(), 0u);
    EXPECT_TRUE(QVUIController::GetRecoveryIncompleteFiles().isEmpty());
    QVUIController::UnselectedAllNodes();
}

TEST_F(ControllerImageTest, SaveAndRestoreThroughTheRequests)
{
    KeyRecorder recorder;
    IStorageDevice* device = volume.get();
    SetSavedDeviceCatalog([device] {
        return std::vector<SavedDeviceCandidate>{
            {device, {device->GetSectorCount() * 512, -1, -1, 2, "CARD"}}};
    });
    SetRestoreStartDelay(0ms);
    const QString saved = QString::fromStdString(dir.File("card.rsf"));
    QVUIController::RestorePostUIUpdate("QueryProgressInfo", 1);
    QVUIController::beginSaveOrRestoreNode(1, saved);
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.keys.contains("QueryProgressFinish"); }));
    EXPECT_EQ(recorder.keys.count("QueryProgressFinish"), 1);
    EXPECT_EQ(recorder.keys.lastIndexOf("QueryProgressInfo") < recorder.keys.indexOf("QueryProgressFinish"),
              true);
    uint64_t total = 0, current = 1;
    int64_t code = -1;
    QVUIController::GetSaveorRestoreProgress(&total, &current, &code, 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(current, total);

    std::set<std::string> before;
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap())
        for (IFileNode* n : nodes) before.insert(QVUIPublic::GetPathByFileNode(n));
    recorder.keys.clear();
    QVUIController::RestorePostUIUpdate("QueryProgressInfo", 0);
    QVUIController::beginSaveOrRestoreNode(0, saved);
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.keys.contains("QueryProgressFinish"); }));
    std::set<std::string> after;
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap())
        for (IFileNode* n : nodes) after.insert(QVUIPublic::GetPathByFileNode(n));
    EXPECT_EQ(after, before);
    EXPECT_EQ(after.size(), 5u);
    SetSavedDeviceCatalog(nullptr);
}

// A new scan starts from nothing: the finished scan's percentage, count and time are not shown for it.
TEST_F(ControllerImageTest, ANewScanShowsNoTotalsOfThePreviousOne)
{
    double percent = 0;
    uint64_t count = 0;
    QVUIController::GetScanProgress(&percent, &count);
    EXPECT_EQ(percent, 100.0);
    EXPECT_EQ(count, 5u);
    SharedUIScan().ResetScanData();  // what a scan request does before its worker starts
    EXPECT_EQ(QVUIController::GetScanProgress(&percent, &count), QStringLiteral("-:-:-"));
    EXPECT_EQ(percent, 0.0);
    EXPECT_EQ(count, 0u);
}

// A deep scan counts what it finds while it runs, though its trees are handed over only at its end.
TEST_F(ControllerImageTest, DeepScanCountsFilesWhileItRuns)
{
    QVUIScan& scan = SharedUIScan();
    uint64_t seenWhileRunning = 0;
    scan.SetProgressHook([&](const ProgressRecord& record) {
        if (record.kind == kProgressEnd) return;
        double percent = 0;
        uint64_t count = 0;
        QVUIController::GetScanProgress(&percent, &count);
        seenWhileRunning = std::max(seenWhileRunning, count);
    });
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    scan.SetDeepScan(1);
    scan.SetState(kOperationRunning);
    const ResultCode result = scan.DoScan(volume.get(), nullptr);
    scan.SetProgressHook(nullptr);
    scan.SetDeepScan(0);
    ASSERT_EQ(result, 0u);
    EXPECT_GE(scan.GetFoundFileCount(), 5u);
    // The sector pass carves the picture; the file-system files are placed after it.
    EXPECT_GE(seenWhileRunning, 1u);
    double percent = 0;
    uint64_t count = 0;
    QVUIController::GetScanProgress(&percent, &count);
    EXPECT_EQ(count, scan.GetFoundFileCount());  // at the end: what the trees hold
}

// While a deep scan runs, the quick scan's roots are listed first, whole and readable, so the pages
// keep showing them; once it has ended, only its own roots are.
TEST_F(ControllerImageTest, TheQuickResultIsListedWhileADeepScanRuns)
{
    QVUIScan& scan = SharedUIScan();
    const std::vector<IFilesystemNode*> quick = scan.GetFileSystemNodes();
    ASSERT_FALSE(quick.empty());
    const std::string quickName = quick[0]->GetName() ? quick[0]->GetName() : "";
    int listedWhileRunning = 0, records = 0;
    uint64_t least = UINT64_MAX;
    scan.SetProgressHook([&](const ProgressRecord& record) {
        if (record.kind == kProgressEnd) return;
        ++records;
        const std::vector<IFilesystemNode*> roots = scan.GetFileSystemNodes();
        if (!roots.empty() && roots[0] == quick[0] && roots[0]->GetName() == quickName) ++listedWhileRunning;
        least = std::min(least, scan.GetFoundSoFarCount());
    });
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    scan.SetDeepScan(1);
    scan.SetState(kOperationRunning);
    const ResultCode result = scan.DoScan(volume.get(), nullptr);
    scan.SetProgressHook(nullptr);
    scan.SetDeepScan(0);
    ASSERT_EQ(result, 0u);
    ASSERT_GT(records, 0);
    EXPECT_EQ(listedWhileRunning, records);
    EXPECT_GE(least, 5u);  // the files found so far count the quick result's
    const std::vector<IFilesystemNode*> after = scan.GetFileSystemNodes();
    EXPECT_FALSE(after.empty());
    for (IFilesystemNode* root : quick) EXPECT_EQ(std::count(after.begin(), after.end(), root), 0);
    // The next scan's request marks the scan running before its worker frees the quick result: the
    // pages do not find that result again meanwhile.
    scan.SetState(kOperationRunning);
    const std::vector<IFilesystemNode*> next = scan.GetFileSystemNodes();
    scan.SetState(kOperationIdle);
    EXPECT_EQ(next, after);
}

TEST_F(ControllerImageTest, ThumbnailsOfFoundFiles)
{
    const QImage sky = QVUIController::GetNSImageByFildNode(FileByName("sky.jpg"));
    EXPECT_EQ(sky.size(), QSize(120, 80));
    // A picture that does not decode, and a file that is none, get their type's icon.
    IFileNode* broken = FileByName("broken.jpg");
    const QImage brokenImage = QVUIController::GetNSImageByFildNode(broken);
    EXPECT_EQ(brokenImage, QVUIController::IconForNode(broken));
    EXPECT_NE(brokenImage.size(), QSize(120, 80));
    IFileNode* notes = FileByName("notes.txt");
    EXPECT_EQ(QVUIController::GetNSImageByFildNode(notes), QVUIController::IconForNode(notes));
    EXPECT_TRUE(QVUIController::GetNSImageByFildNode(nullptr).isNull());
    // Off the application's thread too.
    QImage fromLoader;
    std::thread([&] {
        fromLoader = QVUIController::GetNSImageByFildNodeNSNumber(
            static_cast<qint64>(reinterpret_cast<intptr_t>(FileByName("sky.jpg"))));
    }).join();
    EXPECT_EQ(fromLoader.size(), QSize(120, 80));
}

// A picture in some 250 pieces (it fills the holes of deleted files first) is copied by recovery
// requests while a loader makes its thumbnail over and over, both through the one data recovery of its
// tree: every copy holds the picture byte for byte, and every thumbnail is the picture.
TEST_F(ControllerImageTest, CopiesAndThumbnailsOfOneFragmentedPictureAtOnceHoldItsBytes)
{
    std::vector<std::string> copyIn{"mcopy", "-i", image};
    std::vector<std::string> remove{"mdel", "-i", image};
    for (int i = 0; i < 500; ++i) {
        const std::string name = "F" + std::to_string(i) + ".BIN";
        kvtest::MakePatternFile(dir.File(name), 512, 100 + static_cast<uint32_t>(i));
        copyIn.push_back(dir.File(name));
        if (i % 2 == 0) remove.push_back("::/DCIM/" + name);
    }
    copyIn.push_back("::/DCIM/");
    kvtest::RunOrFail(copyIn);
    kvtest::RunOrFail(remove);
    // FAT32 allocates from the FSInfo next-free hint: forgotten, the picture starts at the first hole.
    ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}));
    const std::string host = dir.File("frag.jpg");
    kvtest::RunOrFail(
        {"convert", "-seed", "1", "-size", "480x360", "xc:gray", "+noise", "Random", "-quality", "95", host});
    const std::vector<uint8_t> original = kvtest::ReadFileBytes(host);
    ASSERT_GT(original.size(), 250u * 512);  // more than the holes hold
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, "/DCIM/frag.jpg"));
    QVUIScan& scan = SharedUIScan();
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    scan.SetState(kOperationRunning);
    ASSERT_EQ(scan.DoScan(volume.get(), nullptr), 0u);
    IFileNode* picture = FileByName("frag.jpg");
    ASSERT_NE(picture, nullptr);
    IDataRunList* runs = CFileNode::FromNode(picture)->GetDataRunList();
    ASSERT_NE(runs, nullptr);
    int pieces = 0;
    for (const DataRun* run = runs->GetFirstRun(); run; run = runs->GetNextRun()) ++pieces;
    ASSERT_GE(pieces, 200);

    const QImage expected = QVUIController::DecodePicture(
        QByteArray(reinterpret_cast<const char*>(original.data()), static_cast<qsizetype>(original.size())));
    ASSERT_EQ(expected.size(), QSize(480, 360));
    const uint64_t trees = QVUIController::ResultTreeGeneration();
    const qint64 ref = static_cast<qint64>(reinterpret_cast<intptr_t>(picture));
    ThumbnailLoop loader(ref, trees, expected);

    KeyRecorder recorder;
    picture->SetCheckState(2);
    const std::string want = kvtest::Sha256OfBytes(original);
    for (int round = 0; round < 20; ++round) {
        const std::string out = dir.File("copy" + std::to_string(round));
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        OpEntryList nodes;
        const QString path = QString::fromStdString(out);
        recorder.keys.clear();
        ASSERT_EQ(QVUIController::DoRecovery(&nodes, &path, "DoRecovery"), 0u);
        ASSERT_TRUE(recorder.WaitFor(
            [&] { return recorder.keys.contains("DoRecovery") && !QVUIController::IsRecoveryRunning(); }));
        std::string hash;
        for (const std::string& rel : kvtest::ListTree(out))
            if (rel.size() >= 8 && rel.compare(rel.size() - 8, 8, "frag.jpg") == 0)
                hash = kvtest::Sha256OfFile(out + "/" + rel);
        EXPECT_EQ(hash, want) << "copy " << round;
    }
    loader.Stop();
    QVUIController::UnselectedAllNodes();
    EXPECT_GT(loader.made.load(), 0);
    EXPECT_EQ(loader.wrong.load(), 0) << "of " << loader.made.load() + loader.wrong.load() << " thumbnails";
}

// A picture's thumbnail is made over and over while another file of the same tree, one with a small
// JPEG in its first 64 KiB, is copied over and over as the recovery copies (RecoverNodeTo): each copy
// selects its file in the data recovery the thumbnail uses, and the thumbnail is still the picture,
// never the other file's embedded one.
TEST_F(ControllerImageTest, AThumbnailIsOfItsOwnFileWhileARecoveryCopiesAnother)
{
    const std::string picture = dir.File("big.jpg");
    kvtest::RunOrFail({"convert", "-seed", "2", "-size", "480x360", "xc:gray", "+noise", "Random", "-quality",
                       "95", picture});
    const std::vector<uint8_t> pictureBytes = kvtest::ReadFileBytes(picture);
    ASSERT_GT(pictureBytes.size(), 0x10000u);
    // The other file: a few bytes, a 160 x 120 JPEG, then data up to 80 KiB.
    kvtest::RunOrFail(
        {"convert", "-size", "160x120", "gradient:red-blue", "-quality", "95", dir.File("small.jpg")});
    std::vector<uint8_t> other = kvtest::MakePatternFile(dir.File("head"), 16, 21);
    const std::vector<uint8_t> small = kvtest::ReadFileBytes(dir.File("small.jpg"));
    ASSERT_GT(small.size(), 2000u);
    other.insert(other.end(), small.begin(), small.end());
    const std::vector<uint8_t> tail = kvtest::MakePatternFile(dir.File("tail"), 80 * 1024 - other.size(), 22);
    other.insert(other.end(), tail.begin(), tail.end());
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("other.zip"), other));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, picture, "/DCIM/big.jpg"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("other.zip"), "/DOCS/other.zip"));
    QVUIScan& scan = SharedUIScan();
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    scan.SetState(kOperationRunning);
    ASSERT_EQ(scan.DoScan(volume.get(), nullptr), 0u);
    ASSERT_NE(FileByName("big.jpg"), nullptr);
    ASSERT_NE(FileByName("other.zip"), nullptr);

    const QImage expected = QVUIController::DecodePicture(QByteArray(
        reinterpret_cast<const char*>(pictureBytes.data()), static_cast<qsizetype>(pictureBytes.size())));
    ASSERT_EQ(expected.size(), QSize(480, 360));
    const uint64_t trees = QVUIController::ResultTreeGeneration();
    const qint64 ref = static_cast<qint64>(reinterpret_cast<intptr_t>(FileByName("big.jpg")));
    ThumbnailLoop loader(ref, trees, expected);

    IFileNode* otherNode = FileByName("other.zip");
    IDataRecovery* recovery = SharedUIScan().GetNodeDataRecovery(otherNode);
    ASSERT_NE(recovery, nullptr);
    const std::string out = dir.File("copies");
    // Copies go on until the loader made a few hundred thumbnails.
    for (int round = 0; round < 200000 && loader.made.load() + loader.wrong.load() < 300; ++round) {
        CRecoveryTarget target(out);
        ASSERT_TRUE(target.CreateFile("other.zip"));
        ASSERT_EQ(recovery->RecoverNodeTo(otherNode, &target, nullptr, 0), 0u);
        target.RemoveFile();
    }
    loader.Stop();
    EXPECT_GT(loader.made.load(), 0);
    EXPECT_EQ(loader.wrong.load(), 0) << "of " << loader.made.load() + loader.wrong.load() << " thumbnails";
}

// A loader holds file references while a new scan frees the trees they point into: its reads stop
// with the old trees, and a reference of the old trees gives nothing afterwards. Under
// ThreadSanitizer (scripts/tsan-bridge) a read of a freed node is a race report.
TEST_F(ControllerImageTest, ThumbnailsAcrossANewScan)
{
    // A raw-named picture is decoded from a temporary copy; the folders above the copy keep their
    // dates (a folder two levels down would give them its parents' dates).
    kvtest::RunOrFail({"cp", dir.File("sky.jpg"), dir.File("raw.dng")});
    ASSERT_TRUE(kvtest::Run({"mcopy", "-i", image, dir.File("raw.dng"), "::/DOCS/OLD/raw.dng"}).status == 0);
    const std::string temp = dir.File("tmp");
    kvtest::RunOrFail({"mkdir", temp});
    kvtest::RunOrFail({"touch", "-d", "2001-01-01 00:00:00 UTC", temp});
    setenv("TMPDIR", temp.c_str(), 1);

    const auto ref = [](IFileNode* node) { return static_cast<qint64>(reinterpret_cast<intptr_t>(node)); };
    const uint64_t trees = QVUIController::ResultTreeGeneration();
    const qint64 sky = ref(FileByName("sky.jpg"));
    ASSERT_EQ(QVUIController::ThumbnailForFileRef(sky, trees).size(), QSize(120, 80));
    std::atomic<bool> scanned{false};
    std::atomic<int> made{0};
    std::thread loader([&] {
        while (!scanned.load()) {
            if (!QVUIController::ThumbnailForFileRef(sky, trees).isNull()) ++made;
        }
    });
    // The loader is at work before the new scan starts.
    for (int i = 0; i < 2000 && made.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QVUIScan& scan = SharedUIScan();
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    scan.SetState(kOperationRunning);
    const ResultCode rescan = scan.DoScan(volume.get(), nullptr);
    scanned = true;
    loader.join();
    ASSERT_EQ(rescan, 0u);
    EXPECT_GT(made.load(), 0);
    EXPECT_NE(QVUIController::ResultTreeGeneration(), trees);
    EXPECT_TRUE(QVUIController::ThumbnailForFileRef(sky, trees).isNull());

    const uint64_t now = QVUIController::ResultTreeGeneration();
    EXPECT_EQ(QVUIController::ThumbnailForFileRef(ref(FileByName("sky.jpg")), now).size(), QSize(120, 80));
    EXPECT_EQ(QVUIController::ThumbnailForFileRef(ref(FileByName("raw.dng")), now).size(), QSize(120, 80));
    struct stat info {};
    ASSERT_EQ(stat(temp.c_str(), &info), 0);
    EXPECT_EQ(info.st_atim.tv_sec, 978307200);                            // 2001-01-01: untouched
    EXPECT_EQ(kvtest::Run({"find", temp, "-mindepth", "1"}).output, "");  // the copy is gone
    unsetenv("TMPDIR");
}

}  // namespace
