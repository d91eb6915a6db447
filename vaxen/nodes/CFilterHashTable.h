#pragma once
// Fixed 2048-slot extension table: each slot keeps two further hashes of its key instead of the key,
// so a lookup costs one hash pass and a short probe. Used by the category filter and by the RAW
// searcher (which owns a table of its own). Keys are compared ignoring ASCII case.

#include <array>
#include <cstdint>

class CFilterHashTable {
public:
    static constexpr uint32_t kSlotCount = 2048;

    struct Slot {
        uint32_t category = 0;
        uint32_t used = 0;
        uint32_t hash1 = 0;
        uint32_t hash2 = 0;
    };

    CFilterHashTable();  // zeroed slots, crypt table built

    void InitCryptTable();
    // Row 0..2; an empty key gives 0x7FED7FED.
    uint32_t HashString(const char* key, uint32_t row) const;
    // False when the table is full or key is null. Duplicates take a further slot.
    bool Insert(const char* key, uint32_t category);
    // Slot index of the key, -1 when absent.
    int32_t Find(const char* key) const;
    // Inserts every piece of a ';'-separated list, empty pieces included (an empty piece makes names
    // ending in a dot belong to the category). An empty list adds nothing.
    void AddExtensionList(const char* list, uint32_t category);
    // Category stored at a slot index from Find.
    uint32_t GetCategory(int32_t slot) const;

private:
    std::array<Slot, kSlotCount> m_slots{};
    std::array<uint32_t, 1280> m_cryptTable{};
};

struct CategoryExtensionListsSnapshot;

// AddExtensionList of the five CategoryExtensionLists with categories 2, 3, 4, 5, 6 in that order.
void LoadCategoryExtensions(CFilterHashTable* table);
// The same from lists taken at one moment.
void LoadCategoryExtensions(CFilterHashTable* table, const CategoryExtensionListsSnapshot& lists);
