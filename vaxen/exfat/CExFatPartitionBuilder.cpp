/*
 * Turns the evidence met on a device into exFAT volume hypotheses, each keyed by the sector H
 * where its cluster heap starts and its sectors per cluster P. Folder runs queue up in device
 * order and are processed some sectors late, so that the runs around each one are known: a root
 * folder proposes volumes by itself, another run is matched to a held candidate or paired with a
 * neighbour. BuildPartitions drains the queue, lets the strongest candidates claim their runs
 * first and hands over those no better one covers. BuildTree comes after that, and the flags and
 * sets stored in the runs are shared by all these steps, so the runs must stay alive until the
 * trees are built.
 */
#include "exfat/CExFatPartitionBuilder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "exfat/CExFatBootSector.h"
#include "exfat/CExFatFileNode.h"

namespace {

// The run after r in the chain that starts at head; null past its end. A run is linked after at
// most one other, so a chain that comes back to a run comes back to its head: walking from the
// head until the head comes again visits each run once.
ExFatDirectoryRun* NextInChain(const ExFatDirectoryRun* head, const ExFatDirectoryRun* r)
{
    return r->next == head ? nullptr : r->next;
}

// Folds one more value into the key. The result depends on the order of the calls, so two runs
// compare equal only when their fields are mixed in the same sequence.
void Mix(uint64_t& key, uint64_t v)
{
    key = (key ^ v) * 0x9E3779B97F4A7C15ull;
    // The multiplication carries changes upwards only; this shift brings the high bits back down
    // so that the next value meets them.
    key ^= key >> 29;
}

// What a run's entries say, as one number: runs with the same system entries and the same entry
// sets, wherever they lie, give the same number.
uint64_t RunEntriesKey(const ExFatDirectoryRun& r)
{
    uint64_t key = 0;
    for (uint64_t v :
         {uint64_t{r.sectorCount}, uint64_t{r.flags}, uint64_t{r.clusterLimit}, uint64_t{r.bitmapClusters},
          uint64_t{r.bitmapFirstCluster}, r.bitmapLength, uint64_t{r.upcaseCluster}, r.upcaseLength,
          uint64_t{r.lowest}, uint64_t{r.highest}, r.smallest, r.largest})
        Mix(key, v);
    for (const std::vector<ExFatSetEntry>* sets : {&r.inUse, &r.deleted}) {
        // The count goes in before the sets, so a set moved from the in-use list to the deleted
        // one changes the key. A set's position is left out, which keeps the key the same wherever
        // the run lies.
        Mix(key, sets->size());
        for (const ExFatSetEntry& e : *sets) {
            Mix(key, e.firstCluster);
            Mix(key, e.dataLength);
            // Small fields share one word, each at its own bit offset: contiguous at 0, inUse at
            // 8, attributes from 16, then 32, 40 and 48.
            Mix(key, uint64_t{e.contiguous} | uint64_t{e.inUse} << 8 | uint64_t{e.attributes} << 16 |
                         uint64_t{e.checksumFailed} << 32 | uint64_t{e.lengthPastDevice} << 40 |
                         uint64_t{e.nameLength} << 48);
            Mix(key, uint64_t{e.createTime} << 32 | e.modifyTime);
            Mix(key, e.accessTime);
            Mix(key, e.name.size());
            for (size_t at = 0; at < e.name.size(); at += 8) {
                // The word starts at zero because the last piece may be short: a 10-byte name
                // gives one full word and one with 2 bytes. The size mixed in above tells padding
                // from real zero bytes.
                uint64_t word = 0;
                std::memcpy(&word, e.name.data() + at, std::min<size_t>(8, e.name.size() - at));
                Mix(key, word);
            }
        }
    }
    return key;
}

// The same for a root folder with the runs it goes on in elsewhere.
uint64_t RootFolderKey(ExFatDirectoryRun* root)
{
    // A root run that is itself linked after another one gets a different key, since the walk
    // below only goes forward and would not see what precedes it.
    uint64_t key = root->previous ? 1 : 0;
    for (ExFatDirectoryRun* r = root; r; r = NextInChain(root, r)) Mix(key, r->entriesKey);
    return key;
}

// Strongest first. Flags are compared as a number, so one higher flag outweighs any mix of lower
// ones, and the count of attached runs decides only between equal flags.
bool EvidenceOrder(const ExFatVolumeCandidate* a, const ExFatVolumeCandidate* b)
{
    if (a->flags != b->flags) return a->flags > b->flags;
    return a->attached.size() > b->attached.size();
}

// A candidate only an unchecked boot sector proposed (the FATs where it puts them may have been met).
bool OnlyUncheckedBoot(const ExFatVolumeCandidate& c)
{
    // The two FAT bits are masked out before the comparison, so any other evidence, such as a root
    // folder, makes this false.
    return (c.flags & ~uint32_t{kExFatFirstFatFound | kExFatSecondFatFound}) == kExFatUncheckedBoot;
}

// Cluster of a run's first sector under (H, P); -1 when it lies before H or off a cluster start.
int64_t OwnCluster(const ExFatDirectoryRun& run, int64_t h, uint32_t p)
{
    if (run.firstSector < h || p == 0) return -1;
    // Cluster numbers start at 2. With h = 1000 and p = 8, a run at sector 1024 is in cluster 24 /
    // 8 + 2 = 5; the division rounds down, so sector 1027 gives 5 too.
    return (run.firstSector - h) / p + 2;
}

}  // namespace

bool ExFatVolumeCandidate::Contains(const ExFatDirectoryRun& run) const
{
    // Runs in the first two clusters of the heap do not count as inside. With H = 1000, P = 8 and
    // a length of 800, a run must start at 1016 or later and end by 1800.
    const int64_t start = H() + 2 * static_cast<int64_t>(P());
    const int64_t end = H() + static_cast<int64_t>(geometry.volumeLength);
    return run.firstSector >= start && run.firstSector + static_cast<int64_t>(run.sectorCount) <= end;
}

void CExFatPartitionBuilder::Init(uint32_t sectorSize, uint64_t deviceSectors)
{
    // Clears what an earlier device left before the new sizes are set; the sizes themselves are
    // not touched by Reset.
    Reset();
    m_sectorSize = sectorSize;
    m_deviceSectors = deviceSectors;
}

void CExFatPartitionBuilder::Reset()
{
    // Candidates and the two lists hold plain pointers to runs and candidates, so everything is
    // cleared together and no pointer outlives its target.
    m_runs.clear();
    m_runStarts.clear();
    m_nextRun = 0;
    m_lastRunEnd = 0;
    m_list.clear();
    m_unsorted = false;
    m_kept.clear();
    m_candidates.clear();
    m_tried.clear();
    m_upcaseStarts.clear();
    m_rootFolders.clear();
    m_heldEntries = 0;
    // Negative means nothing was cut, so AddDirectoryRun accepts runs again.
    m_cutSector = -1;
}

