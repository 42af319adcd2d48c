// What the fuzz targets share: a check that stops the run with a message, so that libFuzzer
// keeps the input as a crash (and the corpus replay fails), and a way to cut one input into
// several values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvex::fuzz {

[[noreturn]] inline void failed(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n%s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Cuts `data` at each `separator`, into at most `most` pieces (the last keeps the rest).
inline std::vector<std::string_view> split(std::string_view data, char separator, std::size_t most) {
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < most) {
        const std::size_t at = data.find(separator);
        if (at == std::string_view::npos) break;
        pieces.push_back(data.substr(0, at));
        data.remove_prefix(at + 1);
    }
    pieces.push_back(data);
    return pieces;
}

}  // namespace orvex::fuzz

#define FUZZ_CHECK(condition, ...)                                                          \
    do {                                                                                    \
        if (!(condition)) ::orvex::fuzz::failed(__FILE__, __LINE__, #condition, fmt::format(__VA_ARGS__)); \
    } while (0)
