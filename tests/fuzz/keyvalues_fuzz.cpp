// libFuzzer entry point for the reader of Steam's KeyValues records (libraryfolders.vdf, app
// manifests): any bytes must come back as a value or a clear error, within the reader's bounds,
// without a crash, a hang or undefined behaviour. Besides the sanitizers' own checks it traps
// when a result breaks what discovery relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/keyvalues.h"
#include "game/steamlibs.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Messages end up in log lines: never empty, never a control character that could split or
// forge one.
void checkMessage(const orvex::Error& e) {
    require(!e.message().empty());
    for (const char c : e.message()) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

int depthOf(const orvex::KeyValue& kv) {
    int deepest = 0;
    for (const orvex::KeyValue& e : kv.entries) {
        const int d = depthOf(e);
        if (d > deepest) deepest = d;
    }
    return kv.isBlock ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orvex::KeyValuesLimits limits;

    if (auto top = orvex::parseKeyValues(text)) {
        for (const orvex::KeyValue& kv : *top) {
            require(kv.line >= 1);
            require(depthOf(kv) <= limits.maxDepth);
            require(kv.isBlock || kv.entries.empty());
        }
    } else {
        checkMessage(top.error());
    }

    if (auto list = orvex::steamLibrariesFrom(text)) {
        for (const orvex::SteamLibraryEntry& lib : list->libraries) require(!lib.path.empty() && lib.line >= 1);
        for (const std::string& why : list->skipped) checkMessage(orvex::Error(why));
    } else {
        checkMessage(list.error());
    }

    // Whatever the manifest says, the folder name stays inside the library.
    if (auto dir = orvex::gameInstallDirFrom(text)) {
        require(!dir->empty() && *dir != "." && *dir != "..");
        require(dir->find_first_of("/\\:") == std::string_view::npos);
    } else {
        checkMessage(dir.error());
    }
    return 0;
}
