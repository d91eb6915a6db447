/*
 * Checks the conversions between UTF-8, wide characters and locale text, along with the small
 * helpers for code points, counting and comparing. Well-formed text is compared with what iconv
 * makes of it; malformed, cut and oversized input is compared with fixed tables, since there the
 * decoder follows its own rules. Output buffers in the table tests carry a marker just past the
 * permitted size to reveal an overrun. The locale test changes a setting of the whole process and
 * puts it back at its end.
 */
#include "base/UnicodeConvert.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Returns just the characters reported as written, so an empty result means that the decoder
// returned 0. The buffer has one slot more than the decoder is told about, and the marker there
// must survive.
std::vector<wchar_t> Decode(const std::vector<uint8_t>& source, int64_t capacity = 256)
{
    std::vector<wchar_t> out(static_cast<size_t>(capacity) + 1, L'#');
    int64_t n = Utf8ToWide(source.data(), static_cast<int64_t>(source.size()), out.data(), capacity);
    EXPECT_EQ(out[static_cast<size_t>(capacity)], L'#') << "wrote past the capacity";
    out.resize(static_cast<size_t>(n));
    return out;
}

// glibc's converter as an independent reader of well-formed UTF-8.
std::vector<wchar_t> IconvDecode(const std::string& text)
{
    iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // One slot per byte plus one is always enough, as no character is shorter than a byte.
    std::vector<wchar_t> out(text.size() + 1);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* dst = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size() * sizeof(wchar_t);
    EXPECT_NE(iconv(cd, &in, &inLeft, &dst, &outLeft), static_cast<size_t>(-1)) << text;
    iconv_close(cd);
    // Drops the unused tail; outLeft is in bytes and has to be converted to characters first.
    out.resize(out.size() - outLeft / sizeof(wchar_t));
    return out;
}

TEST(UnicodeConvertTest, WellFormedTextDecodesAsIconvReadsIt)
{
    // Some literals are split in two because a \x escape takes every hex digit that follows:
    // written in one piece, the e after \x9F or the b after \xBF would become part of the number.
    const std::string texts[] = {
        "plain ASCII",
        "\xC3\xA9",  // é
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x97\xA5\xE6\x9C\xAC",  // Grüße 日本
        "\xF0\x9F\x98\x80 smile",      // U+1F600, above the BMP: one character
        "\xF4\x8F\xBF\xBF",            // U+10FFFF
        "\xEF\xBB\xBF"
        "bom",
        "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80",  // each length's first/last
    };
    for (const std::string& text : texts) EXPECT_EQ(Decode(Bytes(text)), IconvDecode(text)) << text;
}

