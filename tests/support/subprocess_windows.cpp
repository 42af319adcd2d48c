#include "support/subprocess.h"

#include <windows.h>

#include <thread>

#include "platform/sys.h"

namespace orvex::testing {

namespace {

std::wstring wide(const std::string& s) {
    const std::filesystem::path p = sys::u8path(s);
    return p.wstring();
}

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

std::string foldCrLf(std::string s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

}  // namespace

// Under Wine the build's Unix path is reachable through the Z: drive.
std::filesystem::path launcherExe() {
    std::string p = ORVEX_LAUNCHER_EXE;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    return sys::u8path(p).make_preferred();
}

ProcessResult runProcess(const std::filesystem::path& program, const ProcessOptions& options) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &sa, 0);
    CreatePipe(&errRead, &errWrite, &sa, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);

    std::wstring cmd = quoteArg(program.wstring());
    for (const auto& a : options.args) cmd += L" " + quoteArg(wide(a));

    // Environment block: the current one with the overrides applied, sorted as Windows wants.
    std::map<std::wstring, std::wstring> env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* e = block; *e; e += wcslen(e) + 1) {
            std::wstring entry(e);
            const auto eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : options.env) {
        if (v) env[wide(k)] = wide(*v);
        else env.erase(wide(k));
    }
    std::wstring envBlock;
    for (const auto& [k, v] : env) envBlock += k + L"=" + v + L'\0';
    envBlock += L'\0';

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = options.workingDir.wstring();
    ProcessResult result;
    const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                   envBlock.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(nul);
    if (!ok) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        result.err = "spawn failed: " + std::to_string(GetLastError());
        return result;
    }
    auto drain = [](HANDLE h, std::string* sink) {
        char buf[65536];
        DWORD n = 0;
        while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
    };
    std::thread outThread(drain, outRead, &result.out);
    std::thread errThread(drain, errRead, &result.err);
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(options.timeout.count())) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    outThread.join();
    errThread.join();
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exitCode = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(outRead);
    CloseHandle(errRead);
    result.out = foldCrLf(result.out);
    result.err = foldCrLf(result.err);
    return result;
}

}  // namespace orvex::testing
