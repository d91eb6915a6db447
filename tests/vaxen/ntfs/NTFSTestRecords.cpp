/*
 * Builds FILE records byte by byte for the tests. The constructor writes the header and sets room
 * aside for the update sequence; the attribute methods then compose a byte vector, mostly through
 * Resident, and Append puts it at m_end, so attributes lie in call order. FixedUp and Bytes finish
 * a copy, so a writer can still be extended after either call. The caller picks a size that holds
 * the attributes plus the 8 closing bytes.
 */
#include "NTFSTestRecords.h"

#include <algorithm>

#include "base/ByteOrder.h"

namespace ntfstest {

namespace {

// Stands at offset 48 and, after Bytes, in the last two bytes of every 512-byte stride; a reader
// compares the two to detect a torn record.
constexpr uint16_t kUsn = 0x4242;

// Runs last, once the value is in place, because the length it stores at offset 4 must include the
// padding: 29 bytes become 32.
void Pad8(std::vector<uint8_t>* a)
{
    a->resize((a->size() + 7) / 8 * 8, 0);
    StoreLE32(a->data() + 4, static_cast<uint32_t>(a->size()));
}

}  // namespace

std::vector<uint8_t> Resident(uint32_t type, const std::vector<uint8_t>& value, const std::u16string& name)
{
    const size_t nameOffset = 24;
    // The value starts at the next multiple of 8 after the name: three characters end at 30, so it
    // starts at 32; without a name it starts at 24.
    const size_t valueOffset = (nameOffset + 2 * name.size() + 7) / 8 * 8;
    std::vector<uint8_t> a(valueOffset + value.size(), 0);
    StoreLE32(a.data(), type);
    a[9] = static_cast<uint8_t>(name.size());
    StoreLE16(a.data() + 10, static_cast<uint16_t>(nameOffset));
    StoreLE32(a.data() + 16, static_cast<uint32_t>(value.size()));
    StoreLE16(a.data() + 20, static_cast<uint16_t>(valueOffset));
    for (size_t i = 0; i < name.size(); ++i) StoreLE16(a.data() + nameOffset + 2 * i, name[i]);
    std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(valueOffset));
    Pad8(&a);
    return a;
}

RecordWriter::RecordWriter(uint32_t size, uint16_t flags) : m_bytes(size, 0)
{
    uint8_t* p = m_bytes.data();
    std::copy_n("FILE", 4, p);
    StoreLE16(p + 4, 48);                                     // update sequence at 48
    StoreLE16(p + 6, static_cast<uint16_t>(size / 512 + 1));  // number + one per stride
    StoreLE16(p + 16, 1);                                     // sequence
    StoreLE16(p + 18, 1);                                     // links
    // The first attribute follows the update sequence, rounded up to 8: for 1024 bytes 48 + 2 * 3
    // = 54 gives 56, for 4096 bytes 66 gives 72.
    m_end = (48 + 2 * (size / 512 + 1) + 7) / 8 * 8;
    StoreLE16(p + 20, static_cast<uint16_t>(m_end));
    StoreLE16(p + 22, flags);
    StoreLE32(p + 28, size);
    StoreLE16(p + 48, kUsn);
}

void RecordWriter::Append(std::vector<uint8_t> attribute)
{
    StoreLE16(attribute.data() + 14, m_nextId++);
    std::copy(attribute.begin(), attribute.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_end));
    m_end += attribute.size();
}

RecordWriter& RecordWriter::StandardInformation(uint32_t attributes, uint64_t created)
{
    std::vector<uint8_t> v(48, 0);
    StoreLE64(v.data(), created);
    StoreLE64(v.data() + 8, created + 1);
    StoreLE64(v.data() + 24, created + 2);
    StoreLE32(v.data() + 32, attributes);
    Append(Resident(0x10, v));
    return *this;
}

