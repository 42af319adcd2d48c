// Stands in for the game in tests: a real process whose image name is the game's
// (the build names it HogwartsLegacy-Win64-Shipping.exe) and that exits by itself.
//
//   HogwartsLegacy-Win64-Shipping.exe [--live-ms N] [--record FILE] [ARG...]
//
// --live-ms N    lives N milliseconds, then exits with status 0 (default 60000)
// --record FILE  appends one line "<pid>\t<ARG...>" to FILE on start, so a test learns which
//                process a fake Steam started and which link it was given
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <process.h>
static unsigned long ownPid() { return static_cast<unsigned long>(_getpid()); }
#else
#include <unistd.h>
static unsigned long ownPid() { return static_cast<unsigned long>(getpid()); }
#endif

int main(int argc, char** argv) {
    long long liveMs = 60000;
    std::string record, rest;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--live-ms" && i + 1 < argc) {
            liveMs = std::atoll(argv[++i]);
        } else if (a == "--record" && i + 1 < argc) {
            record = argv[++i];
        } else {
            if (!rest.empty()) rest += ' ';
            rest += a;
        }
    }
    if (!record.empty()) {
        if (std::FILE* f = std::fopen(record.c_str(), "a")) {
            std::fprintf(f, "%lu\t%s\n", ownPid(), rest.c_str());
            std::fclose(f);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(liveMs));
    return 0;
}