// The map owns the candidate, so the pointer returned is good until Remove or SelectPartitions
// takes it out.
ExFatVolumeCandidate* CExFatPartitionBuilder::FindCandidate(int64_t h, uint32_t p)
{
    auto found = m_candidates.find({h, p});
    return found == m_candidates.end() ? nullptr : found->second.get();
}

void CExFatPartitionBuilder::SortCandidates()
{
    // Sorted when the order is next read, so a burst of changes costs one sort.
    m_unsorted = true;
}

// Must run before any code that relies on the strongest candidate coming first. The stable sort
// keeps equal candidates in their earlier order, so results do not vary between runs.
void CExFatPartitionBuilder::EnsureSorted()
{
    if (!m_unsorted) return;
    std::stable_sort(m_list.begin(), m_list.end(), EvidenceOrder);
    m_unsorted = false;
}

void CExFatPartitionBuilder::Insert(std::unique_ptr<ExFatVolumeCandidate> candidate)
{
    const Key key{candidate->H(), candidate->P()};
    if (m_candidates.count(key)) return;  // one candidate per hypothesis; the newcomer is freed
    // The plain pointer is taken before the move below empties the unique_ptr.
    m_list.push_back(candidate.get());
    m_candidates.emplace(key, std::move(candidate));
    m_unsorted = true;
}

void CExFatPartitionBuilder::Remove(ExFatVolumeCandidate* candidate)
{
    Remove(std::vector<ExFatVolumeCandidate*>{candidate});
}

void CExFatPartitionBuilder::Remove(std::vector<ExFatVolumeCandidate*> candidates)
{
    if (candidates.empty()) return;
    std::sort(candidates.begin(), candidates.end());
    // Sorting serves the binary search in gone; duplicates must go because the loop below frees
    // each candidate and would read a second mention of it after that.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    auto gone = [&](ExFatVolumeCandidate* c) {
        return std::binary_search(candidates.begin(), candidates.end(), c);
    };
    // Out of every container before they are freed, so no list keeps a dangling pointer.
    m_list.erase(std::remove_if(m_list.begin(), m_list.end(), gone), m_list.end());
    m_kept.erase(std::remove_if(m_kept.begin(), m_kept.end(), gone), m_kept.end());
    for (ExFatVolumeCandidate* c : candidates) {
        const Key key{c->H(), c->P()};
        // The key is remembered as tried, so PairRuns does not propose the same place again. Boot
        // sectors and root folders do not look at m_tried and still can.
        m_tried.insert(key);
        m_candidates.erase(key);
    }
}

// Places a volume from one boot sector. A checked backup whose main copy is damaged fixes the
// volume start 12 sectors earlier; a checked sector that confirms a known main one only adds a
// flag; otherwise the sector is taken as a start of its own and, when checked, possibly also as a
// backup.
void CExFatPartitionBuilder::AddBootSector(int64_t s, const CExFatBootSector& b, bool checked,
                                           bool mainDamaged)
{
    const uint32_t p = b.GetSectorsPerCluster();
    if (checked && mainDamaged && s >= 12) {
        // What the damaged main boot sector proposed gives way to its backup's geometry.
        EnsureSorted();
        // Collected first and removed afterwards, since Remove edits the list being walked.
        std::vector<ExFatVolumeCandidate*> damaged;
        for (ExFatVolumeCandidate* c : m_list)
            if (OnlyUncheckedBoot(*c) && c->geometry.volumeStart == static_cast<uint64_t>(s - 12))
                damaged.push_back(c);
        Remove(std::move(damaged));
    }
    // Main at 2048, backup at 2060, heap offset 4096: 2060 + 4096 - 12 gives 6144, the heap the
    // main sector already proposed.
    if (checked && !mainDamaged)
        if (ExFatVolumeCandidate* main = FindCandidate(s + b.clusterHeapOffset - 12, p);
            main && !OnlyUncheckedBoot(*main)) {
            // s is the backup boot sector of the volume whose main one stands 12 sectors earlier.
            main->flags |= kExFatBackupBoot;
            // When the main sector was read it was also tried as a backup, which put a heap 12
            // sectors too low: 2036 + 4096 = 6132, the same as 2060 + 4096 - 24 here. That guess
            // is dropped if nothing else supports it.
            ExFatVolumeCandidate* guess = FindCandidate(s + b.clusterHeapOffset - 24, p);
            if (guess && guess->flags == kExFatBackupBoot) Remove(guess);
            SortCandidates();
            return;
        }
    // Fills a new candidate or rewrites the one already held at (h, p). An existing one is changed
    // in place, so the runs attached to it stay.
    auto make = [&](int64_t volumeStart, uint32_t flags) {
        const int64_t h = volumeStart + static_cast<int64_t>(b.clusterHeapOffset);
        // A candidate the folders proposed at the same place takes the boot sector's word.
        auto owned = std::make_unique<ExFatVolumeCandidate>();
        ExFatVolumeCandidate* existing = FindCandidate(h, p);
        ExFatVolumeCandidate* c = existing ? existing : owned.get();
        // What is held already rests on evidence at least as strong, so its geometry is kept.
        if (existing && existing->flags >= flags) return;
        ExFatVolumeGeometry& g = c->geometry;
        g.sectorSize = m_sectorSize;
        g.sectorsPerCluster = p;
        g.clusterSize = p * m_sectorSize;
        g.heapStart = static_cast<uint64_t>(volumeStart) + b.clusterHeapOffset;
        g.volumeStart = static_cast<uint64_t>(volumeStart);
        // The boot sector's length is judged against the sectors left on the device after the
        // volume start, or 0 when the start lies past the end.
        g.volumeLength = b.TrustedVolumeLength(
            m_deviceSectors > static_cast<uint64_t>(volumeStart) ? m_deviceSectors - volumeStart : 0);
        g.rootCluster = b.rootCluster;
        // How many 4-byte entries the FAT can hold: 128 sectors of 512 bytes give 16384. The
        // larger of this and the stated cluster count is used, capped below.
        const uint64_t capacity = uint64_t{b.fatLength} * b.GetBytesPerSector() / 4;
        g.clusterCount = static_cast<uint32_t>(
            std::min<uint64_t>(std::max<uint64_t>(b.clusterCount, capacity), kExFatMaxCluster - 1));
        // An unchecked heap stays unconfirmed until Consolidate finds the root folder where this
        // boot sector puts it; file nodes carry the doubt as guessed content.
        g.unconfirmed = !checked;
        // The unchecked bit survives only if this call passes it again, while bits from folders
        // and FATs are kept.
        c->flags = existing ? (existing->flags & ~kExFatUncheckedBoot) | flags : flags;
        c->fatLength = b.fatLength;
        c->fatOffset = b.fatOffset;
        c->numberOfFats = b.numberOfFats;
        if (!existing) Insert(std::move(owned));
    };
    if (!checked) {
        make(s, kExFatUncheckedBoot);
    } else if (mainDamaged && s >= 12) {
        make(s - 12, kExFatMainBoot | kExFatBackupBoot);
    } else {
        // A checked sector can be the main copy or the backup, so the volume is proposed at both
        // places. If the backup turns up 12 sectors later, the branch above clears the wrong one.
        make(s, kExFatMainBoot);
        if (s >= 12) make(s - 12, kExFatBackupBoot);
    }
    SortCandidates();
}

