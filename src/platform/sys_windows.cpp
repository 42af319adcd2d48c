#include "platform/sys.h"
#include "base/scopedhandle_windows.h"
#include "base/utf16.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <vector>

namespace orvex::sys {

namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::string unicodeLower(std::string_view utf8) {
    // Converting to UTF-16 already turns invalid bytes into U+FFFD.
    const std::wstring w = widen(utf8);
    if (w.empty()) return {};
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), nullptr,
                                  0, nullptr, nullptr, 0);
    if (n <= 0) return std::string(utf8);
    std::wstring lower(static_cast<size_t>(n), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), lower.data(), n,
                    nullptr, nullptr, 0);
    return narrow(lower);
}

std::optional<std::string> getEnv(const char* name) {
    const std::wstring wname = widen(name);
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

void setEnv(const char* name, std::string_view value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    // Keep the C runtime's copy in step for code that reads it through getenv.
    _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void unsetEnv(const char* name) {
    ::SetEnvironmentVariableW(widen(name).c_str(), nullptr);
    _wputenv_s(widen(name).c_str(), L"");
}

std::optional<fs::path> localAppData() {
    auto v = getEnv("LOCALAPPDATA");
    if (!v || v->empty()) return std::nullopt;
    return u8path(*v);
}

// ---- OutFile ----

Result<OutFile> OutFile::open(const fs::path& path, unsigned, Mode mode) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes WriteFile() always append, which matches
    // POSIX O_APPEND semantics.
    const DWORD access = mode == Mode::Append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
    const DWORD disposition = mode == Mode::Append ? OPEN_ALWAYS : CREATE_ALWAYS;
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(Error::file("open", path, lastError()));
    return OutFile(reinterpret_cast<std::intptr_t>(h), path);
}

void OutFileHandleTraits::close(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

Result<void> OutFile::write(std::span<const char> bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(asHandle(handle_.get()), p, chunk, &written, nullptr))
            return std::unexpected(Error::file("write", path_, lastError()));
        p += written;
        left -= written;
    }
    return {};
}

Result<void> OutFile::sync() {
    if (!::FlushFileBuffers(asHandle(handle_.get()))) return std::unexpected(Error::file("sync", path_, lastError()));
    return {};
}

// ---- files ----

Result<void> renameReplacing(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto ec = lastError();
        return std::unexpected(Error(fmt::format("rename {} {}: {}", toUtf8(from), toUtf8(to), errorText(ec)), ec));
    }
    return {};
}

Result<void> createDirs(const fs::path& path, unsigned) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(Error::file("mkdir", path, ec));
    if (!fs::is_directory(path, ec))
        return std::unexpected(Error::file("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
    return {};
}

Result<std::string> readFile(const fs::path& path) {
    const ScopedFileHandle h(::CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::unexpected(Error::file("open", path, lastError()));
    std::string out;
    std::vector<char> buf(65536);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
            return std::unexpected(Error::file("read", path, lastError()));
        if (n == 0) break;
        out.append(buf.data(), n);
    }
    return out;
}

// ---- clock ----

LocalTime localTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    LocalTime lt;
    localtime_s(&lt.tm, &secs);
    lt.microseconds = static_cast<int>(us % 1000000);
    std::tm utc{};
    gmtime_s(&utc, &secs);
    utc.tm_isdst = 0;
    std::tm local = lt.tm;
    local.tm_isdst = 0;
    lt.utcOffsetSeconds = static_cast<long>(_mkgmtime(&local) - _mkgmtime(&utc));
    return lt;
}

std::tm utcTime(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_s(&tm, &secs);
    return tm;
}

// ---- this process ----

Result<fs::path> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::unexpected(Error::system("GetModuleFileNameW", lastError()));
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::uint32_t processId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool stdoutIsTerminal() {
    DWORD mode = 0;
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return out && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode);
}

std::vector<std::string> commandLineArgs(int, char**) {
    // argv holds the ANSI code page's texts; the wide command line holds what the user typed.
    int n = 0;
    const ScopedLocalMemory<wchar_t**> wargv(::CommandLineToArgvW(::GetCommandLineW(), &n));
    std::vector<std::string> args;
    if (!wargv) return args;
    for (int i = 1; i < n; ++i) args.push_back(narrow(wargv.get()[i]));
    return args;
}

std::string stackTrace() {
    void* frames[64];
    const USHORT n = ::CaptureStackBackTrace(0, 64, frames, nullptr);
    HMODULE self = ::GetModuleHandleW(nullptr);
    std::string out;
    for (USHORT i = 0; i < n; ++i) {
        const auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
        out += fmt::format("orvex-launcher.exe+0x{:x}\n", addr - reinterpret_cast<std::uintptr_t>(self));
    }
    return out;
}

}  // namespace orvex::sys
