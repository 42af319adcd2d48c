// The launcher's own folders: <LOCALAPPDATA>/Orvex with its cache and state subfolders.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace orvex {

// They create nothing; "LOCALAPPDATA not set" when no base folder can be found.
Result<std::filesystem::path> dataDir();
Result<std::filesystem::path> cacheDir();
Result<std::filesystem::path> stateDir();

}  // namespace orvex
