#pragma once
// Builders of HFS+ records and B-tree nodes in disk byte order, for the tests of the HFS+ reader.

#include <cstdint>
#include <string>
#include <vector>

namespace hfstest {

inline void PutBE16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
inline void PutBE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
inline void PutBE64(std::vector<uint8_t>& v, size_t at, uint64_t x)
{
    PutBE32(v, at, static_cast<uint32_t>(x >> 32));
    PutBE32(v, at + 4, static_cast<uint32_t>(x));
}
inline void PutLE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
inline void PutLE64(std::vector<uint8_t>& v, size_t at, uint64_t x)
{
    PutLE32(v, at, static_cast<uint32_t>(x));
    PutLE32(v, at + 4, static_cast<uint32_t>(x >> 32));
}

inline void PutLE16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

inline std::vector<uint16_t> Units(const std::string& ascii)
{
    return std::vector<uint16_t>(ascii.begin(), ascii.end());
}

// A catalog key: key length, parent ID, name length, name.
inline std::vector<uint8_t> CatalogKey(uint32_t parent, const std::vector<uint16_t>& name)
{
    std::vector<uint8_t> k(8 + 2 * name.size());
    PutBE16(k, 0, static_cast<uint16_t>(6 + 2 * name.size()));
    PutBE32(k, 2, parent);
    PutBE16(k, 6, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) PutBE16(k, 8 + 2 * i, name[i]);
    return k;
}

inline std::vector<uint8_t> FolderRecord(uint32_t id, uint32_t created = 3600)
{
    std::vector<uint8_t> r(88);
    PutBE16(r, 0, 1);
    PutBE32(r, 8, id);
    PutBE32(r, 12, created);
    PutBE32(r, 16, created);
    return r;
}

// A file record with one data extent (or none when blocks is 0).
inline std::vector<uint8_t> FileRecord(uint32_t id, uint64_t size, uint32_t startBlock, uint32_t blocks,
                                       uint32_t created = 3600)
{
    std::vector<uint8_t> r(248);
    PutBE16(r, 0, 2);
    PutBE32(r, 8, id);
    PutBE32(r, 12, created);
    PutBE32(r, 16, created);
    PutBE64(r, 88, size);
    PutBE32(r, 88 + 12, blocks);
    if (blocks) {
        PutBE32(r, 88 + 16, startBlock);
        PutBE32(r, 88 + 20, blocks);
    }
    return r;
}

inline std::vector<uint8_t> ThreadRecord(int16_t type, uint32_t parent, const std::vector<uint16_t>& name)
{
    std::vector<uint8_t> r(10 + 2 * name.size());
    PutBE16(r, 0, static_cast<uint16_t>(type));
    PutBE32(r, 4, parent);
    PutBE16(r, 8, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) PutBE16(r, 10 + 2 * i, name[i]);
    return r;
}

inline std::vector<uint8_t> Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<uint8_t> c(a);
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

// A node of size bytes: descriptor, the records back to back from offset 14, the offset table
// (count + 1 entries) at the end.
inline std::vector<uint8_t> Node(size_t size, int8_t kind, uint8_t height,
                                 const std::vector<std::vector<uint8_t>>& records, uint32_t fLink = 0)
{
    std::vector<uint8_t> n(size, 0);
    PutBE32(n, 0, fLink);
    n[8] = static_cast<uint8_t>(kind);
    n[9] = height;
    PutBE16(n, 10, static_cast<uint16_t>(records.size()));
    size_t at = 14;
    for (size_t i = 0; i < records.size(); ++i) {
        PutBE16(n, size - 2 * (i + 1), static_cast<uint16_t>(at));
        std::copy(records[i].begin(), records[i].end(), n.begin() + static_cast<ptrdiff_t>(at));
        at += records[i].size();
    }
    PutBE16(n, size - 2 * (records.size() + 1), static_cast<uint16_t>(at));
    return n;
}

// An LZVN stream holding bytes as literals only, then the end-of-stream opcode.
inline std::vector<uint8_t> LzvnLiterals(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t left = bytes.size() - i;
        size_t n = 0;
        if (left >= 16) {
            n = left < 271 ? left : 271;
            out.push_back(0xE0);
            out.push_back(static_cast<uint8_t>(n - 16));
        } else {
            n = left;
            out.push_back(static_cast<uint8_t>(0xE0 | n));
        }
        out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(i),
                   bytes.begin() + static_cast<ptrdiff_t>(i + n));
        i += n;
    }
    out.push_back(0x06);
    out.insert(out.end(), 7, 0);
    return out;
}

// A decmpfs attribute: the 16-byte header, then the inline payload.
inline std::vector<uint8_t> Decmpfs(uint32_t type, uint64_t size, const std::vector<uint8_t>& payload = {})
{
    std::vector<uint8_t> a(16);
    PutLE32(a, 0, 0x636D7066);  // "fpmc"
    PutLE32(a, 4, type);
    PutLE64(a, 8, size);
    a.insert(a.end(), payload.begin(), payload.end());
    return a;
}

// The resource fork of decmpfs type 4: resource header (data at 256), then at the data offset the
// resource length, the chunk count and {offset, length} entries counted from data offset + 4.
inline std::vector<uint8_t> ZlibForkLayout(const std::vector<std::vector<uint8_t>>& chunks)
{
    const size_t table = 4 + 8 * chunks.size();
    std::vector<uint8_t> body(4 + table);
    PutLE32(body, 4, static_cast<uint32_t>(chunks.size()));
    size_t at = table;
    for (size_t i = 0; i < chunks.size(); ++i) {
        PutLE32(body, 8 + 8 * i, static_cast<uint32_t>(at));
        PutLE32(body, 12 + 8 * i, static_cast<uint32_t>(chunks[i].size()));
        at += chunks[i].size();
    }
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    PutBE32(body, 0, static_cast<uint32_t>(body.size() - 4));
    std::vector<uint8_t> fork(256 + body.size() + 50, 0);
    PutBE32(fork, 0, 256);
    PutBE32(fork, 4, static_cast<uint32_t>(256 + body.size()));
    PutBE32(fork, 8, static_cast<uint32_t>(body.size()));
    PutBE32(fork, 12, 50);
    std::copy(body.begin(), body.end(), fork.begin() + 256);
    return fork;
}

// The resource fork of decmpfs type 8: a table of chunk offsets (count + 1), then the chunks.
inline std::vector<uint8_t> LzvnForkLayout(const std::vector<std::vector<uint8_t>>& chunks)
{
    std::vector<uint8_t> fork(4 * (chunks.size() + 1));
    size_t at = fork.size();
    for (size_t i = 0; i <= chunks.size(); ++i) {
        PutLE32(fork, 4 * i, static_cast<uint32_t>(at));
        if (i < chunks.size()) at += chunks[i].size();
    }
    for (const auto& c : chunks) fork.insert(fork.end(), c.begin(), c.end());
    return fork;
}

}  // namespace hfstest
