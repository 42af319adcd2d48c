// Stand-in until game discovery lands; its owner replaces this file.
#include "detect.h"

namespace orvex {

std::string FindGamePath() { return {}; }

}  // namespace orvex