// Credits a FAT to the strongest candidate that expects one at this sector and stops there, so one
// FAT never supports two candidates.
void CExFatPartitionBuilder::AddFatStart(int64_t s)
{
    EnsureSorted();
    for (ExFatVolumeCandidate* c : m_list) {
        // Candidates proposed by folders alone were given no FAT offset, so there is no place to
        // compare with.
        if (c->flags < kExFatBackupBoot && !(c->flags & kExFatUncheckedBoot)) continue;
        const int64_t first = static_cast<int64_t>(c->geometry.volumeStart + c->fatOffset);
        if (s == first) {
            c->flags |= kExFatFirstFatFound;
            return;
        }
        // The second FAT follows the first directly: volume start 2048, offset 128 and length 64
        // put them at 2176 and 2240.
        if (c->numberOfFats == 2 && s == first + static_cast<int64_t>(c->fatLength)) {
            c->flags |= kExFatSecondFatFound;
            return;
        }
    }
}

void CExFatPartitionBuilder::AddUpcaseStart(int64_t s)
{
    // The cap bounds the work of AddRootCandidatesFromUpcase, which goes through this list for
    // every root folder it handles; later starts are ignored.
    if (m_upcaseStarts.size() < 4096) m_upcaseStarts.push_back(s);
}

ExFatDirectoryRun* CExFatPartitionBuilder::FindRunBySector(int64_t sector) const
{
    // Searched among the first sectors alone, which lie together, not through the runs.
    auto it = std::lower_bound(m_runStarts.begin(), m_runStarts.end(), sector);
    // m_runStarts[i] is the first sector of m_runs[i]. Both vectors must grow together and stay in
    // ascending order for this index to hold.
    return (it != m_runStarts.end() && *it == sector)
               ? m_runs[static_cast<size_t>(it - m_runStarts.begin())].get()
               : nullptr;
}

void CExFatPartitionBuilder::AddDirectoryRun(std::unique_ptr<ExFatDirectoryRun> run, int64_t previousKey,
                                             int64_t nextKey)
{
    if (!run || run->firstSector < 0) return;
    // Runs arrive in device order; one out of order cannot be found by sector and is dropped.
    if (!m_runs.empty() && run->firstSector <= m_runs.back()->firstSector) return;
    // Once the budget has cut one run, later ones are refused too, so the runs held cover the
    // device without gaps up to m_cutSector.
    if (m_cutSector >= 0) return;
    // A run costs one unit plus one for each set it holds, in use or deleted.
    const uint64_t entries = 1 + run->inUse.size() + run->deleted.size();
    if (m_heldEntries + entries > m_entryBudget) {
        m_cutSector = run->firstSector;
        return;
    }
    m_heldEntries += entries;
    ExFatDirectoryRun* r = run.get();
    // Taken before link narrows smallest and largest, so a copy that gets linked and one that does
    // not still share a key.
    r->entriesKey = RunEntriesKey(*r);  // while its sets are at hand
    m_lastRunEnd = r->firstSector + r->sectorCount;
    auto link = [](ExFatDirectoryRun* before, ExFatDirectoryRun* after) {
        // A run gets at most one successor and one predecessor. NextInChain depends on this to end
        // its walk when a chain closes on itself.
        if (before->next || after->previous) return;
        before->next = after;
        after->previous = before;
        // Both runs belong to one folder, so only cluster sizes both accept remain: 8 to 64 and 16
        // to 128 leave 16 to 64 for each. An empty range means no size fits.
        const uint64_t smallest = std::max(before->smallest, after->smallest);
        const uint64_t largest = std::min(before->largest, after->largest);
        before->smallest = after->smallest = smallest;
        before->largest = after->largest = largest;
    };
    if (previousKey >= 0)
        if (ExFatDirectoryRun* prev = FindRunBySector(previousKey)) link(prev, r);
    m_runs.push_back(std::move(run));
    m_runStarts.push_back(r->firstSector);
    // Looked up after the push, and only runs already held can be found. A continuation further on
    // in the device is tied when it arrives, through its own previousKey.
    if (nextKey >= 0)
        if (ExFatDirectoryRun* nxt = FindRunBySector(nextKey); nxt && nxt != r) link(r, nxt);
}

void CExFatPartitionBuilder::OnSectorDone(int64_t s)
{
    if (m_nextRun >= m_runs.size()) return;
    // At most one run is processed per sector, which spreads the work over the scan. A run waits
    // until enough others have queued behind it or the scan is well past the last one, so that
    // PairRuns has neighbours on both sides.
    if (m_runs.size() - m_nextRun > kBacklogRuns || s > m_lastRunEnd + kLagSectors) ProcessNextRun();
}

void CExFatPartitionBuilder::ProcessNextRun()
{
    if (m_nextRun >= m_runs.size()) return;
    const size_t i = m_nextRun++;
    ExFatDirectoryRun* r = m_runs[i].get();
    if (r->IsRoot()) {
        // The same root folder again close after its last copy (a pattern repeated over the disk)
        // puts the same hypotheses a few sectors further: past many such copies in a row, one
        // proposes no more of them. Copies far apart (images of one volume kept on the disk) each
        // propose theirs, and every root folder still counts where a candidate's heap puts its root.
        if (m_rootFolders.size() < kMaxRootFolderKeys) {
            SameRootFolders& same = m_rootFolders[RootFolderKey(r)];
            // Counts copies in a row: the first gives 1, one within the span of the last adds 1,
            // one further away starts again at 1.
            same.inRow = same.inRow > 0 && r->firstSector - same.lastSector <= kSameRootFolderSpan
                             ? same.inRow + 1
                             : 1;
            // Updated for copies that are skipped as well, so a long repeated pattern stays one
            // row however far it reaches.
            same.lastSector = r->firstSector;
            if (same.inRow > kMaxSameRootFolders) return;
        }
        // The up-case search comes first because its candidates are registered by the time the
        // layout search runs. When the layout reaches one of them with the same root cluster, it
        // confirms that one and drops its other guesses.
        AddRootCandidatesFromUpcase(r);
        AddRootCandidatesFromLayout(r);
        return;
    }
    // A matched run needs no pairing, and one without subfolders names no cluster that could be
    // tested against a neighbour.
    if (MatchExistingCandidates(r) || r->subFolders.empty()) return;
    // The window is 31 runs before this one and 128 after: for i = 100 it covers runs 69 to 228.
    const size_t from = i + 1 >= 32 ? i + 1 - 32 : 0;
    const size_t to = std::min(m_runs.size(), i + 129);
    for (size_t j = from; j < to; ++j) {
        ExFatDirectoryRun* q = m_runs[j].get();
        if (q == r || q->IsRoot() || q->subFolders.empty() || (q->flags & kExFatRunOrphanStart)) continue;
        PairRuns(r, q, 7);
    }
}

