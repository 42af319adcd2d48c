// Valve's KeyValues text format, as Steam writes its own records (libraryfolders.vdf,
// appmanifest_*.acf): quoted keys, each followed by a quoted text or by a block of further keys in
// braces; "//" comments to the end of the line; backslash escapes inside quoted texts.
//
// The reader is strict on purpose: these files come from outside the launcher, so anything that
// Steam itself does not write (unquoted words, "#include", conditionals like [$WIN32], unknown
// escapes, a line break inside a quoted text, bytes that are not UTF-8) is an error with its line
// number rather than a guess. Size, nesting depth and the number of entries are bounded, so a
// hostile file can exhaust neither memory nor the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex {

struct KeyValue {
    std::string key;
    std::string text;               // the value, when it is a text
    std::vector<KeyValue> entries;  // the value, when it is a block
    bool isBlock = false;
    int line = 0;  // where the key stands, from 1

    // The first entry of this block under `name`, compared without regard to ASCII letter case
    // (Steam itself writes "LibraryFolders" and "libraryfolders"); nullptr when there is none.
    const KeyValue* find(std::string_view name) const;
};

struct KeyValuesLimits {
    std::size_t maxBytes = 1 << 20;     // Steam's own files are a few kilobytes
    int maxDepth = 16;                  // libraryfolders.vdf nests 3 deep, an app manifest 4
    std::size_t maxEntries = 1 << 16;   // keys in the whole text
};

// The entries at the top of the text, in the order written (a file normally holds one block,
// "libraryfolders" or "AppState"). Errors read "line N: …"; callers name the file.
Result<std::vector<KeyValue>> parseKeyValues(std::string_view text, const KeyValuesLimits& limits = {});

// The first top-level entry under `name` (ASCII case ignored), when it is a block.
const KeyValue* findBlock(const std::vector<KeyValue>& top, std::string_view name);

// A text from such a file as a message may show it: control characters become "?", and a text
// longer than `most` bytes is cut (on a character boundary) and ends in "…".
std::string shownInMessage(std::string_view text, std::size_t most = 40);

}  // namespace orvex
