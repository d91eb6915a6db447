/*
 * Turns the run list of a compressed file into its decompressed bytes. PieceWalker cuts the runs
 * into 16-cluster units, WriteCompressionPieces reads and decodes one unit at a time and hands the
 * bytes on in file order. The public methods differ mainly in the sink they pass: a memory copy, a
 * descriptor write, or a window cut out of the stream. A walk moves the run list's own cursor, so
 * two walks over one list must not interleave. Read leaves resident content to the base reader.
 */
#include "ntfs/CCompressFileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "devices/IStorageDevice.h"
#include "nodes/IDataRunList.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"
#include "ntfs/NTFSLznt1.h"

namespace {

constexpr size_t kScratchBytes = 64 * 1024;

// Walks a run list and hands out the pieces of one compression unit at a time.
class PieceWalker {
public:
    explicit PieceWalker(IDataRunList* runs) : m_runs(runs) {}

    // Gathers pieces in m_pending until 16 clusters are together, and only then knows their kind,
    // since the last piece decides it. With a run of 20 clusters at 100 and then a hole of 12, the
    // first call gives {100, 16, raw}; the second gives {116, 4} and {-1, 12}, both compressed.
    // False means the list is used up.
    bool NextUnit(std::vector<NTFSCompressionPiece>* out)
    {
        out->clear();
        if (m_done || !m_runs) return false;
        for (;;) {
            // A run of length zero also lands here again and is passed over.
            if (m_left == 0) {
                const DataRun* run = m_started ? m_runs->GetNextRun() : m_runs->GetFirstRun();
                m_started = true;
                if (!run) {
                    // Keeps later calls from asking the list for another run after its end.
                    m_done = true;
                    // A run list that ends inside a unit: allocated pieces come out raw, holes as the
                    // sparse tail of a compressed unit.
                    for (NTFSCompressionPiece& p : m_pending)
                        p.kind = p.cluster == -1 ? kPieceCompressed : kPieceRaw;
                    out->swap(m_pending);
                    return !out->empty();
                }
                m_start = run->start;
                m_at = 0;
                m_left = run->length;
                continue;
            }
            const int64_t c = ClusterAt();
            // The run reaches the end of the unit, so its cluster here is the unit's last. A hole
            // that fills all 16 clusters makes a sparse unit; a shorter one is the tail of a
            // compressed unit.
            if (m_left >= m_remain) {
                const uint32_t kind =
                    c != -1 ? kPieceRaw
                            : (m_remain == kNTFSCompressionUnitClusters ? kPieceSparse : kPieceCompressed);
                for (NTFSCompressionPiece& p : m_pending) p.kind = kind;
                out->swap(m_pending);
                m_pending.clear();
                out->push_back(NTFSCompressionPiece{c, m_remain, kind});
                m_at += m_remain;
                m_left -= m_remain;
                m_remain = kNTFSCompressionUnitClusters;
                return true;
            }
            // The run ends inside the unit. The raw kind is provisional: it is set again once the
            // unit closes or the list ends.
            m_pending.push_back(NTFSCompressionPiece{c, static_cast<uint32_t>(m_left), kPieceRaw});
            m_remain -= static_cast<uint32_t>(m_left);
            m_at += m_left;
            m_left = 0;
        }
    }

private:
    // The cluster at the current place in the run, or -1 for a hole. A sum that overflows int64
    // counts as a hole too, so a damaged run gives no wrapped cluster number.
    int64_t ClusterAt() const
    {
        int64_t c = 0;
        if (m_start < 0 || m_at > INT64_MAX ||
            __builtin_add_overflow(m_start, static_cast<int64_t>(m_at), &c))
            return -1;
        return c;
    }

    IDataRunList* m_runs;
    bool m_started = false;
    bool m_done = false;
    int64_t m_start = -1;
    // Clusters of the current run already handed out; m_left counts those still to come, and
    // together they make the run's length.
    uint64_t m_at = 0;
    uint64_t m_left = 0;
    // Clusters the current unit still lacks. It carries over from run to run, which keeps units
    // aligned to 16 clusters of the file however the runs are cut.
    uint32_t m_remain = kNTFSCompressionUnitClusters;
    std::vector<NTFSCompressionPiece> m_pending;
};

}  // namespace

std::vector<NTFSCompressionPiece> BuildCompressionPieces(IDataRunList* runs, size_t maxPieces)
{
    std::vector<NTFSCompressionPiece> pieces, unit;
    PieceWalker walker(runs);
    while (pieces.size() < maxPieces && walker.NextUnit(&unit)) {
        for (const NTFSCompressionPiece& p : unit) {
            // The limit may fall inside a unit, so the last unit in the result can be cut short.
            if (pieces.size() >= maxPieces) break;
            pieces.push_back(p);
        }
    }
    return pieces;
}