// Tests whether the files of a folder can lie side by side with clusters of this size, adding
// their ranges to claimed. The caller may pass the same map for several folders to test them
// against each other; the allowance of one doubted file is counted afresh for each call.
bool CExFatPartitionBuilder::CheckRunClusters(ExFatDirectoryRun* run, std::map<uint32_t, uint32_t>* claimed,
                                              uint64_t clusterBytes) const
{
    if (clusterBytes == 0) return false;
    // One file whose length disagrees with its neighbours (bit rot, a size written wrong with its
    // checksum) is doubted, not the folder: its claim gives way. A second one says the clusters
    // are of another size.
    uint32_t doubted = 0;
    for (ExFatDirectoryRun* r = run; r; r = NextInChain(run, r)) {
        for (const ExFatSetEntry& set : r->inUse) {
            // A set that fails its checksum may name any clusters: it proves nothing either way.
            if (set.firstCluster < 2 || set.firstCluster > kExFatMaxCluster || set.checksumFailed ||
                set.lengthPastDevice)
                continue;
            // A contiguous file claims its whole range: first cluster 10, 100000 bytes and
            // clusters of 32768 give 10 + 99999 / 32768 = 13. Any other file claims its first
            // cluster alone, as its length does not say where the rest lies.
            uint64_t last = set.firstCluster;
            if (set.contiguous && set.dataLength > clusterBytes)
                last = set.firstCluster + (set.dataLength - 1) / clusterBytes;
            if (last > kExFatMaxCluster) {
                if (++doubted > 1) return false;
                continue;
            }
            // Claims are kept as cluster ranges (first -> last), so a huge contiguous file costs one entry.
            auto after = claimed->upper_bound(set.firstCluster);
            // The ranges held never overlap, so only the one that starts last at or before this
            // cluster can contain it.
            if (after != claimed->begin() && std::prev(after)->second >= set.firstCluster) {
                if (++doubted > 1) return false;
                auto earlier = std::prev(after);
                // Two files at one cluster: this one is doubted. One that starts inside an earlier
                // file's range doubts that length: the earlier file keeps its first cluster only.
                if (earlier->first == set.firstCluster) continue;
                // With 10 to 20 held and a new file at 15, the old claim shrinks to 10 alone. The
                // new file goes on to the next test, where running over a later range would be the
                // second doubt and fail the folder.
                earlier->second = earlier->first;
            }
            if (after != claimed->end() && after->first <= last) {
                // Its own range runs over later files: its length is.
                if (++doubted > 1) return false;
                claimed->emplace(set.firstCluster, set.firstCluster);
                continue;
            }
            claimed->emplace(set.firstCluster, static_cast<uint32_t>(last));
        }
    }
    return true;
}

// Scores the hypothesis (h, p) by following subfolders from run a: each cluster number is turned
// into a sector and looked up among the runs. Returns 0 on any contradiction or a score below
// minimum; found is meaningful only when the result is above 0.
uint64_t CExFatPartitionBuilder::TryCandidateGeometry(ExFatDirectoryRun* a, int64_t h, uint32_t p,
                                                      std::vector<ExFatDirectoryRun*>* found,
                                                      uint64_t minimum)
{
    found->clear();
    const int64_t own = OwnCluster(*a, h, p);
    if (own < 2 || h < 0 || p == 0) return 0;
    // The starting folder's own cluster counts as seen, so a tree that leads back to it is
    // refused.
    std::set<uint32_t> seen{static_cast<uint32_t>(own)};
    found->push_back(a);
    // Breadth first: the folders of each level after those of the level above.
    std::vector<std::pair<ExFatDirectoryRun*, uint64_t>> queue{{a, 1}};
    uint64_t score = 0;
    for (size_t next = 0; next < queue.size(); ++next) {
        const auto [current, level] = queue[next];
        uint64_t counted = 0;
        for (ExFatDirectoryRun* r = current; r; r = NextInChain(current, r)) {
            for (uint32_t c : r->subFolders) {
                // A folder has one parent, so a cluster named twice means the numbers do not
                // describe a tree at this place.
                if (!seen.insert(c).second) return 0;
                if (c < 2) return 0;
                // With h = 1000 and p = 8, cluster 5 lies at 1000 + 3 * 8 = 1024.
                const uint64_t sector = static_cast<uint64_t>(h) + uint64_t{c - 2} * p;
                if (sector >= m_deviceSectors) return 0;
                ExFatDirectoryRun* run = FindRunBySector(static_cast<int64_t>(sector));
                // A missing run is no contradiction: the folder may be overwritten or empty. It
                // just adds nothing to the score.
                if (!run) continue;
                // A run already claimed, beginning in the middle of a set, not accepting this
                // cluster size or longer than one cluster cannot be the subfolder expected here,
                // and one such hit refuses the whole hypothesis.
                if ((run->flags & (kExFatRunClaimed | kExFatRunOrphanStart)) || !run->Admits(p) ||
                    run->sectorCount > p)
                    return 0;
                if (run->highest >= 2 &&
                    static_cast<uint64_t>(h) + uint64_t{run->highest - 2} * p > m_deviceSectors)
                    return 0;
                found->push_back(run);
                ++counted;
                if (!run->subFolders.empty()) queue.emplace_back(run, level + 1);
            }
        }
        // Hits deeper in the tree weigh more, as chance rarely repeats itself over levels. Three
        // subfolders found at level 1 and two below them give 3 * 1 + 2 * 2 = 7, just enough for
        // PairRuns.
        score += counted * level;
    }
    if (score < minimum) return 0;
    std::map<uint32_t, uint32_t> claimed;
    const uint64_t clusterBytes = uint64_t{p} * m_sectorSize;
    // One map serves all the folders found, so files of different folders may not share clusters
    // either.
    for (ExFatDirectoryRun* run : *found)
        if (!CheckRunClusters(run, &claimed, clusterBytes)) return 0;
    return score == 0 ? 0 : score;
}

// Adds a whole chain to a candidate. Without claim this is only provisional support; a claim marks
// the runs so that TryCandidateGeometry refuses them as subfolders from then on, and records the
// score SelectPartitions compares.
void CExFatPartitionBuilder::AttachRun(ExFatVolumeCandidate* candidate, ExFatDirectoryRun* run, bool claim,
                                       uint32_t score)
{
    for (ExFatDirectoryRun* r = run; r; r = NextInChain(run, r)) {
        candidate->attached.insert(r);
        if (claim) {
            r->flags |= kExFatRunClaimed;
            // A sector claimed before keeps its first score, since emplace does not overwrite.
            candidate->claimed.emplace(r->firstSector, score);
        }
    }
}

