// The one check every relative path from a document or a record passes before it is joined to
// a folder.
#pragma once

#include <string_view>

namespace orvex {

// False for an empty dest, one containing "..", a backslash, one starting with "/", or with a
// colon as its second character.
bool isSafeRelative(std::string_view dest);

}  // namespace orvex
