// Seeded random inputs for the parsers of outside text: the UTF-8 decoder against glibc's iconv, and
// the INI reader over arbitrary bytes. Run under the sanitizers, a read or write out of bounds fails.
#include "base/CIniFile.h"
#include "base/UnicodeConvert.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace {

// Pieces that random texts are made of: well-formed characters of each length, and broken ones.
const std::vector<std::string> kPieces = {
    "a",
    "Z",
    "\n",
    "=",
    "[",
    "]",
    "\xC3\xA9",
    "\xE6\x97\xA5",
    "\xF0\x9F\x98\x80",
    "\xF4\x8F\xBF\xBF",
    "\x80",
    "\xC3",
    "\xE6\x97",
    "\xC0\xAF",
    "\xED\xA0\x80",
    "\xF8\x88\x80\x80\x80",
    "\xFF",
    "\xF4\x90\x80\x80",
};

// Joins up to 23 parts, about one in five a raw byte of any value, zero included, and the others
// taken from the table. The generator is passed by reference, so each call continues the sequence;
// with the fixed seeds, a failing round comes back on every run.
std::string RandomText(std::mt19937& random)
{
    std::string text;
    int pieces = static_cast<int>(random() % 24);
    for (int i = 0; i < pieces; ++i) {
        if (random() % 5 == 0)
            text.push_back(static_cast<char>(random() % 256));
        else
            text += kPieces[random() % kPieces.size()];
    }
    return text;
}

// iconv's reading; false when the text is malformed, cut, or goes beyond U+10FFFF.
bool IconvDecode(const std::string& text, std::vector<wchar_t>* out)
{
    iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
    // A character takes at least one byte, so one slot per byte plus a spare cannot run out. A
    // failed conversion therefore means bad or cut input, never a full buffer.
    out->assign(text.size() + 1, 0);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* dst = reinterpret_cast<char*>(out->data());
    size_t outLeft = out->size() * sizeof(wchar_t);
    bool ok = iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    // outLeft counts unused bytes, not characters. For "a" with a 4-byte wchar_t the buffer has 8
    // bytes, 4 stay unused, and 2 - 1 leaves one character.
    out->resize(out->size() - outLeft / sizeof(wchar_t));
    for (wchar_t c : *out)
        if (static_cast<uint32_t>(c) > 0x10FFFF) ok = false;  // glibc lets these through; Unicode ends there
    return ok;
}

TEST(RandomInputTest, DecoderAgreesWithIconvAndStaysInBounds)
{
    std::mt19937 random(20240229);
    int wellFormedTexts = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = RandomText(random);
        // From 1 to 40 characters, while texts can be longer, so decoding into a buffer that is
        // too small is covered as well. The extra slot holds a marker that must survive.
        const int64_t capacity = 1 + static_cast<int64_t>(random() % 40);
        std::vector<wchar_t> wide(static_cast<size_t>(capacity) + 1, L'#');
        int64_t n = Utf8ToWide(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<int64_t>(text.size()), wide.data(), capacity);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, capacity);
        ASSERT_EQ(wide[static_cast<size_t>(capacity)], L'#');

        std::vector<wchar_t> expected;
        const bool wellFormed = IconvDecode(text, &expected);
        // The validator takes a C string and would stop at an embedded zero, while iconv reads the
        // full length; such texts cannot be compared.
        if (text.find('\0') == std::string::npos) {
            EXPECT_EQ(IsUtf8String(text.c_str()), wellFormed) << round;
        }
        // For malformed text only the bounds checked above count, as the decoder's result then
        // follows rules of its own.
        if (wellFormed) {
            ++wellFormedTexts;
            // iconv was given room for the whole text, so its result is cut to what the decoder
            // was allowed to write.
            if (expected.size() > static_cast<size_t>(capacity))
                expected.resize(static_cast<size_t>(capacity));
            wide.resize(static_cast<size_t>(n));
            ASSERT_EQ(wide, expected) << round;
        }

        const uint64_t size = 1 + random() % 32;
        std::vector<char> out(size + 4, '#');
        // The returned count leaves out the terminating zero, so it must stay below size, and the
        // zero must sit exactly at that index. The marker just past size shows an overrun.
        uint64_t written = Utf8ToMultiByte(reinterpret_cast<const uint8_t*>(text.data()),
                                           static_cast<int64_t>(text.size()), out.data(), size);
        ASSERT_LT(written, size);
        ASSERT_EQ(out[written], 0);
        ASSERT_EQ(out[size], '#');
    }
    EXPECT_GT(wellFormedTexts, 300);  // the comparison with iconv did take place
}

TEST(RandomInputTest, IniReaderTakesAnyBytes)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("random.ini");
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string text = RandomText(random) + RandomText(random);
        // Every tenth round adds 3000 key characters before the equals sign and 2000 after it, so
        // that one line spans several of the reader's 1023-character pieces.
        if (round % 10 == 0) text += std::string(3000, 'k') + "=" + std::string(2000, 'v');
        ASSERT_TRUE(kvtest::WriteFileText(path, text));
        CIniFile ini;
        int32_t result = ini.Load(path.c_str());
        ASSERT_TRUE(result == 0 || result == -1);
        std::string value;
        // Checked after failed loads too, since the sections read before the failure remain. Each
        // stored pair must be found again, except that an empty value is reported as -1.
        for (const auto& [section, keys] : ini.Sections())
            for (const auto& [key, stored] : keys)
                EXPECT_EQ(ini.GetValue(section, key, value), stored.empty() ? -1 : 0);
    }
}

}  // namespace
