#pragma once
// The recovery operation: copies every shown file of the last scan whose check state is 2 to the
// chosen folder, one file-system folder per tree, reporting to itself. A failed write pauses it, so
// the progress window can offer to go on (the same chunk is written again) or to stop. It also owns
// the data-recovery objects of a finished deep scan, which thumbnails and the scan-result writer
// borrow.
//
// A device that stops answering pauses it too (the engine's copy tells it, IDeviceSilenceSink): the
// window says so, and the user goes on (the device is tried again) or stops, keeping what was copied.
//
// Each file is selected and copied in one call (IDataRecovery::RecoverNodeTo), so a thumbnail request
// sharing the object can never slip another file in between. A carved file that a checked file of a
// file-system tree duplicates (CFoundTwice) is copied last, and only when that file's copy failed;
// otherwise it counts as taken and a trace line names both.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ResultCode.h"
#include "nodes/IDeviceSilenceSink.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVUIOperation.h"
#include "recovery/RecoveryDestination.h"

class IDataRecovery;
class IFileNode;
class IRecoveryController;
class QVUIScan;

class QVUIRecovery : public QVUIOperation, public IDeviceSilenceSink {
public:
    // Recovers what the scan found: its device, results and data-recovery objects.
    explicit QVUIRecovery(QVUIScan& scan) : m_scan(scan) {}
    ~QVUIRecovery() override;

    int UpdateProgress(const ProgressRecord* record) override;
    // A running recovery pauses: its device has not answered since since (seconds since the epoch).
    void NoteDeviceSilent(int64_t since, uint64_t bytes) override;
    // A resume after such a pause tries the device again, the stretches skipped past its failures too.
    void PauseOrResume() override;
    // While the recovery is paused because its device stopped answering: since when and how many
    // bytes the read that waits asks; false otherwise.
    bool GetDeviceSilence(int64_t* since, uint64_t* bytes);
    // How many times the recovery went on after such a pause.
    uint64_t SilentResumes();

    // Forgets the controller and the current node, rebuilds the map; clears totals unless running.
    void Prepare();
    // Prepare, only while no scan runs, no recovery runs and the map is empty, the last two seen under
    // the lock a starting recovery sets its state under: a page (a thumbnail) never frees the readers a
    // recovery copies through, nor makes readers from searchers a scan still feeds. False when it made
    // nothing.
    bool PrepareWhileIdle();
    // Under m_mutex, with the scan's controller and whether its result is a deep scan's, asked of the
    // scan before m_mutex is taken (see Prepare).
    void BuildDataRecoveryMap(IRecoveryController* controller, bool deep);
    void ReleaseDataRecoveries();
    // Copies the checked files; see the .cpp. The first failure of a file, 0 when every file came
    // whole (also when none was checked).
    ResultCode RecoverSelectedFiles();

    void SetOutputFolder(const char* folder);
    std::string GetOutputFolder();
    void SetTotalBytes(uint64_t bytes);
    void SetTotalFiles(uint64_t files);
    uint64_t GetRecoveredSize();
    uint64_t GetRecoveredFiles();
    // Files whose copy is incomplete (unreadable parts, a failed write, a stop) or that got no copy.
    uint64_t GetFailedFiles();
    // The last run's account: checked files taken as the copy of another found twice (not written
    // again); the paths of the copies that are incomplete or guessed (the first kListedIncomplete);
    // the deepest folder holding every file written.
    uint64_t GetFoundTwiceFiles();
    std::vector<std::string> GetIncompleteFiles();
    std::string GetWrittenFilesFolder();
    static constexpr size_t kListedIncomplete = 1000;
    IFileNode* GetCurrentNode();
    IDataRecovery* GetDataRecovery(uint32_t searcherType);
    bool IsDataRecoveryMapEmpty();
    void SetNameCounter(uint32_t searcherType, uint32_t n);
    uint32_t GetNameCounter(uint32_t searcherType);
    void ClearNameCounters();
    // Where the folder lies against the scanned device (for a whole disk: also on any of its listed
    // volumes); every place but another device refuses. No scanned device: any folder is allowed.
    DestinationCheck CheckDestination(const char* folder);
    // True when CheckDestination refuses the folder.
    bool IsRecoveryToSameDevice(const char* folder);

private:
    QVUIScan& m_scan;
    void ReleaseMap();
    // Narrows the folder holding every written file to include this file's (under m_mutex).
    void NoteWrittenFolder(const std::string& filePath);

    IRecoveryController* m_controller = nullptr;  // borrowed from the scan
    std::string m_outputFolder;
    uint64_t m_totalBytes = 0;
    uint64_t m_totalFiles = 0;
    uint64_t m_bytesDone = 0;
    uint64_t m_lastDone = 0;
    std::map<uint32_t, IDataRecovery*> m_recoveries;  // owned
    RecoveredNameCounters m_nameCounters;
    IFileNode* m_currentNode = nullptr;
    uint64_t m_filesDone = 0;
    uint64_t m_filesFailed = 0;
    uint64_t m_filesTwice = 0;
    std::vector<std::string> m_incompleteFiles;
    std::string m_writtenFolder;
    uint32_t m_deepMap = 0;
    // Set by NoteDeviceSilent, cleared by a resume and by the next run.
    bool m_silent = false;
    int64_t m_silentSince = 0;
    uint64_t m_silentBytes = 0;
    uint64_t m_silentResumes = 0;
};

QVUIRecovery& SharedUIRecovery();