bool CCompressFileReader::WriteCompressionPieces(uint64_t wanted, IProgress* progress, const Sink& sink)
{
    if (!m_runs || !m_device) return false;
    const uint32_t bpc = static_cast<uint32_t>(m_bytesPerCluster);
    uint32_t sectorSize = m_device->GetSectorSize();
    if (sectorSize == 0) sectorSize = 512;
    // Both buffers hold one whole unit: 16 clusters of 4096 bytes are exactly 65536 and pass, 16
    // of 8192 would need 131072 and are refused.
    if (bpc == 0 || bpc * kNTFSCompressionUnitClusters > kScratchBytes) return false;
    std::vector<uint8_t> input(kScratchBytes), output(kScratchBytes);
    uint64_t remaining = wanted, produced = 0;
    ProgressRecord record{};
    record.kind = kProgressPlain;
    record.total = GetSize();

    // Reads clusters into dst (zero-filled first, so an unreadable piece gives zeros).
    auto readClusters = [&](int64_t cluster, uint32_t clusters, uint8_t* dst) {
        std::memset(dst, 0, size_t{clusters} * bpc);
        int64_t first = 0;
        // A product or sum that overflows leaves the zeros in place instead of reading from a
        // wrong sector.
        if (cluster < 0 || __builtin_mul_overflow(cluster, m_sectorsPerCluster, &first) ||
            __builtin_add_overflow(first, m_startSector, &first))
            return;
        m_device->ReadSectors(dst, first, uint64_t{clusters} * bpc / sectorSize);
    };
    auto emit = [&](const uint8_t* data, uint64_t n) {
        // Cuts the last unit to what was asked for: of 70000 wanted bytes, a first unit of 65536
        // leaves 4464 for the second.
        n = std::min(n, remaining);
        if (n && !sink(data, static_cast<size_t>(n))) return false;
        remaining -= n;
        produced += n;
        if (progress) {
            record.done = produced;
            progress->UpdateProgress(&record);
        }
        return true;
    };

    PieceWalker walker(m_runs);
    std::vector<NTFSCompressionPiece> unit;
    while (remaining > 0 && walker.NextUnit(&unit)) {
        if (progress && !progress->IsContinue()) return false;
        // The pieces of a full unit share one kind. In a unit cut off by the list's end they may
        // differ, and the last piece decides how it is treated.
        const uint32_t kind = unit.back().kind;
        if (kind == kPieceSparse) {
            std::memset(output.data(), 0, output.size());
            if (!emit(output.data(), uint64_t{unit.back().clusters} * bpc)) return false;
        } else if (kind == kPieceRaw ||
                   !std::any_of(unit.begin(), unit.end(), [](auto& p) { return p.cluster >= 0; })) {
            // Stored plainly, or the pieces of a list that ends inside a unit.
            for (const NTFSCompressionPiece& p : unit) {
                if (p.cluster < 0) continue;  // a hole at the end of the list produces nothing
                readClusters(p.cluster, p.clusters, input.data());
                if (!emit(input.data(), uint64_t{p.clusters} * bpc)) return false;
            }
        } else {
            // Allocated pieces hold the LZNT1 chunks, the sparse tail makes the unit whole.
            size_t in = 0, unitClusters = 0;
            bool complete = false;
            for (const NTFSCompressionPiece& p : unit) {
                unitClusters += p.clusters;
                // A hole adds nothing to the input, so the allocated pieces lie back to back and a
                // chunk may run on from one fragment into the next.
                if (p.cluster < 0) {
                    complete = true;
                    continue;
                }
                if (in + size_t{p.clusters} * bpc > input.size()) break;
                readClusters(p.cluster, p.clusters, input.data() + in);
                in += size_t{p.clusters} * bpc;
            }
            // Holes count towards the unit's size: 4 allocated clusters and 12 sparse ones of 4096
            // bytes decode into 65536 bytes.
            const size_t unitBytes = std::min(unitClusters, size_t{kNTFSCompressionUnitClusters}) * bpc;
            // The buffer still holds the unit before; zeroing it makes the bytes the decoder does
            // not fill read as zeros.
            std::memset(output.data(), 0, output.size());
            size_t n = 0;
            if (in >= 2 && input[0] == 0 && input[1] == 0) {
                // No chunk header: the bytes are taken as they are.
                std::memcpy(output.data(), input.data(), std::min(in, unitBytes));
                n = std::min(in, unitBytes);
            } else {
                DecompressLznt1Unit(std::span<const uint8_t>(input.data(), in),
                                    std::span<uint8_t>(output.data(), unitBytes));
                // The full size goes on however much was decoded, so the following units keep
                // their offsets in the file.
                n = unitBytes;
            }
            // A unit at the end of a list without its sparse tail gives only what it decodes to.
            if (!complete) n = std::min(n, unitBytes);
            if (!emit(output.data(), n)) return false;
        }
    }
    return true;
}

