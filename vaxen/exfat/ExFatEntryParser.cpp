/*
 * Turns the raw 32-byte entries of folder clusters into finished file records. ParseEntries sends
 * each entry by its type to one of the Take methods, which share one working record, the raw bytes
 * of its set and a count of entries since the File entry. A File entry opens a set, the stream
 * entry must come right after it, and the name entry that uses up the secondary count moves it to
 * the finished list. This state outlives a call, so buffers have to come in folder order, after
 * Init.
 */
#include "exfat/ExFatEntryParser.h"

#include <cstdint>

void ExFatEntryParser::Init(uint32_t sectorShift, uint32_t clusterShift, uint64_t deviceSectors)
{
    m_limits.sectorShift = sectorShift;
    m_limits.clusterShift = clusterShift;
    m_limits.deviceSectors = deviceSectors;
    m_limits.takeLengthsPastDevice = true;
    DropSet();
    m_finished.clear();
    m_bitmapFirstCluster = 0;
    m_bitmapLength = 0;
    m_endsBeforeEntries = 0;
    m_entriesSeen = 0;
}

// Finished sets and the counters stay. The stored checksum may stay too, as the next File entry
// taken overwrites it.
void ExFatEntryParser::DropSet()
{
    m_record.Clear();
    m_entriesSinceFile = 0;
    m_setBytes.clear();
}

bool ExFatEntryParser::ParseEntries(std::span<const uint8_t> buffer, uint64_t position)
{
    // Bytes after the last whole entry are ignored: a buffer of 100 bytes gives 3 entries.
    const size_t count = buffer.size() / kExFatEntrySize;
    for (size_t i = 0; i < count; ++i) {
        const std::span<const uint8_t> entry = buffer.subspan(i * kExFatEntrySize, kExFatEntrySize);
        bool accepted = false;
        if (entry[0] == 0) {
            // A folder keeps nothing after its end: entries that follow were cut off by damage.
            for (size_t j = i + 1; j < count; ++j) {
                if (buffer[j * kExFatEntrySize] != 0) {
                    ++m_endsBeforeEntries;
                    break;
                }
            }
            return false;
        }
        ++m_entriesSeen;
        switch (entry[0]) {
            case kExFatTypeBitmap:
                if (m_bitmapFirstCluster == 0) {
                    m_bitmapFirstCluster = LoadLE32(entry.data() + 20);
                    m_bitmapLength = LoadLE64(entry.data() + 24);
                }
                accepted = true;
                break;
            case kExFatTypeUpcase:
                accepted = true;
                break;
            case kExFatTypeLabel:
            // Clearing bit 7 gives the deleted form of a type, here 0x83 to 0x03.
            case kExFatTypeLabel & 0x7F:
                accepted = ParseExFatLabelEntry(entry) == ParseResult::kValid;
                break;
            case kExFatTypeFile:
            case kExFatTypeFile & 0x7F:
                accepted = TakeFileEntry(entry, position);
                break;
            case kExFatTypeStream:
            case kExFatTypeStream & 0x7F:
                accepted = TakeStreamEntry(entry);
                break;
            case kExFatTypeName:
            case kExFatTypeName & 0x7F:
                accepted = TakeNameEntry(entry);
                break;
            default:
                break;
        }
        // Counts accepted entries of other kinds too: a bitmap entry between File and stream makes
        // the count 2 at the stream, which then no longer fits.
        ++m_entriesSinceFile;
        if (!accepted) m_record.Clear();
    }
    return true;
}

bool ExFatEntryParser::TakeFileEntry(std::span<const uint8_t> entry, uint64_t position)
{
    // Comes before the parse, so even a refused File entry ends the set before it.
    DropSet();
    ExFatFileEntry file;
    if (ParseExFatFileEntryInFolder(entry, &file) != ParseResult::kValid) return false;
    m_record.TakeFile(file, position);
    m_setChecksum = file.setChecksum;
    m_setBytes.assign(entry.begin(), entry.end());
    return true;
}

bool ExFatEntryParser::TakeStreamEntry(std::span<const uint8_t> entry)
{
    ExFatStreamEntry stream;
    if (ParseExFatStreamEntry(entry, m_limits, &stream) != ParseResult::kValid) return false;
    const uint8_t inUse = (entry[0] & kExFatInUseBit) ? 1 : 0;
    // The count is raised after each entry, so 1 here means it directly follows the File entry.
    if (m_record.state == 1 && m_entriesSinceFile == 1 && inUse == m_record.set.inUse) {
        m_record.TakeStream(stream);
        m_setBytes.insert(m_setBytes.end(), entry.begin(), entry.end());
    } else {
        m_record.Clear();
    }
    return true;
}

bool ExFatEntryParser::TakeNameEntry(std::span<const uint8_t> entry)
{
    if (!IsExFatNameEntryFrame(entry)) return false;
    const uint8_t inUse = (entry[0] & kExFatInUseBit) ? 1 : 0;
    // Name entries follow the stream entry without a gap: entries seen so far equal the state.
    if (inUse == m_record.set.inUse && m_record.state >= 2 && m_entriesSinceFile == m_record.state) {
        // Keeps state level with the count ParseEntries raises: both are 2 at the first name, 3 at
        // the second.
        ++m_record.state;
        if (m_record.secondariesLeft) --m_record.secondariesLeft;
        m_record.AppendNamePiece(entry);
        m_setBytes.insert(m_setBytes.end(), entry.begin(), entry.end());
        if (m_record.secondariesLeft == 0) {
            m_finished.push_back(m_record.Finish());
            // Has to run before DropSet, which empties the bytes summed here.
            m_finished.back().checksumFailed = ExFatEntrySetChecksum(m_setBytes, m_setChecksum) ? 0 : 1;
            DropSet();
        }
    } else {
        m_record.Clear();
    }
    return true;
}
