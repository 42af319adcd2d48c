// Stand-ins for Steam in tests, as real things the launcher meets the way it meets Steam.
//
// FakeSteam: a handler for steam:// links that starts the fake game (fakegame.h) with the link
// it was given.
//   Linux: a .desktop entry and mimeapps.list (x-scheme-handler/steam) under XDG folders inside
//   `root`, whose command is a small script there. GIO reads the XDG variables once per process
//   and caches what it found, so call useInThisProcess() before the first launch and keep one
//   FakeSteam for the whole test process; a child process gets environment() instead.
//   Windows: HKCR\steam with "URL Protocol" and shell\open\command in the (Wine) prefix,
//   removed again when the FakeSteam goes; environment() is empty.
// setGameLifetime changes how long the games it starts from now on live. Every game it started
// and that still runs is ended when the FakeSteam goes (and by endGames()).
//
// FakeSteamInstall: a Steam install folder where game discovery looks for Steam's own library.
//   Linux: $HOME/.steam/root (Slot::Primary) or $HOME/.steam/steam (Slot::Secondary) become
//   links to the folder; set HOME first (EnvGuard + a TempDir).
//   Windows: InstallPath under HKLM\SOFTWARE\WOW6432Node\Valve\Steam (Primary) or
//   HKLM\SOFTWARE\Valve\Steam (Secondary); the value (and a key it created) is removed again.
// Put the game in with makeFakeGameInstall(steamFolder) (fakegame.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::testing {

class FakeSteam {
public:
    struct Launch {
        std::uint32_t pid = 0;  // the fake game it started
        std::string uri;        // the link it was asked to open
    };

    explicit FakeSteam(std::filesystem::path root, std::chrono::milliseconds gameLifetime = std::chrono::minutes(1));
    ~FakeSteam();
    FakeSteam(const FakeSteam&) = delete;
    FakeSteam& operator=(const FakeSteam&) = delete;

    void setGameLifetime(std::chrono::milliseconds lifetime);

    // Linux: points XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_DATA_DIRS and XDG_CONFIG_DIRS of this
    // process at the handler. Windows: nothing to do.
    void useInThisProcess() const;
    // The same variables for a child process (ProcessOptions::env).
    std::map<std::string, std::optional<std::string>> environment() const;

    // Every launch so far, oldest first.
    std::vector<Launch> launches() const;
    // Waits until at least `count` launches have been recorded; returns them (fewer on timeout).
    std::vector<Launch> waitForLaunches(size_t count, std::chrono::milliseconds timeout) const;
    // Ends every game it started that still runs.
    void endGames();

private:
    void writeHandler();  // per OS
    void removeHandler();  // per OS
    std::filesystem::path root_;
    std::chrono::milliseconds lifetime_;
};

class FakeSteamInstall {
public:
    enum class Slot { Primary, Secondary };
    FakeSteamInstall(const std::filesystem::path& steamFolder, Slot slot = Slot::Primary);
    ~FakeSteamInstall();
    FakeSteamInstall(const FakeSteamInstall&) = delete;
    FakeSteamInstall& operator=(const FakeSteamInstall&) = delete;

private:
    Slot slot_;
    std::filesystem::path link_;  // Linux: the link it made
    std::wstring createdTree_;    // Windows: the topmost key it created, removed whole
    bool createdKey_ = false;     // Windows: whether the Steam key itself was new
};

}  // namespace orvex::testing
