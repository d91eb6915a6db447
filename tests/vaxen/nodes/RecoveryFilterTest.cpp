// The category filter, its hash table and the extension lists.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "nodes/CRecoveryFilter.h"
#include "nodes/CategoryExtensionLists.h"
#include "support/TestFileNode.h"

using kvtest::TestFileNode;

TEST(FilterHashTable, FindsKeysIgnoringCaseUntilFull)
{
    CFilterHashTable table;
    EXPECT_EQ(table.HashString("", 0), 0x7FED7FEDu);
    EXPECT_EQ(table.HashString("jpg", 1), table.HashString("JPG", 1));
    EXPECT_NE(table.HashString("jpg", 0), table.HashString("jpg", 1));
    EXPECT_EQ(table.Find("jpg"), -1);

    ASSERT_TRUE(table.Insert("jpg", 2));
    ASSERT_TRUE(table.Insert("JPG", 5));  // a second copy takes a second slot, found after the first
    // Lookup stops at the first copy, so the category stays 2 and the later 5 is not seen.
    EXPECT_EQ(table.GetCategory(table.Find("Jpg")), 2u);

    // Fill every slot: all keys stay findable, the next insert fails.
    CFilterHashTable full;
    for (uint32_t i = 0; i < CFilterHashTable::kSlotCount; ++i)
        ASSERT_TRUE(full.Insert(("k" + std::to_string(i)).c_str(), 2 + i % 5)) << i;
    EXPECT_FALSE(full.Insert("one-more", 3));
    // Keys go in as "k0" and are looked up as "K0". Since 97 leaves 2 when divided by 5,
    // successive samples run through categories 2, 4, 6, 3 and 5.
    for (uint32_t i = 0; i < CFilterHashTable::kSlotCount; i += 97) {
        const int32_t slot = full.Find(("K" + std::to_string(i)).c_str());
        ASSERT_GE(slot, 0) << i;
        EXPECT_EQ(full.GetCategory(slot), 2 + i % 5);
    }
    // No slot is empty now, so a search that ends only at an empty slot would run forever on an
    // absent key.
    EXPECT_EQ(full.Find("absent"), -1);
}

TEST(RecoveryFilter, CategoriesFromTheLists)
{
    // The filter exists before the lists are filled; it must still use them once they are.
    IRecoveryFilter* filter = GetRecoveryFilter();
    SetCategoryExtensionList(0, "jpg;png;gif");
    SetCategoryExtensionList(1, "mp3;wav");
    SetCategoryExtensionList(2, "mp4;mov");
    SetCategoryExtensionList(3, "zip;jpg;rar");  // jpg is also in list 0: the lower category wins
    SetCategoryExtensionList(4, "doc;;pdf;");    // empty pieces: names ending in a dot are documents
    filter->SetCategories(127);

    // List n gives bit 1 << n, and a name in no list gives 32. Only the part after the last dot
    // counts: "x.zip.gz" is 32 although zip is listed. "name." has an empty extension, which
    // matches the empty piece in list 4, while "noext" has no dot and so no extension at all.
    const std::pair<const char*, uint32_t> cases[] = {
        {"a.jpg", 1},     {"A.JPG", 1},     {"photo.Png", 1}, {"song.mp3", 2},    {"clip.mov", 4},
        {"x.tar.zip", 8}, {"x.zip.gz", 32}, {"a.rar", 8},     {"report.pdf", 16}, {"name.", 16},
        {"noext", 32},    {"a.xyz", 32},    {"", 32},         {".jpg", 1},        {"a..pdf", 16},
    };
    for (const auto& [name, bit] : cases) {
        TestFileNode file(1, 2, name);
        EXPECT_EQ(filter->GetCategoryBit(&file), bit) << '"' << name << '"';
    }
    TestFileNode unnamed(1, 2, nullptr);
    EXPECT_EQ(filter->GetCategoryBit(&unnamed), 32u);
    EXPECT_EQ(filter->GetCategoryBit(nullptr), 32u);
}

