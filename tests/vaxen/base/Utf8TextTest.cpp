// Strict UTF-8 into fixed fields: what the device records and the recognisers store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Utf8Text.h"

namespace {

TEST(Utf8TextTest, RecordTextsAreTerminatedValidUtf8)
{
    const struct {
        std::string in;
        size_t size;
        std::string out;
    } cases[] = {
        {"KINGSTON", 100, "KINGSTON"},
        {"Fotos \xC3\xA9t\xC3\xA9", 100, "Fotos \xC3\xA9t\xC3\xA9"},
        {"ab\xC3\xA9", 4, "ab"},               // a character is never split
        {"\xFF\xFEname\x80", 100, "??name?"},  // stray bytes become '?'
        {"\xED\xA0\x80x", 100, "???x"},        // an encoded surrogate is not UTF-8
        {"\xF0\x9F\x98\x80!", 100, "\xF0\x9F\x98\x80!"},
        {std::string("cut\0here", 8), 100, "cut"},
        {std::string(200, 'x'), 100, std::string(99, 'x')},
    };
    for (const auto& c : cases) {
        std::vector<char> field(c.size, 'Z');
        CopyUtf8Text(field.data(), field.size(), c.in);
        EXPECT_EQ(std::string(BoundedText(field.data(), field.size())), c.out);
        EXPECT_EQ(field.back(), 0) << "always terminated";
    }
}

TEST(Utf8TextTest, SequenceLengths)
{
    const struct {
        std::string bytes;
        size_t length;
    } cases[] = {
        {"a", 1},
        {std::string(1, '\0'), 1},
        {"\xC3\xA9", 2},
        {"\xC0\x80", 0},          // overlong
        {"\xE0\x80\x80", 0},      // overlong
        {"\xED\xA0\x80", 0},      // surrogate
        {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
        {"\x80", 0},
        {"\xE2\x82", kUtf8CutSequence},
        {"\xE2\x28\xA1", 0},  // a bad second byte before the end is no cut
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8SequenceLength(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.length);
    }
}

}  // namespace