bool CExFatPartitionBuilder::MatchExistingCandidates(ExFatDirectoryRun* r)
{
    int looked = 0;
    EnsureSorted();
    const std::vector<ExFatVolumeCandidate*> list = m_list;
    for (ExFatVolumeCandidate* c : list) {
        if (!c->Contains(*r)) continue;
        // Only the 16 strongest candidates whose range holds the run are examined, which bounds
        // the cost per run.
        if (++looked > 16) break;
        const int64_t h = c->H();
        const uint32_t p = c->P();
        if (!r->Admits(p) || r->firstSector <= h || (r->firstSector - h) % p != 0) continue;
        if (c->attached.count(r)) return true;
        if (r->subFolders.empty()) continue;
        std::vector<ExFatDirectoryRun*> found;
        // A candidate resting on no more than folder pairing must be confirmed as strictly as a
        // new pair; one with stronger evidence needs a single subfolder in place.
        const uint64_t minimum = c->flags <= kExFatFolderPairing ? 7 : 1;
        if (TryCandidateGeometry(r, h, p, &found, minimum) > 0) {
            for (ExFatDirectoryRun* run : found) AttachRun(c, run, false);
            SortCandidates();
            return true;
        }
    }
    return false;
}

// Assumes b is a subfolder of a. Each subfolder cluster c of a and each cluster size then fix a
// heap: with b at 1064, c = 10 and p = 8, h is 1064 - 8 * 8 = 1000. Only the hypotheses sharing
// the best score are kept as new candidates.
void CExFatPartitionBuilder::PairRuns(ExFatDirectoryRun* a, ExFatDirectoryRun* b, uint64_t minimum)
{
    std::vector<std::unique_ptr<ExFatVolumeCandidate>> made;
    uint64_t best = 5;
    const int64_t distance =
        a->firstSector > b->firstSector ? a->firstSector - b->firstSector : b->firstSector - a->firstSector;
    for (uint64_t p = a->smallest; p >= 1 && p <= a->largest && p <= (kExFatMaxClusterBytes >> 9); p *= 2) {
        if (!b->Admits(p) || a->sectorCount > p) continue;
        // Two folders of one volume lie a whole number of clusters apart. A distance of 48 passes
        // for 16 but not 32, and once a size fails, its doubles fail too.
        if (distance % static_cast<int64_t>(p) != 0) break;
        for (ExFatDirectoryRun* r = a; r; r = NextInChain(a, r)) {
            bool stop = false;
            for (uint32_t c : r->subFolders) {
                if (c > b->highest || c < 2) continue;
                const int64_t h = b->firstSector - static_cast<int64_t>(c - 2) * static_cast<int64_t>(p);
                if (h < 0 || h + 3 * static_cast<int64_t>(p) > a->firstSector) {
                    stop = true;
                    break;
                }
                const Key key{h, static_cast<uint32_t>(p)};
                if (m_tried.count(key) || OwnCluster(*a, h, static_cast<uint32_t>(p)) > a->highest) continue;
                std::vector<ExFatDirectoryRun*> found;
                const uint64_t score = TryCandidateGeometry(a, h, static_cast<uint32_t>(p), &found, minimum);
                if (score < best || score == 0) {
                    // Refused places are remembered so later pairs skip them; past the limit they
                    // are simply tested again.
                    if (m_tried.size() < 65536) m_tried.insert(key);
                    continue;
                }
                if (score > best) {
                    // A better score discards the weaker new candidates of this pair; equal scores
                    // are kept side by side.
                    made.clear();
                    best = score;
                }
                ExFatVolumeCandidate* target = FindCandidate(h, static_cast<uint32_t>(p));
                if (target) {
                    target->flags |= kExFatFolderPairing;
                } else {
                    auto c2 = std::make_unique<ExFatVolumeCandidate>();
                    c2->geometry.sectorSize = m_sectorSize;
                    c2->geometry.sectorsPerCluster = static_cast<uint32_t>(p);
                    c2->geometry.clusterSize = static_cast<uint32_t>(p) * m_sectorSize;
                    c2->geometry.heapStart = static_cast<uint64_t>(h);
                    // A pair of folders says nothing about the volume's length, so the rest of the
                    // device is assumed.
                    c2->geometry.volumeLength = m_deviceSectors - static_cast<uint64_t>(h);
                    c2->flags = kExFatFolderPairing;
                    target = c2.get();
                    made.push_back(std::move(c2));
                }
                for (ExFatDirectoryRun* run : found) AttachRun(target, run, false);
            }
            if (stop) break;
        }
    }
    RegisterCandidates(&made, nullptr);
}

// Returns true only when a candidate already held agrees on heap, cluster size and root cluster.
// The pending list is then emptied, and callers stop searching; otherwise the hypothesis is added
// to the list or ignored.
bool CExFatPartitionBuilder::AddRootCandidate(int64_t h, uint32_t p, uint32_t clusters, uint32_t rootCluster,
                                              std::vector<std::unique_ptr<ExFatVolumeCandidate>>* list)
{
    if (ExFatVolumeCandidate* existing = FindCandidate(h, p)) {
        if (existing->geometry.rootCluster != rootCluster) {
            // An unchecked boot sector's root cluster may be the damaged field.
            if (!OnlyUncheckedBoot(*existing)) return false;
            existing->geometry.rootCluster = rootCluster;
        }
        existing->flags |= kExFatRootFolder;
        list->clear();
        return true;  // confirmed: the rest of the search is not needed
    }
    for (const auto& c : *list)
        if (c->H() == h && c->P() == p) return false;
    auto c = std::make_unique<ExFatVolumeCandidate>();
    ExFatVolumeGeometry& g = c->geometry;
    g.sectorSize = m_sectorSize;
    g.sectorsPerCluster = p;
    g.clusterSize = p * m_sectorSize;
    g.heapStart = static_cast<uint64_t>(h);
    g.clusterCount = clusters;
    const uint64_t rest =
        m_deviceSectors > static_cast<uint64_t>(h) ? m_deviceSectors - static_cast<uint64_t>(h) : 0;
    const uint64_t length = uint64_t{p} * clusters;
    // Without a cluster count from the bitmap the volume is taken to reach the end of the device.
    // With one, 1000 clusters of 8 sectors give 8000, cut to what the device still has.
    g.volumeLength = (clusters == 0 || rest < length) ? rest : length;
    g.rootCluster = rootCluster;
    c->flags = kExFatRootFolder;
    list->push_back(std::move(c));
    return false;
}