TEST(UnicodeConvertTest, MalformedAndCutInput)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<wchar_t> expected;
    };
    std::vector<uint8_t> many(40, 'a');
    many.insert(many.end(), {0xF4, 0x90, 0x80, 0x80, 'b'});  // U+110000 after 40 characters
    std::vector<uint8_t> few(10, 'a');
    few.insert(few.end(), {0xF8, 0x88, 0x80, 0x80, 0x80});  // a five-byte form after 10
    // Two kinds of damage have different results. A sequence cut off by the end of the input keeps
    // what came before it, so 'a', 'b', 0xC3 gives two characters, while a wrong byte makes the
    // whole result 0, even after good text. Overlong forms and surrogates count as wrong: 0xC0
    // 0xAF would yield 0x2F, a slash, and 0xED 0xA0 0x80 would yield 0xD800. For forms too large
    // for Unicode the position matters, which the 40-character and 10-character inputs show from
    // either side.
    const Case cases[] = {
        {"e acute", {0xC3, 0xA9}, {0xE9}},
        {"stray continuation at the start", {0x80, 'a'}, {}},
        {"lead byte then a letter", {0xC3, 0x41}, {}},
        {"cut after the lead byte", {'a', 'b', 0xC3}, {L'a', L'b'}},
        {"three-byte form cut after two", {'x', 0xE6, 0x97}, {L'x'}},
        {"empty", {}, {}},
        {"overlong slash", {0xC0, 0xAF, 'a'}, {}},
        {"overlong NUL in three bytes", {0xE0, 0x80, 0x80}, {}},
        {"surrogate", {0xED, 0xA0, 0x80}, {}},
        {"lead byte FE", {0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, {}},
        {"bad byte in the middle makes the whole result 0", {'a', 'b', 0xC3, 0xC3, 'c'}, {}},
        {"beyond U+10FFFF after more than 32 characters keeps them", many, std::vector<wchar_t>(40, L'a')},
        {"beyond U+10FFFF after 10 characters gives 0", few, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.expected) << c.name;

    std::vector<uint8_t> text = Bytes("abc\xC3\xA9");
    // The text has four characters and the buffer takes two; filling it is a normal end, not an
    // error.
    EXPECT_EQ(Decode(text, 2), (std::vector<wchar_t>{L'a', L'b'}));  // stops when full
    wchar_t one[1];
    // No capacity, no source and a negative length each give 0.
    EXPECT_EQ(Utf8ToWide(text.data(), 5, one, 0), 0);
    EXPECT_EQ(Utf8ToWide(nullptr, 5, one, 1), 0);
    EXPECT_EQ(Utf8ToWide(text.data(), -1, one, 1), 0);
}

TEST(UnicodeConvertTest, ToLocaleTextIsAlwaysTerminated)
{
    // Copied into a string because a later setlocale call may overwrite the storage its result
    // points to.
    std::string saved = setlocale(LC_ALL, nullptr);
    struct Case {
        const char* locale;
        std::string text;
        uint64_t size;
        std::string expected;
    };
    // The size includes the terminating zero. With size 4, "abcdef" leaves room for three letters.
    // Two accented letters need 4 bytes plus the zero, so only the first fits, and the free byte
    // is not filled with half of the second.
    const Case cases[] = {
        {"C", "Title", 64, "Title"},
        {"C",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         64,
         "Gr\xC3\xBC\xC3\x9F"
         "e"},                                                      // not lost under "C"
        {"C.UTF-8", "\xF0\x9F\x98\x80!", 64, "\xF0\x9F\x98\x80!"},  // above the BMP kept
        {"C.UTF-8", "abcdef", 4, "abc"},                            // cut, with a zero
        {"C.UTF-8", "\xC3\xA9\xC3\xA9", 4, "\xC3\xA9"},             // never half a character
        {"C", "\xC3", 64, ""},
        {"C", "", 64, ""},
    };
    for (const Case& c : cases) {
        ASSERT_NE(setlocale(LC_ALL, c.locale), nullptr) << c.locale;
        std::vector<char> out(static_cast<size_t>(c.size) + 8, '#');
        uint64_t n = Utf8ToMultiByte(reinterpret_cast<const uint8_t*>(c.text.data()),
                                     static_cast<int64_t>(c.text.size()), out.data(), c.size);
        EXPECT_EQ(n, c.expected.size()) << c.text;
        // Building the string from the bare pointer reads up to the first zero, so a missing
        // terminator would show up here as trailing markers.
        EXPECT_EQ(std::string(out.data()), c.expected) << c.text;
        EXPECT_EQ(out[static_cast<size_t>(c.size)], '#') << "wrote past the size";
    }
    // With size 1 there is room for the terminator alone: nothing is converted, but the zero must
    // still be written.
    char small[1] = {'#'};
    EXPECT_EQ(Utf8ToMultiByte(reinterpret_cast<const uint8_t*>("a"), 1, small, 1), 0u);
    EXPECT_EQ(small[0], 0);

    char back[64];
    setlocale(LC_ALL, "C.UTF-8");
    // The count is in bytes without the terminator: three plain letters and two letters of two
    // bytes each make 7.
    EXPECT_EQ(MultiByteToUtf8("Gr\xC3\xBC\xC3\x9F"
                              "e",
                              back, sizeof back),
              7u);
    EXPECT_STREQ(back,
                 "Gr\xC3\xBC\xC3\x9F"
                 "e");
    EXPECT_EQ(MultiByteToUtf8("abcdef", back, 4), 3u);
    EXPECT_STREQ(back, "abc");
    // The locale belongs to the whole process, so tests that run later would otherwise inherit
    // C.UTF-8.
    setlocale(LC_ALL, saved.c_str());
}

TEST(UnicodeConvertTest, ValidatorAndSmallHelpers)
{
    struct Case {
        const char* text;
        bool valid;
    };
    // The validator is stricter than the code point helpers below: it refuses surrogates, anything
    // beyond U+10FFFF and five-byte forms, although the helpers can encode and decode the longer
    // forms.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},
        {"\x80", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFF", false},
        {"a\xC3\x28", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsUtf8String(c.text), c.valid) << c.text;
    EXPECT_FALSE(IsUtf8String(nullptr));

    // The values sit on both sides of each change of length, such as 0x7FF with two bytes and
    // 0x800 with three. Six bytes carry 1 + 5 * 6 = 31 bits, so 0x7FFFFFFF is the largest value
    // that fits and 0x80000000 must give 0.
    const uint32_t codePoints[] = {0,       0x41,     0x7F,     0x80,     0x7FF,     0x800,     0xFFFF,
                                   0x10000, 0x10FFFF, 0x1FFFFF, 0x200000, 0x3FFFFFF, 0x4000000, 0x7FFFFFFF};
    const int lengths[] = {1, 1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6};
    for (size_t i = 0; i < std::size(codePoints); ++i) {
        uint8_t bytes[6];
        int n = CodePointToUtf8(codePoints[i], bytes);
        EXPECT_EQ(n, lengths[i]) << std::hex << codePoints[i];
        // Preset to a value not in the table, so a decoder that reports success without storing
        // anything is noticed.
        uint32_t back = 0xDEAD;
        EXPECT_EQ(Utf8ToCodePoint(bytes, n, &back), n);
        EXPECT_EQ(back, codePoints[i]);
        EXPECT_EQ(Utf8ToCodePoint(bytes, n - 1, &back), 0);  // cut: not one sequence
    }
    uint8_t bytes[6];
    EXPECT_EQ(CodePointToUtf8(0x80000000u, bytes), 0);

    // The limit is in bytes here. The text is 1 + 2 + 3 = 6 bytes long, so a limit of 100 ends at
    // the terminating zero; with 4, the last byte allowed is only the first of a three-byte
    // character.
    EXPECT_EQ(Utf8CharCount("a\xC3\xA9\xE6\x97\xA5", 100), 3);
    EXPECT_EQ(Utf8CharCount("a\xC3\xA9\xE6\x97\xA5", 4), 2);  // the cut character is not counted
    // The other way round: the limit is in characters and the result in bytes, 1 + 2 = 3.
    EXPECT_EQ(Utf8ByteCount("a\xC3\xA9\xE6\x97\xA5", 2), 3);
    EXPECT_EQ(Utf8ByteCount("a\xC3", 5), 2);  // stops at the terminating zero

    // For unequal strings only the sign of the result counts. Differences behind the limit are
    // ignored, SIZE_MAX serves as no limit, and a null string sorts before a non-empty one.
    EXPECT_LT(Utf8CompareN("abc", "abd", 3), 0);
    EXPECT_EQ(Utf8CompareN("abcX", "abcY", 3), 0);
    EXPECT_LT(Utf8CompareN("ab", "abc", 3), 0);  // shorter first
    EXPECT_GT(Utf8CompareN("abc", "ab", 3), 0);
    EXPECT_GT(Utf8CompareN("b", "abc", SIZE_MAX), 0);
    EXPECT_LT(Utf8CompareN(nullptr, "a", 3), 0);
}

}  // namespace
