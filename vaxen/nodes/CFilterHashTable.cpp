/*
 * Maps text keys to category numbers in a circular table. One hash of a key picks the starting
 * slot, and two more, stored there, stand for the key itself. The constructor builds the mixing
 * table first because hashing draws on it. A lookup repeats the insertion's walk and yields a slot
 * index, which a second call turns into the category.
 */
#include "nodes/CFilterHashTable.h"

#include <string>

#include "nodes/CategoryExtensionLists.h"

namespace {

// Locale-independent: only ASCII letters change, as the C locale's toupper does.
inline uint32_t UpperAscii(uint8_t b)
{
    return (b >= 'a' && b <= 'z') ? b - 'a' + 'A' : b;
}

}  // namespace

CFilterHashTable::CFilterHashTable()
{
    InitCryptTable();
}

void CFilterHashTable::InitCryptTable()
{
    uint32_t seed = 0x100001;
    for (uint32_t column = 0; column < 256; ++column) {
        for (uint32_t row = 0; row < 5; ++row) {
            // The seed stays below 0x2AAAAB, so the product is at most 349,525,253 and cannot
            // overflow 32 bits.
            seed = (seed * 125 + 3) % 0x2AAAAB;
            const uint32_t high = seed & 0xFFFF;
            seed = (seed * 125 + 3) % 0x2AAAAB;
            const uint32_t low = seed & 0xFFFF;
            m_cryptTable[row * 256 + column] = (high << 16) | low;
        }
    }
}

uint32_t CFilterHashTable::HashString(const char* key, uint32_t row) const
{
    uint32_t s1 = 0x7FED7FED;
    uint32_t s2 = 0xEEEEEEEE;
    if (!key || row > 2) return s1;
    // Bytes are read unsigned so that those above 127 index the row forwards, not with a negative
    // offset.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
        const uint32_t b = UpperAscii(*p);
        s1 = m_cryptTable[row * 256 + b] ^ (s1 + s2);
        s2 = s2 * 97 + b + s1;
    }
    return s1;
}

bool CFilterHashTable::Insert(const char* key, uint32_t category)
{
    if (!key) return false;
    const uint32_t h0 = HashString(key, 0);
    // The mask works as a modulo because the slot count is a power of two: 0x7FED7FED gives slot
    // 2029.
    const uint32_t start = h0 & (kSlotCount - 1);
    uint32_t slot = start;
    while (m_slots[slot].used != 0) {
        slot = (slot + 1) & (kSlotCount - 1);
        if (slot == start) return false;  // full
    }
    m_slots[slot] = Slot{category, 1, HashString(key, 1), HashString(key, 2)};
    return true;
}

int32_t CFilterHashTable::Find(const char* key) const
{
    if (!key) return -1;
    const uint32_t h1 = HashString(key, 1);
    const uint32_t h2 = HashString(key, 2);
    const uint32_t start = HashString(key, 0) & (kSlotCount - 1);
    uint32_t slot = start;
    // A free slot does not end the search: the whole circle is walked.
    do {
        const Slot& s = m_slots[slot];
        // Of duplicate keys the one inserted first is met first, so its category wins.
        if (s.used != 0 && s.hash1 == h1 && s.hash2 == h2) return static_cast<int32_t>(slot);
        slot = (slot + 1) & (kSlotCount - 1);
    } while (slot != start);
    return -1;
}

void CFilterHashTable::AddExtensionList(const char* list, uint32_t category)
{
    if (!list || !*list) return;
    const std::string text(list);
    size_t begin = 0;
    while (true) {
        const size_t end = text.find(';', begin);
        // "jpg;;png" gives "jpg", an empty piece and "png"; a trailing ';' also gives an empty
        // piece.
        const std::string piece =
            text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        Insert(piece.c_str(), category);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
}

uint32_t CFilterHashTable::GetCategory(int32_t slot) const
{
    // A failed lookup's -1 ends here as category 0.
    if (slot < 0 || static_cast<uint32_t>(slot) >= kSlotCount) return 0;
    return m_slots[slot].category;
}

void LoadCategoryExtensions(CFilterHashTable* table)
{
    LoadCategoryExtensions(table, GetCategoryExtensionLists());
}

void LoadCategoryExtensions(CFilterHashTable* table, const CategoryExtensionListsSnapshot& lists)
{
    if (!table) return;
    for (uint32_t i = 0; i < kCategoryListCount; ++i) table->AddExtensionList(lists.lists[i].c_str(), i + 2);
}
