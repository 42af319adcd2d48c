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

// Writes Phoenix/Binaries/Win64/orvex-client.cfg (folders 0755, file 0644, replacing) and
// returns kClientCfgRelative. When a staged-files record exists, the path is added to it before
// the file is written, so a launcher killed in between still leaves nothing unlisted behind.
Result<std::string> writeOrvexClientCfg(const std::string& gameRoot, const std::string& serverAddress,
                                        const std::string& playerName);

}  // namespace orvex
