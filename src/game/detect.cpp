#include "game/detect.h"

#include <system_error>

#include "game/gamefacts.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

bool gameExeExists(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(sys::joinClean(folder, game::exeRelativePath), ec);
}

std::string findGamePathIn(std::span<const fs::path> fixedFolders, std::span<const fs::path> steamInstallFolders,
                           const std::function<bool(const fs::path&)>& exists) {
    for (const fs::path& folder : fixedFolders)
        if (exists(folder)) return sys::toUtf8(folder);
    for (const fs::path& steam : steamInstallFolders) {
        // An empty value would join to a folder relative to wherever the launcher was started.
        if (steam.empty()) continue;
        const fs::path folder = sys::joinClean(steam, game::libraryRelativeFolder);
        if (exists(folder)) return sys::toUtf8(folder);
    }
    return {};
}

std::string FindGamePath() { return findGamePathIn(fixedGameFolders(), steamInstallFolders(), gameExeExists); }

}  // namespace orvex
