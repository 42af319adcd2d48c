// Test stand-in for find.exe, whose Wine version rejects /I. Prints the lines of standard
// input that contain the quoted text, ignoring case with /I; exit status 0 when one did, else 1.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

int main(int argc, char** argv) {
    bool ignoreCase = false;
    std::string needle;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/I") == 0 || std::strcmp(argv[i], "/i") == 0) ignoreCase = true;
        else needle = argv[i];
    }
    if (ignoreCase) needle = lower(needle);
    bool found = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        if ((ignoreCase ? lower(line) : line).find(needle) == std::string::npos) continue;
        found = true;
        std::cout << line << '\n';
    }
    return found ? 0 : 1;
}
