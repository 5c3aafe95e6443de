// Text forms shared by log lines and error texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorel {

// A string in double quotes with backslash escapes (the %q form): \" \\ \a \b \f \n \r \t \v,
// other control bytes and bytes of invalid UTF-8 as \xHH, non-printing code points as \uHHHH;
// printable UTF-8 is kept as it is.
std::string quote(std::string_view s);

// A duration in its short form: "0s", "5s", "1m30s", "1h0m0s", "1.5s", "250ms", "2µs".
std::string formatDuration(std::chrono::nanoseconds d);

// A list as its entries separated by single spaces inside square brackets: "[a b c]", "[]".
std::string formatList(const std::vector<std::string>& items);

std::string toLower(std::string_view s);

// Decodes the UTF-8 sequence at s[i]: its length with the code point in *cp, or 0 when it is not
// valid UTF-8 (truncated, overlong, a surrogate, or past U+10FFFF).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp);
std::string_view trimSpace(std::string_view s);

// The lines of a text, without their line ends (a last line without one counts too).
std::vector<std::string_view> splitLines(std::string_view s);
// The words of a text, separated by runs of ASCII white space.
std::vector<std::string_view> splitFields(std::string_view s);

}  // namespace vorel
