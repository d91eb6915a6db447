// The summary-information property set of a compound document: byte strings are read in the code
// page the set names (property 1), so a Japanese author (code page 932), a West European title
// (1252) and a Chinese one (936) keep their characters; a set that names none is read as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw/ole/OlePropertySetReader.h"

namespace {

void Le32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A summary set with an optional code page (0: none) and the author as the given bytes.
std::vector<uint8_t> SummarySet(uint16_t codePage, const std::string& authorBytes)
{
    struct Property {
        uint32_t id;
        std::vector<uint8_t> value;  // type and payload
    };
    std::vector<Property> props;
    if (codePage) props.push_back({1, {2, 0, 0, 0, uint8_t(codePage), uint8_t(codePage >> 8), 0, 0}});
    std::vector<uint8_t> text;
    Le32(text, 30);
    Le32(text, static_cast<uint32_t>(authorBytes.size() + 1));
    text.insert(text.end(), authorBytes.begin(), authorBytes.end());
    text.push_back(0);
    while (text.size() % 4) text.push_back(0);
    props.push_back({4, text});
    std::vector<uint8_t> values, pairs;
    const uint32_t base = 8 + 8 * static_cast<uint32_t>(props.size());
    for (const Property& p : props) {
        Le32(pairs, p.id);
        Le32(pairs, base + static_cast<uint32_t>(values.size()));
        values.insert(values.end(), p.value.begin(), p.value.end());
    }
    std::vector<uint8_t> set = {0xFE, 0xFF, 0, 0, 0x0A, 0, 2, 0};
    set.resize(24, 0);
    Le32(set, 1);
    const uint8_t fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                               0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
    set.insert(set.end(), fmtid, fmtid + 16);
    Le32(set, 48);
    Le32(set, base + static_cast<uint32_t>(values.size()));
    Le32(set, static_cast<uint32_t>(props.size()));
    set.insert(set.end(), pairs.begin(), pairs.end());
    set.insert(set.end(), values.begin(), values.end());
    return set;
}

TEST(OleSummary, ByteStringsAreReadInTheSetsCodePage)
{
    struct Case {
        const char* what;
        uint16_t codePage;
        std::string bytes;
        std::string author;  // UTF-8
    };
    const Case cases[] = {
        {"Japanese, code page 932", 932, "\x89\xCD\x94\x6E\x89\xAE", "河馬屋"},
        {"West European, code page 1252", 1252, "Caf\xE9", "Café"},
        {"Chinese, code page 936", 936, "\xD6\xD0\xCE\xC4", "中文"},
        {"UTF-8, code page 65001", 65001, "Zoë", "Zoë"},
        {"no code page, GBK bytes", 0, "\xD6\xD0\xCE\xC4", "中文"},
        {"no code page, ASCII", 0, "kawait", "kawait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OlePropertySetReader reader;
        DocumentTags tags;
        ASSERT_TRUE(reader.Read(SummarySet(c.codePage, c.bytes), &tags));
        EXPECT_EQ(tags.author, c.author);
    }
}

}  // namespace