// Uses the distance between the root folder and each up-case table start met. The folder names the
// table's cluster, so every cluster size gives one heap start, and the folder's own cluster must
// fit that heap.
void CExFatPartitionBuilder::AddRootCandidatesFromUpcase(ExFatDirectoryRun* r)
{
    std::vector<std::unique_ptr<ExFatVolumeCandidate>> list;
    if (!m_upcaseStarts.empty() && r->upcaseLength >= 1 && r->upcaseCluster >= 2) {
        // Sectors the table takes, rounded up: 5836 bytes in sectors of 512 give 12. A folder
        // nearer to the table start than that cannot belong with it.
        const int64_t u = (static_cast<int64_t>(r->upcaseLength) + m_sectorSize - 1) / m_sectorSize;
        bool confirmed = false;
        for (int64_t x : m_upcaseStarts) {
            if (confirmed) break;
            const int64_t d = r->firstSector > x ? r->firstSector - x : x - r->firstSector;
            if (d < u || d == 0) continue;
            // The distance must be a multiple of the cluster size, and the lowest set bit is the
            // largest power of two that divides it: 48 allows up to 16. The zero distance was
            // skipped above.
            const uint64_t pmax =
                std::min<uint64_t>(uint64_t{1} << std::countr_zero(static_cast<uint64_t>(d)), r->largest);
            for (uint64_t p = r->smallest; p >= 1 && p <= pmax && !confirmed; p *= 2) {
                if (d % static_cast<int64_t>(p) != 0) break;
                const int64_t h = x - static_cast<int64_t>(r->upcaseCluster - 2) * static_cast<int64_t>(p);
                // The heap start only falls as the clusters grow, so larger sizes would be
                // negative as well.
                if (h < 0) break;
                const int64_t own = OwnCluster(*r, h, static_cast<uint32_t>(p));
                // The root folder must come before r->lowest, the same bound the layout search
                // uses.
                if (own >= 2 && own < r->lowest)
                    confirmed = AddRootCandidate(h, static_cast<uint32_t>(p), r->bitmapClusters,
                                                 static_cast<uint32_t>(own), &list);
            }
        }
    }
    RegisterCandidates(&list, r);
}

// Needs no up-case table: it tries each plausible cluster for the root folder itself. A folder at
// sector 1032 taken as cluster 6 with 8 sectors per cluster puts the heap at 1032 - 4 * 8 = 1000.
void CExFatPartitionBuilder::AddRootCandidatesFromLayout(ExFatDirectoryRun* r)
{
    std::vector<std::unique_ptr<ExFatVolumeCandidate>> list;
    if (r->lowest >= 2 && r->lowest <= kExFatMaxCluster) {
        bool confirmed = false;
        // The root folder normally follows the bitmap and up-case table; a window of clusters after
        // them bounds the work when the files lie far away.
        const uint32_t last =
            std::min<uint64_t>(r->lowest - 1, uint64_t{r->clusterLimit} + kMaxLayoutRootClusters);
        for (uint32_t root = r->clusterLimit; root <= last && !confirmed; ++root) {
            for (uint64_t p = r->smallest; p >= 1 && p <= r->largest && !confirmed; p *= 2) {
                const int64_t h = r->firstSector - static_cast<int64_t>(root - 2) * static_cast<int64_t>(p);
                if (h < 0) break;
                confirmed = AddRootCandidate(h, static_cast<uint32_t>(p), r->bitmapClusters, root, &list);
                if (list.size() >= kCandidatesAfterCut) break;
            }
        }
    }
    RegisterCandidates(&list, r);
}

void CExFatPartitionBuilder::RegisterCandidates(std::vector<std::unique_ptr<ExFatVolumeCandidate>>* list,
                                                ExFatDirectoryRun* root)
{
    if (list->empty()) return;  // nothing new: the order stands
    // When too many candidates are held, only the strongest are kept to make room. The removed
    // ones are marked as tried.
    if (m_candidates.size() >= kMaxCandidates) {
        EnsureSorted();
        if (m_list.size() > kCandidatesAfterCut)
            Remove(std::vector<ExFatVolumeCandidate*>(m_list.begin() + kCandidatesAfterCut, m_list.end()));
    }
    for (auto& owned : *list) {
        ExFatVolumeCandidate* c = owned.get();
        if (!c) continue;
        ExFatVolumeCandidate* existing = FindCandidate(c->H(), c->P());
        ExFatVolumeCandidate* target = existing ? existing : c;
        // The root folder that proposed the candidate is attached at once, and the folders below
        // it too when they fit, so the order by evidence reflects them from the start.
        if (root && !target->attached.count(root)) {
            AttachRun(target, root, false);
            std::vector<ExFatDirectoryRun*> found;
            if (TryCandidateGeometry(root, target->H(), target->P(), &found, 1) > 0)
                for (ExFatDirectoryRun* run : found) AttachRun(target, run, false);
        }
        if (!existing) Insert(std::move(owned));
    }
    list->clear();
    SortCandidates();
}

// Judges the candidates again, strongest first, against the full set of runs. Each survivor claims
// the runs that fit it and marks them assigned, which takes them away from weaker candidates.
void CExFatPartitionBuilder::Consolidate()
{
    EnsureSorted();
    const std::vector<ExFatVolumeCandidate*> order = m_list;
    // Removed only after the loop, because order holds plain pointers to them.
    std::vector<ExFatVolumeCandidate*> dropped;
    for (ExFatVolumeCandidate* c : order) {
        bool drop = c->attached.size() > m_runs.size();
        // A run that supported this candidate now belongs to a stronger one, so the hypothesis
        // goes as a whole.
        for (ExFatDirectoryRun* r : c->attached)
            if (r->assigned) drop = true;
        if (drop) {
            dropped.push_back(c);
            continue;
        }
        // The provisional attachments came from partial knowledge during the scan. They are
        // dropped and found again below, this time as claims.
        c->attached.clear();
        const int64_t h = c->H();
        const uint32_t p = c->P();
        const int64_t from = h + 2 * static_cast<int64_t>(p);
        auto it = std::lower_bound(
            m_runs.begin(), m_runs.end(), from,
            [](const std::unique_ptr<ExFatDirectoryRun>& r, int64_t s) { return r->firstSector < s; });
        for (; it != m_runs.end(); ++it) {
            ExFatDirectoryRun* q = it->get();
            if (!c->Contains(*q)) {
                // Runs are in device order, so the first that starts past the end finishes the
                // search; one that merely hangs over the end is skipped.
                if (q->firstSector >= h + static_cast<int64_t>(c->geometry.volumeLength)) break;
                continue;
            }
            if (q->assigned || !q->Admits(p)) continue;
            if ((q->firstSector - h) % p != 0) {
                // Inside the volume but off a cluster boundary: no evidence for this heap, yet
                // kept so SelectPartitions can still pass its files on.
                c->unaligned.push_back(q->firstSector);
                continue;
            }
            c->aligned.push_back(q->firstSector);
            if (q->IsRoot()) {
                const int64_t own = OwnCluster(*q, h, p);
                // A candidate with no root cluster adopts the first aligned root folder. Otherwise
                // only a root folder at the expected cluster is attached; another one counts as
                // aligned and nothing more.
                if (c->geometry.rootCluster == kExFatNoCluster || own == c->geometry.rootCluster) {
                    if (c->geometry.rootCluster == kExFatNoCluster)
                        c->geometry.rootCluster = static_cast<uint32_t>(own);
                    // The root folder where an unchecked boot sector puts it confirms that heap.
                    c->geometry.unconfirmed = false;
                    AttachRun(c, q, true);
                }
                continue;
            }
            if ((q->flags & kExFatRunOrphanStart) || c->attached.count(q)) continue;
            std::vector<ExFatDirectoryRun*> found;
            const uint64_t score = TryCandidateGeometry(q, h, p, &found, 1);
            if (score > 0) {
                for (ExFatDirectoryRun* run : found)
                    AttachRun(c, run, true, static_cast<uint32_t>(std::min<uint64_t>(score, UINT32_MAX)));
            } else {
                // No subfolder supports the run here. It is still accepted when its own cluster
                // comes right before the lowest one it names, for instance a folder in cluster 6
                // whose first file is in 7, and its files do not collide.
                std::map<uint32_t, uint32_t> claimed;
                if (CheckRunClusters(q, &claimed, uint64_t{p} * m_sectorSize) && q->lowest >= 2 &&
                    OwnCluster(*q, h, p) == static_cast<int64_t>(q->lowest) - 1)
                    AttachRun(c, q, true);
            }
        }
        if (c->aligned.empty() || c->attached.empty()) {
            dropped.push_back(c);
            continue;
        }
        // aligned was filled in device order, so its first and last entries bound the part of the
        // device this candidate really covers. Only runs within it are withheld from weaker
        // candidates.
        for (ExFatDirectoryRun* r : c->attached)
            if (r->firstSector >= c->aligned.front() && r->firstSector <= c->aligned.back())
                r->assigned = true;
        m_kept.push_back(c);
    }
    Remove(std::move(dropped));
}

