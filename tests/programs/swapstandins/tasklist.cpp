// Test stand-in for tasklist.exe, which Wine only stubs. Answers the swap script's
// `tasklist /FI "PID eq N"` with a row naming N while that process runs, and otherwise with
// the line Windows prints when no task matches.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    unsigned long pid = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (_stricmp(argv[i], "/FI") != 0) continue;
        const std::string filter = argv[i + 1];
        const size_t eq = filter.find("eq ");
        if (eq != std::string::npos) pid = std::strtoul(filter.c_str() + eq + 3, nullptr, 10);
    }
    bool running = false;
    if (HANDLE h = pid ? ::OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr) {
        running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
        ::CloseHandle(h);
    }
    if (running)
        std::printf("\nImage Name                     PID Session Name        Session#    Mem Usage\n"
                    "========================= ======== ================ =========== ============\n"
                    "orvex-launcher.exe        %8lu Console                    1     10,000 K\n",
                    pid);
    else
        std::printf("INFO: No tasks are running which match the specified criteria.\n");
    return 0;
}
