#include "support/fakesteam.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

#include "support/fakegame.h"
#include "platform/sys.h"

namespace orvex::testing {

namespace fs = std::filesystem;

namespace {

// Single quotes for a bash word.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("fake steam: cannot write " + path.string());
}

// A process's argv[0] as /proc shows it: under Proton the Windows path of the .exe.
constexpr const char* protonArgv0 =
    "Z:\\home\\player\\.local\\share\\Steam\\steamapps\\common\\Hogwarts Legacy\\Phoenix\\Binaries\\Win64\\"
    "HogwartsLegacy-Win64-Shipping.exe";

}  // namespace

void FakeSteam::writeHandler() {
    // The script is read afresh on every launch, so a new lifetime takes effect at once while
    // GIO keeps its cached view of the .desktop entry.
    const fs::path script = root_ / "fake-steam";
    const fs::path tmp = root_ / "fake-steam.tmp";
    writeText(tmp, "#!/bin/bash\n"
                   "# Stands in for Steam: starts the game with the link it was asked to open.\n"
                   "exec -a " + shellQuote(protonArgv0) + " " + shellQuote(fakeGameExe().string()) +
                       " --live-ms " + std::to_string(lifetime_.count()) + " --record " +
                       shellQuote((root_ / "launches.txt").string()) +
                       " \"$1\" </dev/null >/dev/null 2>&1\n");
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::rename(tmp, script);

    writeText(root_ / "xdg/data/applications/orvex-fake-steam.desktop",
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Fake Steam\n"
              "Exec=\"" + script.string() + "\" %u\n"
              "MimeType=x-scheme-handler/steam;\n"
              "NoDisplay=true\n");
    writeText(root_ / "xdg/config/mimeapps.list",
              "[Default Applications]\n"
              "x-scheme-handler/steam=orvex-fake-steam.desktop\n");
    fs::create_directories(root_ / "xdg/data-dirs");
    fs::create_directories(root_ / "xdg/config-dirs");
}

void FakeSteam::removeHandler() {}

std::map<std::string, std::optional<std::string>> FakeSteam::environment() const {
    return {
        {"XDG_DATA_HOME", (root_ / "xdg/data").string()},
        {"XDG_CONFIG_HOME", (root_ / "xdg/config").string()},
        // Nothing from the machine's own handlers.
        {"XDG_DATA_DIRS", (root_ / "xdg/data-dirs").string()},
        {"XDG_CONFIG_DIRS", (root_ / "xdg/config-dirs").string()},
    };
}

void FakeSteam::useInThisProcess() const {
    for (const auto& [k, v] : environment()) sys::setEnv(k.c_str(), *v);
}

void FakeSteam::endGames() {
    // Not our children (the desktop detaches them), so there is nothing to reap.
    for (const Launch& l : launches()) kill(static_cast<pid_t>(l.pid), SIGKILL);
}

FakeSteamInstall::FakeSteamInstall(const fs::path& steamFolder, Slot slot) : slot_(slot) {
    const auto home = sys::getEnv("HOME");
    if (!home || home->empty()) throw std::runtime_error("fake steam install: HOME is not set");
    link_ = fs::path(*home) / ".steam" / (slot == Slot::Primary ? "root" : "steam");
    fs::create_directories(link_.parent_path());
    std::error_code ec;
    fs::remove(link_, ec);
    fs::create_directory_symlink(steamFolder, link_);
}

FakeSteamInstall::~FakeSteamInstall() {
    std::error_code ec;
    fs::remove(link_, ec);
}

}  // namespace orvex::testing
