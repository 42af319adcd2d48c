#include "session/clientcfg.h"

#include <fmt/format.h>

#include <system_error>

#include "game/gamefacts.h"
#include "platform/fileops.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "session/session.h"

namespace orvex {

namespace fs = std::filesystem;

std::string clientCfgContent(const std::string& serverAddress, const std::string& playerName) {
    return fmt::format("sv_host = {}\nsv_port = 11779\ncl_name = {}\ncl_debug = 0\n", serverAddress, playerName);
}

namespace {

enum class CfgPlace { Free, Ours };

// What is at the connection file's path: nothing, or a file the record lists for this game
// folder. Anything else (the player's own file, a folder, any link) is refused.
Result<CfgPlace> cfgPlace(const std::string& gameRoot) {
    const fs::path path = gamePath(gameRoot, kClientCfgRelative);
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) return CfgPlace::Free;
    if (st.type() == fs::file_type::regular && isListedAsPlaced(gameRoot, kClientCfgRelative)) return CfgPlace::Ours;
    return foreignFileError(path);
}

}  // namespace

Result<void> checkOrvexClientCfg(const std::string& gameRoot) {
    TRY(cfgPlace(gameRoot));
    return {};
}

Result<std::string> writeOrvexClientCfg(const std::string& gameRoot, const std::string& serverAddress,
                                        const std::string& playerName) {
    TRY(createTrackedFolders(gameRoot, game::binariesRelativeFolder));
    const CfgPlace place = TRY(cfgPlace(gameRoot));
    // Listed before it exists: a launcher killed between the write and the caller's own
    // TrackExtraFile must not leave an unlisted file in the game folder.
    TRY(TrackExtraFile(kClientCfgRelative));
    const fs::path path = gamePath(gameRoot, kClientCfgRelative);
    if (place == CfgPlace::Ours) {
        // The launcher's earlier file goes, and a new one is created in its place: opening the
        // old one would write through whatever the path has become since it was looked at.
        std::error_code ec;
        fs::remove(path, ec);
        if (ec && !sys::isNotFound(ec)) return std::unexpected(Error::file("remove", path, ec));
    }
    const fileops::NewFile made = TRY(fileops::writeNewFile(path, clientCfgContent(serverAddress, playerName), 0644));
    if (made == fileops::NewFile::PathTaken) {
        // Something took the path after the look above; it is not the launcher's.
        logIfErr("connection file", UntrackExtraFile(kClientCfgRelative));
        return foreignFileError(path);
    }
    return std::string(kClientCfgRelative);
}

}  // namespace orvex
