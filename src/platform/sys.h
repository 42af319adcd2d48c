// The thin platform layer under every service module: environment, paths, files with
// permission bits and flushes, the clock, and the running process. No OS header leaks out;
// sys_linux.cpp and sys_windows.cpp hold the per-OS halves, sys.cpp the portable part.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ostext.h"
#include "base/scopedhandle.h"

namespace orvex::sys {

namespace fs = std::filesystem;

// ---- text and paths -------------------------------------------------------------------------

// Joins a relative path written with forward slashes to a folder, with the platform's
// separator ("/" becomes "\" on Windows), and cleans the result: doubled and trailing
// separators vanish.
fs::path joinClean(const fs::path& folder, std::string_view relative);

// Unicode simple lower case of a UTF-8 text (utf8proc on Linux, LCMapStringEx on Windows).
// Bytes that are not valid UTF-8 become U+FFFD.
std::string unicodeLower(std::string_view utf8);

// ---- environment ----------------------------------------------------------------------------

// The variable's value; nullopt when it is not set. An empty value is returned as such.
std::optional<std::string> getEnv(const char* name);
void setEnv(const char* name, std::string_view value);  // tests and tools only
// The folder that holds per-user application data: LOCALAPPDATA when set and not empty; on
// Linux then $XDG_DATA_HOME, then $HOME/.local/share. nullopt when none is available.
std::optional<fs::path> localAppData();
void unsetEnv(const char* name);

// ---- files ----------------------------------------------------------------------------------

// The handle of an OutFile, kept as an integer so that this header stays free of the platform's
// own: a file descriptor on Linux, a HANDLE on Windows; -1 (INVALID_HANDLE_VALUE) is none.
struct OutFileHandleTraits {
    using type = std::intptr_t;
    static type invalid() { return -1; }
    static void close(type handle);  // per OS
};

// A file opened for writing. Movable, not copyable; closes itself.
class OutFile {
public:
    enum class Mode { Truncate, Append };

    // Creates the file when missing with the given permission bits (ignored on Windows).
    static Result<OutFile> open(const fs::path& path, unsigned permissions, Mode mode = Mode::Truncate);

    OutFile() = default;

    Result<void> write(std::span<const char> bytes);
    Result<void> write(std::string_view text) { return write(std::span<const char>(text.data(), text.size())); }
    // Flushes to stable storage (fsync / FlushFileBuffers).
    Result<void> sync();
    void close() { handle_.reset(); }
    bool isOpen() const { return handle_.valid(); }
    const fs::path& path() const { return path_; }
    std::intptr_t nativeHandle() const { return handle_.get(); }

private:
    OutFile(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
    ScopedHandle<OutFileHandleTraits> handle_;
    fs::path path_;
};

// Writes the whole content to path+".tmp" (created or truncated with `permissions`), then
// renames it over `path`. The first error is returned; the ".tmp" sibling may then remain.
Result<void> writeFileReplacing(const fs::path& path, std::string_view content, unsigned permissions);

// Renames `from` over `to`, replacing an existing file.
Result<void> renameReplacing(const fs::path& from, const fs::path& to);

// Creates the folder and its missing parents; new folders get `permissions` (POSIX only).
Result<void> createDirs(const fs::path& path, unsigned permissions);

// Reads a whole file. The error's isNotFound() tells a missing file from other failures.
Result<std::string> readFile(const fs::path& path);

// ---- clock ----------------------------------------------------------------------------------

struct LocalTime {
    std::tm tm{};
    int microseconds = 0;
    long utcOffsetSeconds = 0;
};
LocalTime localTime(std::chrono::system_clock::time_point t);
std::tm utcTime(std::chrono::system_clock::time_point t);

// "2026-12-15T10:04:05+01:00" (local, seconds, zone offset).
std::string rfc3339Local(std::chrono::system_clock::time_point t);
// "2026-12-15T09:04:05Z" (UTC, seconds).
std::string rfc3339Utc(std::chrono::system_clock::time_point t);

// ---- this process ---------------------------------------------------------------------------

Result<fs::path> executablePath();
std::uint32_t processId();
// Whether standard output is a terminal (a console on Windows), not a pipe or a file.
bool stdoutIsTerminal();

// The process arguments after the program name, as UTF-8.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// The calling thread's stack, one frame a line, for fault reports.
std::string stackTrace();

}  // namespace orvex::sys
