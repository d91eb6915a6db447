#pragma once
// Reads FAT directories cluster chain by cluster chain and turns every entry,
// live or deleted, into a CFATFileNode for the tree builder. On FAT32 it also
// repairs the first cluster of deleted entries before it makes their nodes:
// a deleted file whose first cluster is at most 0xFFFF is taken to have lost
// the high half of that number, and deleted folders are kept from claiming a
// cluster another entry already claimed. The repaired cluster is written only
// into the scanner's copy of the directory, never to the device.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fat/CFATProbeCache.h"
#include "raw/CRawAnalyserRegistry.h"

class CFATDirEntry;
class CFATFileNode;
class CFATFileProperties;
class CFATPartitionSearch;
class IFileNode;

// ParseDirectoryEntries' answer for a buffer that is not a directory.
constexpr uint32_t kFATNotADirectory = 0xFFFFFFFF;

using FATDirectoryList = std::deque<CFATFileNode*>;

// Where the walk of a directory's chain stopped between two of its segments, to be taken up again
// (CFATDirectoryScanner::ContinueDirectory): the folder, the first cluster of the segment to read next,
// and what the parse carries across the gap.
struct FATDirectoryContinuation {
    bool stopped = false;  // set by a walk that stopped
    CFATFileNode* node = nullptr;
    uint32_t firstCluster = 0;
    uint32_t next = 0;
    bool isRoot = false;
    bool afterGap = false;         // the cluster before could not be read
    std::vector<uint8_t> carried;  // an unfinished run of long-name pieces at the end of the segment before
    uint64_t globalHint = 0;       // the start-cluster repair's hint where the walk stopped
    size_t hintSlot = SIZE_MAX;    // where the postponed start checks keep their hint of that place
};

class CFATDirectoryScanner {
public:
    // How a candidate start cluster is checked: by reading its sector (quick), or
    // in the complete search's map of carved file starts (complete).
    enum class ProbeMode { Quick, Complete };

    // The scanner works on the search's layout, table, device and shared maps.
    CFATDirectoryScanner(CFATPartitionSearch* search, ProbeMode mode);
    ~CFATDirectoryScanner();
    CFATDirectoryScanner(const CFATDirectoryScanner&) = delete;
    CFATDirectoryScanner& operator=(const CFATDirectoryScanner&) = delete;

    // Scans the root directory; false without a root, when the root cannot be
    // read or is not a directory. With pause, as ScanDirectory.
    bool ScanRoot(FATDirectoryList* list, bool hasRoot, FATDirectoryContinuation* pause = nullptr);
    // Scans the directory whose chain starts at firstCluster (node may be null).
    // False when its first cluster does not hold "." and ".." (a sub-directory)
    // or holds them (the root), or when its clusters were read before. With pause,
    // the walk stops before each segment after its first and says where in *pause
    // (stopped), so that a caller reads the segments of every directory in the order
    // they lie on the disk: a directory that grew across the disk does not hold up
    // the others before a place that stops answering.
    bool ScanDirectory(CFATFileNode* node, uint32_t firstCluster, FATDirectoryList* list, bool isRoot,
                       FATDirectoryContinuation* pause = nullptr);
    // Takes up a walk where it stopped (at is used up); with pause (not at), stops again so.
    bool ContinueDirectory(FATDirectoryContinuation& at, FATDirectoryList* list,
                           FATDirectoryContinuation* pause);
    // Reads one cluster of the directory of node (null: the root) that was read but for it, and
    // parses its entries as after a cluster that could not be read. False when it cannot be read
    // (held again or noted unreadable, as ScanDirectory does).
    bool ScanDirectoryCluster(CFATFileNode* node, uint32_t cluster, FATDirectoryList* list);
    // Parses whole entries of buffer under parent (null for the root): the
    // length when everything was consumed, the offset of an unfinished run of
    // long-name pieces at the end, or kFATNotADirectory. Every directory node
    // made is appended to list. With stopAtInvalid the first invalid entry ends
    // the parse (the result is then length).
    uint32_t ParseDirectoryEntries(uint8_t* buffer, uint32_t length, IFileNode* parent,
                                   FATDirectoryList* list, bool stopAtInvalid);

