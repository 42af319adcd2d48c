#include "game/detect.h"

#include <optional>
#include <system_error>

#include "game/gamefacts.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home() {
    auto h = sys::getEnv("HOME");
    if (!h || h->empty()) return std::nullopt;
    return sys::u8path(*h);
}

}  // namespace

// Native Steam, the Debian/Ubuntu package's layout, and the Flatpak.
std::vector<fs::path> fixedGameFolders() {
    const auto h = home();
    if (!h) return {};
    std::vector<fs::path> out;
    for (const std::string_view steam :
         {".steam/steam", ".local/share/Steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"})
        out.push_back(sys::joinClean(*h, fmt::format("{}/{}", steam, game::libraryRelativeFolder)));
    return out;
}

// Steam keeps ~/.steam/root and ~/.steam/steam as links to wherever it is installed.
std::vector<fs::path> steamInstallFolders() {
    const auto h = home();
    if (!h) return {};
    std::vector<fs::path> out;
    for (const std::string_view link : {".steam/root", ".steam/steam"}) {
        std::error_code ec;
        fs::path target = fs::canonical(sys::joinClean(*h, link), ec);
        if (!ec) out.push_back(std::move(target));
    }
    return out;
}

// The links first: they name the Steam that runs. The data folders may hold another one (a
// native Steam beside the Flatpak); the same folder under two names is read once.
std::vector<fs::path> steamRoots() {
    std::vector<fs::path> out = steamInstallFolders();
    if (const auto h = home())
        for (const std::string_view data : {".local/share/Steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"})
            out.push_back(sys::joinClean(*h, data));
    return out;
}

std::string folderIdentity(const fs::path& folder) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    // The join drops a trailing separator that some spellings keep.
    return ec ? std::string() : sys::toUtf8(sys::joinClean(resolved, ""));
}

}  // namespace orvex
