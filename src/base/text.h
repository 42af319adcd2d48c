// Small text helpers the whole launcher shares: ASCII case, hexadecimal, percent-encoding and
// well-formed UTF-8. None of them looks at the locale: digests, keys, schemes and paths are
// compared the same way on every machine.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvex {

// 'A'–'Z' to 'a'–'z'; every other byte as it is.
char asciiLower(char c);
std::string asciiLower(std::string_view s);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Two lower-case hexadecimal digits per byte ("0a1b…").
std::string hexEncode(std::span<const unsigned char> bytes);
std::string hexEncode(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1 when `c` is none.
int hexDigitValue(char c);

// Printable ASCII other than '%' as it is, every other byte as %XX (upper-case digits).
std::string percentEncode(std::string_view bytes);
// The bytes of a percent-encoded text, or nothing when a '%' is not followed by two hexadecimal
// digits.
std::optional<std::string> percentDecode(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none does there
// (a stray continuation byte, a cut, overlong or surrogate sequence, or one beyond U+10FFFF).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i);
bool isValidUtf8(std::string_view s);
// `s` with U+FFFD in place of every byte that does not begin a well-formed UTF-8 sequence.
std::string withValidUtf8(std::string_view s);

}  // namespace orvex
