// The shared text helpers: ASCII case, hexadecimal, percent-encoding and well-formed UTF-8.
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvex {
namespace {

using namespace std::string_literals;

TEST(TextTest, AsciiCaseFoldsOnlyAsciiLetters) {
    EXPECT_EQ(asciiLower("ABCdef-XYZ_09@[`{"), "abcdef-xyz_09@[`{");
    // A byte of a UTF-8 letter stays what it is, whatever the locale says of it.
    EXPECT_EQ(asciiLower("\xC3\x84Z"), "\xC3\x84z");
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"HogwartsLegacy.EXE", "hogwartslegacy.exe", true},
        {"ABCDEF0123", "abcdef0123", true},
        {"", "", true},
        {"a", "ab", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC3\x84", "\xC3\xA4", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.same) << "'" << c.a << "' ~ '" << c.b << "'";
}

TEST(TextTest, HexadecimalBothWays) {
    EXPECT_EQ(hexEncode(""), "");
    EXPECT_EQ(hexEncode("\x00\x0f\x10\xab\xff"s), "000f10abff");
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        if (!digit) {
            EXPECT_EQ(hexDigitValue(ch), -1) << c;
        }
    }
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
}

TEST(TextTest, PercentEncodingRoundTripsEveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string encoded = percentEncode(all);
    EXPECT_EQ(percentEncode("Caf\xE9 50%\n"), "Caf%E9 50%25%0A");
    EXPECT_EQ(percentDecode(encoded), all);
    struct Case {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"%2f%2F", "//"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%4g", std::nullopt},
        {"a%", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(percentDecode(c.text), c.bytes) << c.text;
}

TEST(TextTest, Utf8WellFormedness) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::string replaced;  // what withValidUtf8 makes of it
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ASCII", "plain text", true, "plain text"},
        {"two to four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xAE", true, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xAE"},
        {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"stray continuation byte", "a\x80z", false, "a" + fffd + "z"},
        {"overlong two bytes", "\xC0\xAF", false, fffd + fffd},
        {"overlong three bytes", "\xE0\x80\xAF", false, fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"cut at the end", "ok\xE2\x82", false, "ok" + fffd + fffd},
        {"cut by the next character", "\xE2\x82z", false, fffd + fffd + "z"},
        {"Latin-1", "Caf\xE9", false, "Caf" + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidUtf8(c.text), c.valid);
        EXPECT_EQ(withValidUtf8(c.text), c.replaced);
        EXPECT_TRUE(isValidUtf8(withValidUtf8(c.text)));
    }
}

}  // namespace
}  // namespace orvex
