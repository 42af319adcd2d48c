// Real programs started by tests as a user would start them: a live child whose output is
// collected as it comes, so a test can wait for a line, end the program at that point, and then
// read its exit status and output.
//
//   ChildProcess p = startProcess(launcherExe(), options);
//   ASSERT_TRUE(p.waitForOutput("Installing ", 30s));
//   p.kill();                                  // as a crash would end it
//   const ProcessResult r = p.wait(10s);
//
//   const ProcessResult r = runProcess(launcherExe(), options);  // start, then wait
//
// A child gets /dev/null (NUL) as standard input and the test's environment with
// ProcessOptions::env applied. On Linux it leads a process group of its own, so a time-out ends
// it together with everything it started; a ChildProcess still running when it goes is ended
// the same way, so a failing test leaves nothing behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

// Changes to the test's environment for a program it starts: set (value) or removed (nullopt).
using Environment = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
    std::vector<std::string> args;                          // after the program name
    Environment env;                                        // set (value) or removed (nullopt)
    std::filesystem::path workingDir;                       // empty: the test's own
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};  // runProcess's limit
    // argv[0] as the program sees it (Linux: also as /proc shows it); empty: the program's path.
    std::string argv0;
};

struct ProcessResult {
    int exitCode = -1;        // the exit status; -1 when it did not exit normally
    int signal = 0;           // POSIX: the signal that ended it
    bool timedOut = false;    // ended by the test because its limit passed
    std::string out;          // standard output (CR LF folded to LF on Windows)
    std::string err;          // standard error
};

class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    std::uint32_t pid() const;

    // True once standard output holds `text`; false when `limit` passed or the output ended first.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds limit);
    // Ends the program at once, as a crash would; what it started lives on. wait() reaps it.
    void kill();
    // True once the program has ended (it is then reaped); false while it still runs after `limit`.
    bool waitForExit(std::chrono::milliseconds limit);
    // Waits up to `limit` for the program to end, and ends it (with what it started) when it has
    // not; then returns its status and the output that arrived until its pipes closed (a program
    // it started may hold them open a little longer, which is not awaited long).
    ProcessResult wait(std::chrono::milliseconds limit);

    struct Impl;  // per OS

private:
    friend ChildProcess startProcess(const std::filesystem::path&, const ProcessOptions&);
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts `program`; throws std::runtime_error ("spawn failed: …") when it cannot be started.
ChildProcess startProcess(const std::filesystem::path& program, const ProcessOptions& options);

// Linux: the test's environment with `changes` applied, as the NAME=value texts of an envp.
std::vector<std::string> environmentWith(const Environment& changes);

// Starts `program` and waits for it, up to options.timeout. A program that cannot be started
// gives exit code -1 and the reason in `err`.
ProcessResult runProcess(const std::filesystem::path& program, const ProcessOptions& options);

// A path of the build machine (an absolute Unix path from CMake) as this process reaches it:
// unchanged on Linux, through Wine's Z: drive (with backslashes) on Windows.
std::filesystem::path buildPath(std::string_view unixPath);

// The launcher built beside the tests.
std::filesystem::path launcherExe();

}  // namespace orvex::testing