    // With on (a FAT32 quick scan), the deleted files' start checks wait for the folder walk: a
    // parse makes at once the nodes of every entry but the deleted files whose first cluster is
    // checked on the disk, and keeps a copy of the bytes; RunPostponedStartChecks makes those from it
    // later, in the order they were read and with the same hints and ids, so that the nodes are the
    // same as when each parse made all of its own. A check read of a place that stops answering then
    // holds up no folder read: on a disk that answers no read at all once one hangs, the first read
    // past that place would otherwise often be a check made while a folder is parsed, and every
    // folder read after it would hang.
    void PostponeStartChecks(bool on);
    // Makes the nodes of the entries postponed so far (files; their start checks are read now).
    void RunPostponedStartChecks();
    // Bytes of folder entries kept for RunPostponedStartChecks.
    size_t GetPostponedBytes() const { return m_postponedBytes; }

    // (c - 2) x sectors per cluster + first data sector; 0 for c < 2.
    uint64_t ClusterToSector(uint64_t cluster) const;

    // The FAT32 start-cluster repair of one short entry (nothing but the nodeId
    // on FAT16): on return the properties' nodeId is the chosen first cluster
    // and the entry may name a new first cluster. hint is the running hint of
    // the directory buffer (in and out); parentCluster is 0 for the root and for
    // rebuilt folders. A deleted file moves to a higher band unmarked only where
    // a start of the type its extension names is recognised, with the clusters
    // it needs free and named by no other entry (and no second band as good);
    // else it keeps its stored first cluster when that is free, marked when
    // another band holds a file start that may be the file's or the stored
    // cluster one of another type. A new first cluster is never one whose file
    // would run past the volume's clusters. *guessed tells whether the first
    // cluster was chosen with nothing on the disk to confirm it.
    void ReviseFAT32StartCluster(CFATDirEntry& entry, uint64_t* hint, uint64_t parentCluster,
                                 CFATFileProperties* properties, bool rebuiltParent, bool* guessed);
    // Checks x, x + 0x10000, ... (count - 1 candidates; none when count < 2):
    // true with the first that passes, else false with *cluster = x.
    bool ProbeHighWords(uint64_t x, uint32_t count, bool directoryMode, uint64_t* cluster);
    // The cluster's first sector starts with "." and ".." entries.
    bool IsDirectoryStart(uint64_t cluster);
    // The cluster's first sector looks like the start of a file (quick mode), or
    // the carver found a file of the current extension's type there (complete).
    bool IsPlausibleFileStart(uint64_t cluster);
    // How well a place fits a deleted file as its start: Proven when a file of the type its extension
    // names starts there (recognised in its first sector, or found by the carver) and the clusters the
    // file needs from there are free; Foreign when a file of another type starts there while the
    // extension names a type recognised by its own header; Signed when some file start is recognised
    // there that neither proves nor rules out the file; Plain when none is.
    enum class StartFit { Plain, Foreign, Signed, Proven };
    StartFit WeighFileStart(uint64_t cluster, const std::string& extension, uint64_t clusters);
    // Settles a deleted entry on cluster x unless another name claimed it first;
    // then a later band is tried. Returns the settled cluster (x when nothing
    // changes); *found tells whether the settled cluster was confirmed.
    uint64_t ClaimStartCluster(uint64_t x, CFATDirEntry& entry, CFATFileProperties* properties,
                               bool directoryMode, bool* found);

