#include "support/fakegame.h"

#include <windows.h>

#include <stdexcept>

#include "platform/sys.h"

namespace orvex::testing {

// Under Wine the build's Unix path is reachable through the Z: drive.
std::filesystem::path fakeGameExe() {
    std::string p = ORVEX_FAKE_GAME_EXE;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    return sys::u8path(p).make_preferred();
}

FakeGame FakeGame::start(const Options& options) {
    const std::filesystem::path program = options.program.empty() ? fakeGameExe() : options.program;
    std::wstring cmd = L"\"" + program.wstring() + L"\" --live-ms " + std::to_wstring(options.lifetime.count());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &si, &pi))
        throw std::runtime_error("start fake game: error " + std::to_string(::GetLastError()));
    ::CloseHandle(pi.hThread);
    FakeGame game;
    game.pid_ = pi.dwProcessId;
    game.handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    game.ended_ = false;
    return game;
}

bool FakeGame::waitExit(std::chrono::milliseconds timeout) {
    if (ended_) return true;
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return false;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = 0;
    ended_ = true;
    return true;
}

void FakeGame::stop() {
    if (ended_) return;
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    ::TerminateProcess(h, 1);
    ::WaitForSingleObject(h, 10000);
    ::CloseHandle(h);
    handle_ = 0;
    ended_ = true;
}

}  // namespace orvex::testing