RecordWriter& RecordWriter::FileName(const FileNameSpec& spec)
{
    std::vector<uint8_t> v(66 + 2 * spec.name.size(), 0);
    // The top 16 bits carry sequence number 1, the one the constructor gives its records, so
    // parent 5 is stored as 0x0001000000000005.
    StoreLE64(v.data(), spec.parent | (uint64_t{1} << 48));
    StoreLE64(v.data() + 8, 100);
    StoreLE64(v.data() + 16, 101);
    StoreLE64(v.data() + 32, 102);
    StoreLE64(v.data() + 48, spec.realSize);
    StoreLE32(v.data() + 56, spec.flags);
    v[64] = static_cast<uint8_t>(spec.name.size());
    v[65] = spec.nameSpace;
    for (size_t i = 0; i < spec.name.size(); ++i) StoreLE16(v.data() + 66 + 2 * i, spec.name[i]);
    Append(Resident(0x30, v));
    return *this;
}

RecordWriter& RecordWriter::ResidentData(const std::vector<uint8_t>& value, const std::u16string& name)
{
    Append(Resident(0x80, value, name));
    return *this;
}

RecordWriter& RecordWriter::NonResidentData(const std::vector<uint8_t>& pairs, uint64_t startVcn,
                                            uint64_t dataSize, uint16_t flags, uint64_t allocated)
{
    std::vector<uint8_t> a(64 + pairs.size(), 0);
    StoreLE32(a.data(), 0x80);
    a[8] = 1;
    StoreLE16(a.data() + 12, flags);
    StoreLE64(a.data() + 16, startVcn);
    StoreLE16(a.data() + 32, 64);
    // A compressed attribute needs its compression unit as a power of two: 4 means 16 clusters.
    if (flags & 1) a[34] = 4;
    StoreLE64(a.data() + 40, allocated ? allocated : dataSize);
    StoreLE64(a.data() + 48, dataSize);
    StoreLE64(a.data() + 56, dataSize);
    std::copy(pairs.begin(), pairs.end(), a.begin() + 64);
    Pad8(&a);
    Append(a);
    return *this;
}

RecordWriter& RecordWriter::AttributeList(const std::vector<uint64_t>& recordNumbers)
{
    std::vector<uint8_t> v;
    for (uint64_t number : recordNumbers) {
        std::vector<uint8_t> e(32, 0);
        StoreLE32(e.data(), 0x80);
        StoreLE16(e.data() + 4, 32);
        StoreLE64(e.data() + 16, number | (uint64_t{1} << 48));
        v.insert(v.end(), e.begin(), e.end());
    }
    Append(Resident(0x20, v));
    return *this;
}

// Unlike Append, this neither pads nor stamps an attribute id, so a test can plant malformed bytes
// exactly as given.
RecordWriter& RecordWriter::Raw(const std::vector<uint8_t>& attribute)
{
    std::copy(attribute.begin(), attribute.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_end));
    m_end += attribute.size();
    return *this;
}

RecordWriter& RecordWriter::BaseReference(uint64_t reference)
{
    StoreLE64(m_bytes.data() + 32, reference);
    return *this;
}

std::vector<uint8_t> RecordWriter::FixedUp() const
{
    std::vector<uint8_t> out = m_bytes;
    StoreLE32(out.data() + m_end, 0xFFFFFFFF);
    // The used size counts the end marker and the four bytes after it: a 1024-byte record without
    // attributes has its marker at 56 and uses 64.
    StoreLE32(out.data() + 24, static_cast<uint32_t>(m_end + 8));
    return out;
}

std::vector<uint8_t> RecordWriter::Bytes() const
{
    std::vector<uint8_t> out = FixedUp();
    const size_t strides = out.size() / 512;
    for (size_t i = 0; i < strides; ++i) {
        uint8_t* end = out.data() + 512 * i + 510;
        // The stride's own two bytes must be saved before the next line overwrites them; in a
        // 1024-byte record bytes 510 and 1022 go to offsets 50 and 52.
        std::copy_n(end, 2, out.data() + 48 + 2 * (i + 1));
        StoreLE16(end, kUsn);
    }
    return out;
}

}  // namespace ntfstest
