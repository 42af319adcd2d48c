// Runs a real program as a user would, and collects its exit status and output.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::testing {

struct ProcessOptions {
    std::vector<std::string> args;                          // after the program name
    std::map<std::string, std::optional<std::string>> env;  // set (value) or removed (nullopt)
    std::filesystem::path workingDir;                       // empty: the test's own
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
};

struct ProcessResult {
    int exitCode = -1;        // the exit status; -1 when it did not exit normally
    int signal = 0;           // POSIX: the signal that ended it
    bool timedOut = false;
    std::string out;          // standard output (CR LF folded to LF on Windows)
    std::string err;          // standard error
};

ProcessResult runProcess(const std::filesystem::path& program, const ProcessOptions& options);

// The launcher built beside the tests.
std::filesystem::path launcherExe();

}  // namespace orvex::testing
