#include "platform/sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utf8proc.h>

#include "base/scopedhandle_linux.h"

namespace orvex::sys {

std::string unicodeLower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            cp = 0xFFFD;
            n = 1;
        } else {
            cp = utf8proc_tolower(cp);
        }
        utf8proc_uint8_t buf[4];
        const utf8proc_ssize_t len = utf8proc_encode_char(cp, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
        p += n;
        left -= n;
    }
    return out;
}

std::optional<std::string> getEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void setEnv(const char* name, std::string_view value) { ::setenv(name, std::string(value).c_str(), 1); }
void unsetEnv(const char* name) { ::unsetenv(name); }

std::optional<fs::path> localAppData() {
    // LOCALAPPDATA first, so tests and Windows habits behave the same on Linux.
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"})
        if (auto v = getEnv(name); v && !v->empty()) return u8path(*v);
    if (auto home = getEnv("HOME"); home && !home->empty()) return u8path(*home) / ".local" / "share";
    return std::nullopt;
}

// ---- OutFile ----

Result<OutFile> OutFile::open(const fs::path& path, unsigned permissions, Mode mode) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, permissions);
    if (fd < 0) return std::unexpected(Error::file("open", path, lastError()));
    return OutFile(fd, path);
}

void OutFileHandleTraits::close(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

Result<void> OutFile::write(std::span<const char> bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_.get()), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::file("write", path_, lastError()));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

Result<void> OutFile::sync() {
    if (::fsync(static_cast<int>(handle_.get())) != 0) return std::unexpected(Error::file("sync", path_, lastError()));
    return {};
}

// ---- files ----

Result<void> renameReplacing(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(Error(fmt::format("rename {} {}: {}", toUtf8(from), toUtf8(to), errorText(lastError())),
                                     lastError()));
    return {};
}

Result<void> createDirs(const fs::path& path, unsigned permissions) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) TRY(createDirs(parent, permissions));
    if (::mkdir(path.c_str(), permissions) != 0 && errno != EEXIST)
        return std::unexpected(Error::file("mkdir", path, lastError()));
    if (!fs::is_directory(path, ec))
        return std::unexpected(Error::file("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
    return {};
}

Result<std::string> readFile(const fs::path& path) {
    const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::file("open", path, lastError()));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::file("read", path, lastError()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// ---- clock ----

LocalTime localTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    LocalTime lt;
    localtime_r(&secs, &lt.tm);
    lt.microseconds = static_cast<int>(us % 1000000);
    lt.utcOffsetSeconds = lt.tm.tm_gmtoff;
    return lt;
}

std::tm utcTime(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

// ---- this process ----

Result<fs::path> executablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error::file("readlink", "/proc/self/exe", ec));
    return p;
}

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string stackTrace() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += names ? names[i] : fmt::format("{}", frames[i]);
        out += '\n';
    }
    std::free(names);
    return out;
}

}  // namespace orvex::sys
