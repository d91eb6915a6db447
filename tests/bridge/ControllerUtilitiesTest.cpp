// The application utilities of the pages' entry: the settings file's first-run keys, the network
// probe without an address, the outside library loaded only from a safe folder, the usage-report
// hooks, and the proposed scan-result name of a device whose name holds path characters.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>

#include "controller/QVUIController.h"
#include "devices/DeviceRecords.h"
#include "ops/QVPublicUtilities.h"
#include "ops/QVUIScan.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* kShipped = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>FristTime</key><string>YES</string>
<key>upDataTimeStr</key><string>2024-04-03</string>
</dict></plist>)";

TEST(ControllerUtilitiesTest, FirstRunKeysAndNoProbeWithoutAddress)
{
    kvtest::TempDir dir;
    const std::string shipped = dir.File("LocalVersionMessage.plist");
    const std::string own = dir.File("own.plist");
    ASSERT_TRUE(kvtest::WriteFileText(shipped, kShipped));
    QVPublicUtilities::SetSettingsPathsForTesting(shipped, own);
    EXPECT_EQ(QVPublicUtilities::isFirstTime(), std::optional<std::string>("YES"));
    EXPECT_EQ(QVPublicUtilities::getUpDataTimeStr(), std::optional<std::string>("2024-04-03"));
    QVPublicUtilities::writeFirstTime();
    EXPECT_EQ(QVPublicUtilities::isFirstTime(), std::optional<std::string>("NO"));
    EXPECT_EQ(kvtest::Sha256OfFile(shipped),
              kvtest::Sha256OfBytes(std::vector<uint8_t>(kShipped, kShipped + strlen(kShipped))));
    // No probe address in the settings: nothing is sent.
    EXPECT_EQ(QVPublicUtilities::isCanBeUseNetWork(), 0);
    QVPublicUtilities::SetSettingsPathsForTesting(dir.File("missing.plist"), dir.File("missing-own.plist"));
    EXPECT_EQ(QVPublicUtilities::isFirstTime(), std::nullopt);
    EXPECT_EQ(QVPublicUtilities::getUpDataTimeStr(), std::nullopt);
    QVPublicUtilities::SetSettingsPathsForTesting("", "");
    EXPECT_EQ(QVPublicUtilities::longlongDiskSize(1500), QVPublicUtilities::longlongConvertVolSpace(1500));
}

TEST(ControllerUtilitiesTest, OutsideLibraryOnlyFromASafeFolder)
{
    kvtest::TempDir dir;
    // Absent: nothing loads, and the next call tries again.
    QVUIController::SetSpyModuleFolderForTesting(dir.File("absent"));
    EXPECT_EQ(QVUIController::LoadSpyModule(), nullptr);
    QVUIController::SetUserParticipart(true);
    EXPECT_EQ(QVUIController::LoadSpyModule(), nullptr);
    // A relative folder is never handed to the loader's own search.
    QVUIController::SetSpyModuleFolderForTesting("relative/folder");
    EXPECT_EQ(QVUIController::LoadSpyModule(), nullptr);

    const std::string built = std::string(KV_BINARY_DIR) + "/tests/bridge/spy/libPalvane.so";
    const std::string folder = dir.File("app");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string library = folder + "/libPalvane.so";
    kvtest::RunOrFail({"cp", built, library});
    // Writable by others: refused.
    chmod(library.c_str(), 0666);
    QVUIController::SetSpyModuleFolderForTesting(folder);
    EXPECT_EQ(QVUIController::LoadSpyModule(), nullptr);
    chmod(library.c_str(), 0644);
    chmod(folder.c_str(), 0777);
    EXPECT_EQ(QVUIController::LoadSpyModule(), nullptr);
    chmod(folder.c_str(), 0755);
    if (geteuid() != 0) GTEST_SKIP() << "a root-owned library needs root";
    // Root's, writable by nobody else: loaded, and handed the flag and the folder as UCS-4.
    QVUIController::SetUserParticipart(true);
    void* handle = QVUIController::LoadSpyModule();
    ASSERT_NE(handle, nullptr);
    auto* flag = static_cast<int*>(dlsym(handle, "g_installFlag"));
    auto* first = static_cast<unsigned int*>(dlsym(handle, "g_installFirstChar"));
    ASSERT_TRUE(flag && first);
    EXPECT_EQ(*flag, 1);
    EXPECT_EQ(*first, static_cast<unsigned int>('/'));
    QVUIController::SetUserParticipart(false);
    EXPECT_EQ(*flag, 0);
    QVUIController::SetSpyModuleFolderForTesting("");
}

TEST(ControllerUtilitiesTest, HooksAndProposedNames)
{
    QVUIController::SpyIDInstall();
    QVUIController::SpyIDIncreateTable1(3);
    QVUIController::SpyIDIncreateTable2(3, -1);
    QVUIController::SpyIDStringTable1(1, QString());
    QVUIController::SpyIDWStringTable1(1, "x");
    QVUIController::SpyIDStringTable2(2, QString());
    QVUIController::SpyIDSaveToServerTable();
    QVUIController::SpyIDEnd();

    kvtest::MemoryDevice volume(std::vector<uint8_t>(4096));
    VolumeDeviceRecord* record = volume.AttachVolumeRecord(kFileSystemFAT32);
    CopyRecordText(record->displayName, "../a/b\x01");
    SharedUIScan().SetDevice(&volume);
    const QString name = QVUIController::GetSaveFileName();
    SharedUIScan().SetDevice(nullptr);
    EXPECT_FALSE(name.contains('/')) << name.toStdString();
    EXPECT_TRUE(
        QRegularExpression("^_a_b__\\d\\d-\\d\\d-\\d{4} at \\d\\d_\\d\\d_\\d\\d$").match(name).hasMatch())
        << name.toStdString();
    // Without a device: the untitled name.
    EXPECT_TRUE(QVUIController::GetSaveFileName().startsWith("Untitled_"));
}

}  // namespace