// Takes the strongest candidate, drops those it covers and repeats. One is covered when each
// sector it claims is also claimed by the chosen candidate with at least the same score: a claim
// of 3 gives way to 7 but not to 2.
void CExFatPartitionBuilder::SelectPartitions(std::vector<std::unique_ptr<ExFatVolumeCandidate>>* output)
{
    // Sorted again because Consolidate rebuilt the attached sets that break ties.
    std::stable_sort(m_kept.begin(), m_kept.end(), EvidenceOrder);
    while (!m_kept.empty()) {
        ExFatVolumeCandidate* c = m_kept.front();
        m_kept.erase(m_kept.begin());
        std::vector<ExFatVolumeCandidate*> covered;
        for (ExFatVolumeCandidate* d : m_kept) {
            bool all = true;
            for (const auto& [sector, score] : d->claimed) {
                auto mine = c->claimed.find(sector);
                if (mine == c->claimed.end() || mine->second < score) {
                    all = false;
                    break;
                }
            }
            if (all) covered.push_back(d);
        }
        Remove(std::move(covered));
        ExFatVolumeGeometry& g = c->geometry;
        g.sectorSize = m_sectorSize;
        g.clusterSize = g.sectorsPerCluster * m_sectorSize;
        // With no count known, it follows from the length: 8000 sectors of 8 per cluster give 1000
        // clusters.
        if (g.clusterCount == 0 && g.sectorsPerCluster)
            g.clusterCount = static_cast<uint32_t>(
                std::min<uint64_t>(g.volumeLength / g.sectorsPerCluster, kExFatMaxCluster - 1));
        // A boot sector gives a length that can be relied on for the range; without one the last
        // aligned run is the furthest point with evidence.
        const int64_t limit =
            c->flags >= kExFatBackupBoot ? c->H() + static_cast<int64_t>(g.volumeLength) : c->aligned.back();
        // These are appended behind the sorted entries, so from here on aligned is no longer in
        // ascending order.
        for (int64_t s : c->unaligned)
            if (s < limit) c->aligned.push_back(s);
        // Out of the builder's containers, into the output.
        m_list.erase(std::remove(m_list.begin(), m_list.end(), c), m_list.end());
        auto owned = m_candidates.find({c->H(), c->P()});
        if (owned != m_candidates.end()) {
            output->push_back(std::move(owned->second));
            m_candidates.erase(owned);
        }
    }
}

void CExFatPartitionBuilder::BuildPartitions(std::vector<std::unique_ptr<ExFatVolumeCandidate>>* output)
{
    while (m_nextRun < m_runs.size()) ProcessNextRun();
    // Runs after the queue is empty, so the candidates proposed by the last runs take part as
    // well.
    Consolidate();
    SelectPartitions(output);
}

// Makes a node for each set and records in folderSectors where each folder's clusters lie. The
// parents of runs built later are looked up there, so the order in which chains are built matters.
void CExFatPartitionBuilder::BuildNodes(ExFatVolumeCandidate& c, const std::vector<ExFatSetEntry>& sets,
                                        uint64_t parent, std::vector<CExFatFileNode*>* out,
                                        std::map<uint64_t, uint64_t>* folderSectors)
{
    ExFatVolumeGeometry& g = c.geometry;
    for (const ExFatSetEntry& set : sets) {
        CExFatFileNode* node = CreateExFatFileNode(g, set);
        if (!node) continue;
        const uint64_t id = ExFatClusterToSector(g, set.firstCluster);
        node->SetNodeId(id);
        node->SetParentId(parent);
        out->push_back(node);
        if (!set.IsDirectory() || set.dataLength > 0xFFFFFFF || set.firstCluster < 2) continue;
        // Where the folder's clusters lie, so runs of its later clusters find it as their parent.
        uint32_t cluster = set.firstCluster;
        uint64_t remaining = set.dataLength;
        // The step limit ends the walk when a damaged FAT chain loops.
        for (uint32_t steps = 0; steps < 0x10000 && cluster >= 2 && cluster <= kExFatMaxCluster; ++steps) {
            (*folderSectors)[ExFatClusterToSector(g, cluster)] = id;
            // A folder of 100000 bytes in clusters of 32768 records four of them: 67232, 34464 and
            // 1696 bytes remain after the first three, and the last fits.
            if (remaining <= g.clusterSize) break;
            remaining -= g.clusterSize;
            cluster = ExFatNextCluster(g, cluster, set.contiguous != 0);
        }
    }
}

// Null when the root cluster is unknown or no run was found there.
const ExFatDirectoryRun* CExFatPartitionBuilder::RootRunOf(const ExFatVolumeCandidate& c) const
{
    if (c.geometry.rootCluster < 2 || c.geometry.rootCluster == kExFatNoCluster) return nullptr;
    const uint64_t sector = ExFatClusterToSector(c.geometry, c.geometry.rootCluster);
    if (sector > INT64_MAX) return nullptr;
    return FindRunBySector(static_cast<int64_t>(sector));
}