bool CCompressFileReader::ReadToBuffer(uint8_t* buffer, int32_t size, IProgress* progress)
{
    if (!buffer || !m_runs || size < 0) return false;
    uint8_t* at = buffer;
    const uint8_t* end = buffer + size;
    m_progress = progress;
    return WriteCompressionPieces(static_cast<uint64_t>(size), progress, [&](const uint8_t* data, size_t n) {
        n = std::min<size_t>(n, static_cast<size_t>(end - at));
        std::memcpy(at, data, n);
        at += n;
        return true;
    });
}

bool CCompressFileReader::CopyToDescriptor(int fd, IProgress* progress, uint32_t* outResident)
{
    if (fd < 0 || !m_runs) return false;
    m_progress = progress;
    // Resident content has no clusters to walk; outResident tells the caller to copy it another
    // way.
    if (m_runs->IsResident()) {
        if (outResident) *outResident = 1;
        return true;
    }
    if (outResident) *outResident = 0;
    return WriteCompressionPieces(static_cast<uint64_t>(m_size), progress,
                                  [&](const uint8_t* data, size_t n) {
                                      while (n > 0) {
                                          // write may take only part of the data, so the loop goes
                                          // on from where it stopped; an interrupted call is
                                          // repeated, and any other error or a zero count ends the
                                          // copy.
                                          const ssize_t w = write(fd, data, n);
                                          if (w < 0 && errno == EINTR) continue;
                                          if (w <= 0) return false;
                                          data += w;
                                          n -= static_cast<size_t>(w);
                                      }
                                      return true;
                                  });
}

bool CCompressFileReader::CopyToFile(const char* path, IProgress* progress, uint32_t* outResident)
{
    if (!path || !m_runs) return false;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = CopyToDescriptor(fd, progress, outResident);
    // close comes first in the expression so that the descriptor is released after a failed copy
    // too, and an error it reports fails the copy.
    return close(fd) == 0 && ok;
}

// Decodes from the start of the file and drops what lies before offset, so the cost grows with
// offset.
uint32_t CCompressFileReader::ReadDecompressed(int64_t offset, void* buffer, uint32_t length)
{
    if (!buffer || offset < 0 || offset >= m_size || m_runs == nullptr) return 0;
    const uint64_t want = std::min<uint64_t>(length, static_cast<uint64_t>(m_size - offset));
    uint64_t position = 0, copied = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const bool ok = WriteCompressionPieces(
        static_cast<uint64_t>(offset) + want, nullptr, [&](const uint8_t* data, size_t n) {
            const uint64_t end = position + n;
            if (end > static_cast<uint64_t>(offset)) {
                // For offset 70000 and 100 bytes, a first block of 65536 is dropped whole; the
                // next has 4564 bytes, of which 4464 are skipped and 100 taken.
                const uint64_t skip =
                    static_cast<uint64_t>(offset) > position ? static_cast<uint64_t>(offset) - position : 0;
                const uint64_t take = std::min<uint64_t>(n - skip, want - copied);
                std::memcpy(out + copied, data + skip, take);
                copied += take;
            }
            position = end;
            return true;
        });
    // The walk can succeed and still come up short when the run list ends early, so the count is
    // checked as well.
    if (!ok || copied != want) return CFileReader::Read(offset, buffer, length, nullptr);
    return static_cast<uint32_t>(copied);
}

uint32_t CCompressFileReader::Read(int64_t offset, void* buffer, uint32_t length, uint32_t* readError)
{
    if (m_runs && m_runs->IsResident()) return CFileReader::Read(offset, buffer, length, readError);
    return ReadDecompressed(offset, buffer, length);
}

IFileReader* CCompressFileReader::Clone()
{
    auto* copy = new (std::nothrow) CCompressFileReader();
    if (!copy) return nullptr;
    if (!CopyFieldsTo(copy)) {
        delete copy;
        return nullptr;
    }
    // The clone shares the progress pointer; neither reader owns it.
    copy->m_progress = m_progress;
    return copy;
}
