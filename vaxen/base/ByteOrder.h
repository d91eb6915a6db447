#pragma once
// Explicit byte-order loads for on-disk structures. Never cast a struct onto
// disk bytes: load each field from its offset with one of these.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// The engine's one rule for what a check of disk bytes answers: a named result, never a bare
// -1/0/1, with "the bytes are something else" kept apart from "it could not be judged", so that a
// failed read is passed up and never taken for "not this".
//
// What a parser of one on-disk structure answers: the bytes hold the structure,
// the bytes are something else (a signature or a field rules it out), or it could
// not be judged (too few bytes, or the read that should have brought them failed).
enum class ParseResult { kValid, kNotThisStructure, kError };

// What a check fed one structure in pieces (a stream, pages as the scan passes) answers after each
// piece: its end lies in what it was fed, it wants more, the bytes are something else, or it cannot
// go on for a reason of its own (no memory for its state).
enum class FeedResult { kEnded, kMoreWanted, kNotThisStructure, kError };

inline uint16_t LoadLE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t LoadLE64(const uint8_t* p)
{
    return uint64_t{LoadLE32(p)} | (uint64_t{LoadLE32(p + 4)} << 32);
}
inline uint16_t LoadBE16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t LoadBE32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t LoadBE64(const uint8_t* p)
{
    return (uint64_t{LoadBE32(p)} << 32) | uint64_t{LoadBE32(p + 4)};
}

inline void StoreLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreBE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// Bounds-checked loads from a span: a field that does not lie wholly inside the
// bytes held reads as 0 and sets ok to false, so a parser can check once at the end.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    bool Has(size_t offset, size_t length) const
    {
        return offset <= m_bytes.size() && length <= m_bytes.size() - offset;
    }
    uint8_t U8(size_t off) { return Has(off, 1) ? m_bytes[off] : Fail<uint8_t>(); }
    uint16_t LE16(size_t off) { return Has(off, 2) ? LoadLE16(&m_bytes[off]) : Fail<uint16_t>(); }
    uint32_t LE32(size_t off) { return Has(off, 4) ? LoadLE32(&m_bytes[off]) : Fail<uint32_t>(); }
    uint64_t LE64(size_t off) { return Has(off, 8) ? LoadLE64(&m_bytes[off]) : Fail<uint64_t>(); }
    uint16_t BE16(size_t off) { return Has(off, 2) ? LoadBE16(&m_bytes[off]) : Fail<uint16_t>(); }
    uint32_t BE32(size_t off) { return Has(off, 4) ? LoadBE32(&m_bytes[off]) : Fail<uint32_t>(); }
    uint64_t BE64(size_t off) { return Has(off, 8) ? LoadBE64(&m_bytes[off]) : Fail<uint64_t>(); }
    bool ok() const { return m_ok; }
    size_t size() const { return m_bytes.size(); }

private:
    template <typename T>
    T Fail()
    {
        m_ok = false;
        return T{};
    }
    std::span<const uint8_t> m_bytes;
    bool m_ok = true;
};

// Overflow-checked arithmetic for offsets and lengths read from a disk.
template <typename T>
inline bool CheckedAdd(T a, T b, T* out)
{
    return !__builtin_add_overflow(a, b, out);
}
template <typename T>
inline bool CheckedMul(T a, T b, T* out)
{
    return !__builtin_mul_overflow(a, b, out);
}
