#pragma once

#include <string_view>

namespace orvex {

inline constexpr std::string_view launcherVersion = "0.1.0";
inline constexpr std::string_view userAgent = "Orvex-Launcher/0.1.0";

}  // namespace orvex