    // Whether UIConfig.ini switched the revise mode on (FAT32 scanners only;
    // nothing depends on it).
    bool IsReviseEnabled() const { return m_revise; }
    // Test access: the global hint (the last place a file's position was known).
    uint64_t GetGlobalHint() const { return m_globalHint; }
    void SetGlobalHint(uint64_t hint) { m_globalHint = hint; }
    void SetCurrentExtension(const std::string& extension) { m_extension = extension; }

private:
    // The walk of ScanDirectory and ContinueDirectory, from at.next on.
    bool WalkChain(FATDirectoryContinuation& at, FATDirectoryList* list, FATDirectoryContinuation* pause);
    // Reads the candidate cluster's first sector into the probe buffer.
    bool ReadProbeSector(uint64_t cluster);
    // A carver analyser recognises the sector as a file's start; *typeId (when given) is the type it
    // names, 0 when it names none.
    bool MatchesAnalyser(const uint8_t* sector, uint32_t* typeId = nullptr);
    // Notes the first clusters that the deleted file entries of buffer name in full (their high word
    // kept): another deleted file whose entry lost its high word does not start there.
    void NoteKnownFileStarts(uint8_t* buffer, uint32_t length);

    // The directory buffer being parsed: its deleted entries' candidate sectors are
    // read together on the first probe (quick mode).
    struct ProbeContext {
        const uint8_t* buffer = nullptr;
        size_t length = 0;
        bool allDeleted = false;
    };

    // Which entries a parse makes nodes of: all; all but the deleted files whose first cluster is
    // checked on the disk (Unchecked: the folders are among them); or those alone (Checked: what the
    // others did to the repair's hints comes from the first pass's record).
    enum class Pass { Whole, Unchecked, Checked };
    // What an entry left of the repair's hints when its node was made.
    struct EntryHints {
        uint64_t hint = 0;
        bool setsGlobalHint = false;
        uint64_t globalHint = 0;
    };
    struct PassRecord {
        std::map<uint32_t, EntryHints> hints;     // by the offset of the entry
        std::map<uint32_t, uint64_t> counterIds;  // ids kept for the empty files of the second pass
    };
    // One step of the walk that the postponed parses replay: a parse, or the walk's keeping and
    // taking up of the global hint where a folder's walk stopped (see ContinueDirectory).
    struct PostponedStep {
        enum class Kind { Parse, SaveHint, LoadHint, PushHint, PopHint } kind = Kind::Parse;
        size_t slot = 0;
        std::vector<uint8_t> bytes;
        IFileNode* parent = nullptr;
        bool stopAtInvalid = false;
        PassRecord record;
    };
    void NoteHintStep(PostponedStep::Kind kind, size_t slot);
    uint32_t ParseEntries(uint8_t* buffer, uint32_t length, IFileNode* parent, FATDirectoryList* list,
                          bool stopAtInvalid);

    CFATPartitionSearch* m_search;
    ProbeMode m_mode;
    bool m_postpone = false;
    Pass m_pass = Pass::Whole;
    PassRecord* m_passRecord = nullptr;
    uint64_t m_globalHintWrites = 0;
    std::vector<uint8_t> m_passProbeBytes;  // the parsed bytes, the other pass's entries blanked
    std::vector<PostponedStep> m_postponed;
    size_t m_postponedBytes = 0;
    size_t m_hintSlots = 0;
    // The global hint as the postponed parses carry it, with the places kept by slot.
    uint64_t m_filesGlobalHint = 0;
    std::vector<uint64_t> m_filesHintSlots;
    std::vector<uint64_t> m_filesHintStack;
    uint32_t m_sectorSize;
    bool m_revise = false;
    uint64_t m_globalHint = 0;
    std::string m_extension;
    std::vector<uint8_t> m_probe;
    ProbeContext m_probeContext;
    CFATProbeCache m_probeCache;
    std::vector<uint8_t> m_buffer;
    bool m_analysersCopied = false;
    RawMagic4Map m_magic4;
    RawMagic2Map m_magic2;
    RawKeylessList m_keyless;
    std::map<uint64_t, std::string> m_directoryClaims;
    std::map<uint64_t, std::string> m_fileClaims;
    std::set<uint64_t> m_knownFileStarts;
    // Chain steps left for every run list of this walk (see FATChainToDataRuns::SetStepBudget).
    uint64_t m_chainStepBudget = 0;
    bool m_chainStepBudgetSet = false;
};
