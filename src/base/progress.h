#pragma once

#include <functional>
#include <string>

namespace orvex {

// A progress report: a whole percentage (0 to 100) and a status text. May be empty (absent).
using ProgressFn = std::function<void(int percent, const std::string& status)>;

}  // namespace orvex
