// Test stand-in for timeout.exe, which Wine lacks: `timeout /t N [/nobreak]` waits N seconds.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    unsigned long seconds = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (_stricmp(argv[i], "/t") == 0) seconds = std::strtoul(argv[i + 1], nullptr, 10);
    ::Sleep(seconds * 1000);
    return 0;
}
