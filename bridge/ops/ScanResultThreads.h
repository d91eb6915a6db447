#pragma once
// The save and restore threads of scan-result files: the save writes the finished scan of the scan
// operation; the restore finds the saved device among the present ones and runs an ordinary scan that
// rebuilds the saved trees instead of reading the device. Both report to the sink they were started
// with (the save operation, or the scan operation for a restore) and end with one end record, which
// carries an error code (ScanResultError) when they failed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ops/ScanResultFile.h"

class IProgress;
class IStorageDevice;
class QVRestoreContext;

// Starts the thread, detached, with copies of the arguments: 0 started, -1 a missing argument, -2 the
// thread could not be made (the sink then gets an end record with kScanResultNoContainer).
int32_t StartSaveScanResult(const char* path, IProgress* progress);
int32_t StartRestoreScanResult(const char* path, IProgress* progress);
// The thread bodies (run on the caller's thread when called directly).
void Static_SaveScanResult(const std::string& path, IProgress* progress);
void Static_RestoreScanResult(const std::string& path, IProgress* progress);

// The present devices as the device lists describe them, in list order (disks, each followed by its
// volumes). By default the engine's device lists; tests install their own.
using SavedDeviceCatalog = std::function<std::vector<SavedDeviceCandidate>()>;
void SetSavedDeviceCatalog(SavedDeviceCatalog catalog);
std::vector<SavedDeviceCandidate> ListPresentDevices();
// The catalog's description of a device; without an entry, its own records with indices -1.
SavedDeviceDescription DescribeDevice(IStorageDevice* device);
// What keeps the device lists from being rebuilt while it is held, after any rebuild under way has
// ended (the controller's, which rebuilds them on another thread on every media event). Null: none.
using DeviceListGate = std::function<std::shared_ptr<void>()>;
void SetDeviceListGate(DeviceListGate gate);
// The present device a saved description names, or null. With a saved identity, a device of the
// saved size that holds the saved volume is preferred to one that only sits at the saved place; one
// holding a saved volume is only ever a volume, one holding a saved disk a disk (a stick without a
// table starts with the boot sector of its one volume, so its whole disk reads as that volume).
// hold, when given, gets what keeps a device of the engine's lists alive while it is held (a rebuild
// of the lists meanwhile frees none); empty for other catalogs. volumes, when given, gets the listed
// volumes of the device found, each held, read from the same lists as the device.
IStorageDevice* FindSavedDevice(const SavedDeviceDescription& saved,
                                const std::vector<uint8_t>& identity = {},
                                std::shared_ptr<IStorageDevice>* hold = nullptr,
                                std::vector<std::shared_ptr<IStorageDevice>>* volumes = nullptr);
// The device description of the file the last restore opened (empty when it could not be read).
SavedDeviceDescription LastRestoredDevice();
// A restore thread runs: from its start until its end record was sent (the scan it runs goes idle
// earlier, before the restore's outcome is known).
bool IsRestoreRunning();
// How a restore through context ended: its error, or kScanResultOtherVolume when the file holds trees
// and none of them belonged to the device, or when the saved trees were never opened by a scan that was
// not stopped (the device found held no volume the restore could read).
ScanResultError RestoreOutcome(const QVRestoreContext& context, bool stopped = false);

// The documents folder of the account whose home is home and whose id is owner: the folder its
// ~/.config/user-dirs.dirs names as XDG_DOCUMENTS_DIR, else home/Documents, else home itself; each
// only when it is a folder that account owns. "" when none is. Nothing is made.
std::string DocumentsFolderOf(const std::string& home, uid_t owner);
// The folder a scan is saved to unless the user picks another: the documents folder of the user the
// application runs for (GetInvokingUser when running as root: PKEXEC_UID, SUDO_UID or SUDO_USER), so saved
// scans are the user's and outlive the package; as root without such a user, GetSavedScanFolder. "" when
// there is none.
std::string DefaultSaveFolder();
// The folder the Save and Open panels start in: DefaultSaveFolder for the user the application runs
// for; run as root with no such user, the folder last used in a panel (NotePanelFolderUsed), else
// root's home. "" when there is none.
std::string PanelStartFolder();
// A file or folder chosen in a Save or Open panel: its folder is where the next panel starts, when the
// application runs as root for no other user (the folders of a named user stay as they are).
void NotePanelFolderUsed(const std::string& path);
// Where a scan is saved when the user picks no place: DefaultSaveFolder, a file named from the
// device's name (cleaned as a recovered name) and the local time, "<name>_MM-DD-YYYY at HH_MM_SS.rsf".
// "" without a folder.
std::string DefaultScanResultPath(const std::string& deviceName);

// The restore thread waits this long before it starts (one second unless set).
void SetRestoreStartDelay(std::chrono::milliseconds delay);
