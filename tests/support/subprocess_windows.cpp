#include "support/subprocess.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/sys.h"
#include "support/subprocess_detail.h"
#include "support/wait.h"

namespace orvex::testing {

namespace {

using detail::OutputLog;

std::wstring wide(const std::string& s) { return sys::u8path(s).wstring(); }

std::wstring quoteArg(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// The current environment with the changes applied, sorted as Windows wants it.
std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::wstring, std::wstring> env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* e = block; *e; e += wcslen(e) + 1) {
            std::wstring entry(e);
            const auto eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : changes) {
        if (v) env[wide(k)] = wide(*v);
        else env.erase(wide(k));
    }
    std::wstring out;
    for (const auto& [k, v] : env) out += k + L"=" + v + L'\0';
    return out + L'\0';
}

// Takes in what both pipes hold until they end or the child's owner stops it. Peeking first
// keeps the thread from blocking in a read that only the last writer's exit would end.
void readLoop(ChildProcess::Impl& impl, HANDLE outRead, HANDLE errRead) {
    HANDLE pipes[2] = {outRead, errRead};
    int open = 2;
    while (open > 0 && !impl.stopReading) {
        bool progressed = false;
        for (int i = 0; i < 2; ++i) {
            if (!pipes[i]) continue;
            DWORD available = 0;
            if (!PeekNamedPipe(pipes[i], nullptr, 0, nullptr, &available, nullptr)) {
                CloseHandle(pipes[i]);
                pipes[i] = nullptr;
                impl.log.close(static_cast<OutputLog::Stream>(i));
                --open;
                continue;
            }
            if (available == 0) continue;
            char buf[65536];
            DWORD n = 0;
            if (ReadFile(pipes[i], buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) && n > 0) {
                impl.log.append(static_cast<OutputLog::Stream>(i), buf, n);
                progressed = true;
            }
        }
        if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 2; ++i)
        if (pipes[i]) {
            CloseHandle(pipes[i]);
            impl.log.close(static_cast<OutputLog::Stream>(i));
        }
}

}  // namespace

namespace detail {

void endAll(ChildProcess::Impl& impl) {
    if (!impl.reaped) TerminateProcess(reinterpret_cast<HANDLE>(impl.handle), 1);
}

}  // namespace detail

std::filesystem::path buildPath(std::string_view unixPath) {
    std::string p(unixPath);
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    return sys::u8path(p).make_preferred();
}

ChildProcess startProcess(const std::filesystem::path& program, const ProcessOptions& options) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &sa, 0))
        throw std::runtime_error("spawn failed: pipe: " + std::to_string(GetLastError()));
    if (!CreatePipe(&errRead, &errWrite, &sa, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        throw std::runtime_error("spawn failed: pipe: " + std::to_string(GetLastError()));
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);

    std::wstring cmd = quoteArg(options.argv0.empty() ? program.wstring() : wide(options.argv0));
    for (const auto& a : options.args) cmd += L" " + quoteArg(wide(a));
    std::wstring envBlock = environmentBlock(options.env);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = options.workingDir.wstring();
    const std::wstring exe = program.wstring();
    // With the program named, a command line that does not start with its path (argv0) still
    // runs the right file.
    const BOOL ok = CreateProcessW(options.argv0.empty() ? nullptr : exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT, envBlock.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                   &si, &pi);
    const DWORD error = GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(nul);
    if (!ok) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        throw std::runtime_error("spawn failed: " + std::to_string(error));
    }
    CloseHandle(pi.hThread);
    auto impl = std::make_unique<ChildProcess::Impl>(true);
    impl->pid = pi.dwProcessId;
    impl->handle = reinterpret_cast<std::intptr_t>(pi.hProcess);
    impl->reader = std::thread(readLoop, std::ref(*impl), outRead, errRead);
    return ChildProcess(std::move(impl));
}

ChildProcess::~ChildProcess() {
    if (!impl_) return;
    if (!impl_->reaped) {
        detail::endAll(*impl_);
        waitForExit(std::chrono::milliseconds::max());
    }
    impl_->stopReading = true;
    if (impl_->reader.joinable()) impl_->reader.join();
    CloseHandle(reinterpret_cast<HANDLE>(impl_->handle));
}

void ChildProcess::kill() {
    if (!impl_->reaped) TerminateProcess(reinterpret_cast<HANDLE>(impl_->handle), 9);
}

bool ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (impl_->reaped) return true;
    const HANDLE h = reinterpret_cast<HANDLE>(impl_->handle);
    const DWORD ms = limit >= std::chrono::milliseconds(INFINITE) ? INFINITE
                     : static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0));
    if (WaitForSingleObject(h, ms) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    impl_->exitCode = static_cast<int>(code);
    impl_->reaped = true;
    return true;
}

}  // namespace orvex::testing
