#include "session/clientcfg.h"

#include <fmt/format.h>

#include "game/gamefacts.h"
#include "session/session.h"
#include "platform/sys.h"

namespace orvex {

std::string clientCfgContent(const std::string& serverAddress, const std::string& playerName) {
    return fmt::format("sv_host = {}\nsv_port = 11779\ncl_name = {}\ncl_debug = 0\n", serverAddress, playerName);
}

Result<std::string> writeOrvexClientCfg(const std::string& gameRoot, const std::string& serverAddress,
                                        const std::string& playerName) {
    TRY(sys::createDirs(gamePath(gameRoot, game::binariesRelativeFolder), 0755));
    // Listed before it exists: a launcher killed between the write and the caller's own
    // TrackExtraFile must not leave an unlisted file in the game folder.
    TRY(TrackExtraFile(kClientCfgRelative));
    sys::OutFile file = TRY(sys::OutFile::open(gamePath(gameRoot, kClientCfgRelative), 0644));
    const std::string content = clientCfgContent(serverAddress, playerName);
    TRY(file.write(std::string_view(content)));
    return std::string(kClientCfgRelative);
}

}  // namespace orvex