// Builds in three passes: chains whose first run lies in this candidate, then runs whose
// predecessor was not reached that way, then a search for parents of chains left without one. Runs
// are marked as built, so calling this for several candidates gives each run to the first.
std::vector<CExFatFileNode*> CExFatPartitionBuilder::BuildTree(ExFatVolumeCandidate& c)
{
    std::vector<CExFatFileNode*> out;
    // With no root cluster this value matches no run, so none is hung under the root by accident.
    const uint64_t rootSector = c.geometry.rootCluster == kExFatNoCluster
                                    ? UINT64_MAX
                                    : ExFatClusterToSector(c.geometry, c.geometry.rootCluster);
    const uint64_t kRootParent = UINT64_MAX;     // the tree's root id
    std::map<uint64_t, uint64_t> folderSectors;  // first sector of a folder cluster -> folder id
    // A run inside several selected candidates is built once, for the first: its sets are the same
    // files either way, and garbage cannot multiply the nodes by the number of candidates.
    std::vector<ExFatDirectoryRun*> parked;
    const uint64_t p = c.P();
    auto parentOf = [&](ExFatDirectoryRun* r) -> uint64_t {
        const uint64_t first = static_cast<uint64_t>(r->firstSector);
        if (first == rootSector) return kRootParent;
        auto it = folderSectors.upper_bound(first);
        if (it != folderSectors.begin()) {
            --it;
            // A run need not start exactly at a cluster: with a folder cluster at 5000 and p = 8,
            // runs at 5000 to 5007 belong to that folder and one at 5008 does not.
            if (first < it->first + p) return it->second;
        }
        // A run without a known parent uses its own sector. That is also the id a folder node gets
        // when its first cluster lies there, so a folder built later still becomes its parent.
        return first;
    };
    // Each chain built: where its nodes lie in out, its parent and the clusters its runs cover.
    struct BuiltChain {
        uint64_t head = 0;
        uint64_t parent = 0;
        size_t from = 0, to = 0;
        uint64_t clusters = 0;
        uint64_t lastSector = 0;
    };
    std::vector<BuiltChain> chains;
    auto buildChain = [&](ExFatDirectoryRun* head, uint64_t parent) {
        BuiltChain built{static_cast<uint64_t>(head->firstSector), parent, out.size(), 0, 0, 0};
        for (ExFatDirectoryRun* r = head; r; r = NextInChain(head, r))
            if (!r->built) {
                // Clusters are counted rounded up, so a run of 5 sectors with 8 per cluster counts
                // as one.
                built.clusters += p ? (uint64_t{r->sectorCount} + p - 1) / p : 0;
                built.lastSector = std::max(built.lastSector, static_cast<uint64_t>(r->firstSector));
            }
        // The sets of the whole chain are gathered, so files are compared across all of the
        // folder's runs. This has to precede BuildNodes, which reads the same sets.
        std::vector<ExFatSetEntry*> sets;
        for (ExFatDirectoryRun* r = head; r; r = NextInChain(head, r))
            if (!r->built)
                for (ExFatSetEntry& set : r->inUse) sets.push_back(&set);
        MarkExFatOverruns(sets, c.geometry.clusterSize);
        for (ExFatDirectoryRun* r = head; r; r = NextInChain(head, r)) {
            if (r->built) continue;
            r->built = true;
            BuildNodes(c, r->inUse, parent, &out, &folderSectors);
            BuildNodes(c, r->deleted, parent, &out, &folderSectors);
        }
        built.to = out.size();
        chains.push_back(built);
    };
    // The aligned runs mostly come in device order: the run after the last one found is looked at
    // before a search.
    size_t next = 0;
    auto find = [&](int64_t sector) -> ExFatDirectoryRun* {
        if (next < m_runs.size() && m_runs[next]->firstSector == sector) return m_runs[next++].get();
        auto it = std::lower_bound(
            m_runs.begin(), m_runs.end(), sector,
            [](const std::unique_ptr<ExFatDirectoryRun>& r, int64_t s) { return r->firstSector < s; });
        if (it == m_runs.end() || (*it)->firstSector != sector) return nullptr;
        next = static_cast<size_t>(it - m_runs.begin()) + 1;
        return it->get();
    };
    for (int64_t sector : c.aligned) {
        ExFatDirectoryRun* r = find(sector);
        if (!r || r->built) continue;
        // A chain is built from its head, so a later part waits. Those still not built after this
        // loop have their head outside this candidate and are built by themselves.
        if (r->previous) {
            parked.push_back(r);
            continue;
        }
        buildChain(r, parentOf(r));
    }
    for (ExFatDirectoryRun* r : parked)
        if (!r->built) buildChain(r, parentOf(r));
    // A folder's later clusters whose link is lost (its chain cleared, as a reformat leaves it, and no
    // set running over the cluster's end to tie them): a chain with no parent that covers exactly
    // the clusters a folder in use lacks, after that folder's last one found, goes on that folder
    // (the nearest such before it), rather than among the lost files.
    struct Folder {
        uint64_t parent = 0;
        uint64_t expected = 0;  // clusters its length gives
        uint64_t found = 0;
        uint64_t lastSector = 0;
    };
    std::map<uint64_t, Folder> folders;  // by id
    const uint64_t clusterBytes = c.geometry.clusterSize;
    // Only folders in use with a plausible size can take a lost chain. Their expected clusters are
    // rounded up: 100000 bytes in clusters of 32768 make 4.
    for (CExFatFileNode* node : out)
        if (node->IsDirectory() && !node->IsDeleted() && clusterBytes != 0 && node->GetSize() <= 0xFFFFFFF)
            folders[node->GetId()] = {node->GetParentId(),
                                      (node->GetSize() + clusterBytes - 1) / clusterBytes, 0, 0};
    for (const BuiltChain& chain : chains) {
        auto folder = folders.find(chain.parent);
        if (folder == folders.end()) continue;
        folder->second.found += chain.clusters;
        folder->second.lastSector = std::max(folder->second.lastSector, chain.lastSector);
    }
    // Follows the parent ids upwards. Hanging a chain on a folder that itself lies below that
    // chain would close a loop in the tree.
    auto inside = [&](uint64_t id, uint64_t ancestor) {
        for (int steps = 0; steps < 256; ++steps) {
            auto folder = folders.find(id);
            if (folder == folders.end()) return false;
            id = folder->second.parent;
            if (id == ancestor) return true;
        }
        return true;  // too deep to tell: taken as inside
    };
    for (const BuiltChain& chain : chains) {
        // A parent equal to the head is the mark parentOf leaves on a chain whose folder was not
        // found.
        if (chain.parent != chain.head || chain.clusters == 0) continue;
        auto best = folders.end();
        for (auto folder = folders.begin(); folder != folders.end(); ++folder) {
            const Folder& f = folder->second;
            // The fit must be exact: a folder expecting 4 clusters with 3 found takes a chain of 1
            // but not of 2. A folder of which nothing was found is no candidate.
            if (f.found == 0 || f.found + chain.clusters != f.expected || f.lastSector >= chain.head)
                continue;
            if (inside(folder->first, chain.head)) continue;
            if (best == folders.end() || f.lastSector > best->second.lastSector) best = folder;
        }
        if (best == folders.end()) continue;
        // Only nodes still hanging on the lost chain's id are moved.
        for (size_t i = chain.from; i < chain.to; ++i)
            if (out[i]->GetParentId() == chain.head) out[i]->SetParentId(best->first);
        // Counted at once, so that the next lost chain is measured against the clusters still
        // lacking and cannot fill the same gap.
        best->second.found += chain.clusters;
        best->second.lastSector = chain.lastSector;
    }
    return out;
}