TEST(RecoveryFilter, SelectionMasks)
{
    // The lists and the filter are shared by the whole process, so each of the five lists is set
    // again; what an earlier test put there would otherwise still count.
    SetCategoryExtensionList(0, "jpg;png");
    SetCategoryExtensionList(1, "mp3");
    SetCategoryExtensionList(2, "");
    SetCategoryExtensionList(3, "zip");
    SetCategoryExtensionList(4, "pdf");
    IRecoveryFilter* filter = GetRecoveryFilter();
    // The name ends in a listed extension on purpose: the folder passes under mask 1 too, so its
    // name is not what decides.
    TestFileNode folder(1, 2, "Photos.zip", true);
    TestFileNode jpg(3, 1, "a.jpg");
    TestFileNode mp3(4, 1, "b.mp3");
    TestFileNode other(5, 1, "c");

    struct Case {
        uint32_t mask;
        bool folder, jpg, mp3, other;
    };
    // Masks 0 and 64 let everything through, just as 127 does. Otherwise a file passes if its bit
    // is in the mask: b.mp3 has bit 2, so it passes under 2 but not under 1 | 32.
    const Case cases[] = {
        {127, true, true, true, true},     {0, true, true, true, true},    {64, true, true, true, true},
        {1, true, true, false, false},     {2, true, false, true, false},  {32, true, false, false, true},
        {1 | 32, true, true, false, true}, {8, true, false, false, false},
    };
    for (const Case& c : cases) {
        filter->SetCategories(c.mask);
        EXPECT_EQ(filter->Match(&folder), c.folder) << c.mask;
        EXPECT_EQ(filter->Match(&jpg), c.jpg) << c.mask;
        EXPECT_EQ(filter->Match(&mp3), c.mp3) << c.mask;
        EXPECT_EQ(filter->Match(&other), c.other) << c.mask;
        EXPECT_FALSE(filter->Match(nullptr));
    }
    EXPECT_EQ(static_cast<CRecoveryFilter*>(filter)->GetLastMask(), 8u);
    // Later tests use the same filter, so the full selection is put back.
    filter->SetCategories(127);

    filter->SetEnabled(0);
    EXPECT_FALSE(filter->IsEnabled());
    // Any non-zero value has to switch it on, so 2 is tried and not just 1.
    filter->SetEnabled(2);
    EXPECT_TRUE(filter->IsEnabled());
    filter->Release();  // does nothing
    EXPECT_EQ(GetRecoveryFilter(), filter);
}

// The picker and the bridge change selection and lists while a scan thread asks.
TEST(RecoveryFilter, ChangesWhileAScanAsks)
{
    IRecoveryFilter* filter = GetRecoveryFilter();
    SetCategoryExtensionList(0, "jpg");
    std::atomic<bool> stop{false};
    std::thread scan([&] {
        TestFileNode jpg(3, 1, "a.jpg");
        TestFileNode txt(4, 1, "a.txt");
        while (!stop.load()) {
            const uint32_t bit = filter->GetCategoryBit(&jpg);
            EXPECT_TRUE(bit == 1 || bit == 16) << bit;
            // The answer depends on which mask is set at that moment, so it is not checked; the
            // call is there to run alongside the changes.
            filter->Match(&txt);
        }
    });
    for (int i = 0; i < 200; ++i) {
        filter->SetCategories(i % 2 ? 1 : 127);
        // jpg enters its new list before it leaves the old one. For i = 0 it joins list 4, then
        // leaves list 0; for i = 1 it goes back. In between it is in both and the lower category
        // wins, so the scan sees 1 or 16 but not 32.
        SetCategoryExtensionList(i % 2 ? 0 : 4, "jpg");
        SetCategoryExtensionList(i % 2 ? 4 : 0, "");
    }
    // The thread uses stop and filter by reference, so it has to be joined before they go out of
    // scope.
    stop = true;
    scan.join();
    filter->SetCategories(127);
}
