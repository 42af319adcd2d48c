// The connection file that tells the client files which server to join and as whom.
#pragma once

#include <string>

#include "base/error.h"

namespace orvex {

// Relative path of the connection file inside the game folder, as the staged-files record
// stores it.
inline constexpr const char* kClientCfgRelative = "Phoenix/Binaries/Win64/orvex-client.cfg";

// "sv_host = %s\nsv_port = 11779\ncl_name = %s\ncl_debug = 0\n"; the address is written whole.
std::string clientCfgContent(const std::string& serverAddress, const std::string& playerName);

// Refuses, with the staging's "A file already exists at:…" text, when anything but a file the
// staged-files record lists for this game folder is at the connection file's path: the player's
// own file, a folder, or any link. Play asks before staging, so that nothing is placed for a
// session whose connection file could not be written.
Result<void> checkOrvexClientCfg(const std::string& gameRoot);

// Writes Phoenix/Binaries/Win64/orvex-client.cfg (folders 0755, file 0644) and returns
// kClientCfgRelative. Never writes over a file the launcher did not place, nor through a link:
// what checkOrvexClientCfg refuses is refused here too, and the file is created anew, never
// opened where it stands. When a staged-files record exists, the path (and any folder made for
// it) is listed before the file is written, so a launcher killed in between still leaves nothing
// unlisted behind.
Result<std::string> writeOrvexClientCfg(const std::string& gameRoot, const std::string& serverAddress,
                                        const std::string& playerName);

}  // namespace orvex
