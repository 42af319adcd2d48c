#include "app/headless.h"

#include <system_error>

#include "game/detect.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "base/progress.h"
#include "session/session.h"
#include "game/spawn.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// The first `count` characters of a UTF-8 text; never cuts inside a character.
std::string_view firstChars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

// On a terminal, one live line under the progress lines while files download (bytes, speed,
// time left), redrawn in place as curl and apt do; each progress line and the end wipe it.
// Anywhere else, the progress lines alone.
class LiveLine {
public:
    explicit LiveLine(bool terminal) : terminal_(terminal) {}

    void line(int percent, const std::string& message) {
        wipe();
        printOut(progressLine(percent, message));
    }
    void transfer(const TransferProgress& t) {
        std::string text = transferText(t);
        // Spaces over what a longer line left; no escape sequences, which not every console reads.
        const std::size_t width = text.size();
        if (text.size() < shown_) text.append(shown_ - text.size(), ' ');
        printOut("\r" + text);
        shown_ = width;
    }
    bool terminal() const { return terminal_; }
    void end() { wipe(); }

private:
    void wipe() {
        if (shown_ == 0) return;
        std::string blank(shown_ + 2, ' ');
        blank.front() = blank.back() = '\r';
        printOut(blank);
        shown_ = 0;
    }

    bool terminal_;
    std::size_t shown_ = 0;  // bytes of the live line on screen; 0: none
};

}  // namespace

std::string progressLine(int percent, std::string_view message) { return fmt::format("[{:3d}%] {}\n", percent, message); }

std::string dryRunHeader(const ClientManifest& manifest) {
    return fmt::format("[dry-run] manifest version {}, {} files\n", manifest.Version, manifest.Files.size());
}

std::string dryRunLine(const ClientFile& file, CacheState state) {
    return fmt::format("  {}  {:12d}  {}…  →  {}\n", state == CacheState::Cached ? "CACHED  " : "DOWNLOAD", file.Size,
                       firstChars(file.SHA256, 12), file.Dest);
}

CacheState cacheStateOf(const fs::path& cacheFolder, std::string_view sha256) {
    // Staging names cache entries only by well-formed digests; anything else ("../../x") would
    // have the probe look outside the cache folder, and staging refuses it anyway.
    if (!isValidDigest(sha256)) return CacheState::Download;
    std::error_code ec;
    const bool present = fs::is_regular_file(cacheFolder / sys::u8path(sha256), ec);
    return present && !ec ? CacheState::Cached : CacheState::Download;
}

int dryRun(const Config& config) {
    auto manifest = FetchClientManifest(config.Channel);
    if (!manifest) {
        printErr(fmt::format("[dry-run] manifest fetch failed: {}\n", manifest.error()));
        return 1;
    }
    auto cache = cacheDir();
    if (!cache) {
        printErr(fmt::format("[dry-run] cache dir: {}\n", cache.error()));
        return 1;
    }
    printOut(dryRunHeader(*manifest));
    for (const ClientFile& f : manifest->Files) printOut(dryRunLine(f, cacheStateOf(*cache, f.SHA256)));
    return 0;
}

int runHeadless(const Config& config, const HeadlessOptions& options) {
    printOut(fmt::format("[headless] channel = {}\n", config.Channel));

    // The dry run stands alone: it neither clears the cache nor stages, whatever else is set.
    if (options.dryRun) return dryRun(config);

    if (options.verify) {
        if (auto cache = cacheDir()) {
            logf("[headless] --verify: clearing cache at {}", sys::toUtf8(*cache));
            std::error_code ignored;
            fs::remove_all(*cache, ignored);
        }
    }

    const std::string game = FindGamePath();
    if (game.empty()) {
        printErr("[headless] Hogwarts Legacy not found\n");
        return 1;
    }

    auto manifest = FetchClientManifest(config.Channel);
    if (!manifest) {
        printErr(fmt::format("[headless] manifest fetch failed: {}\n", manifest.error()));
        return 1;
    }

    LiveLine live(sys::stdoutIsTerminal());
    auto staged = Stage(game, *manifest, [&live](const Progress& p) {
        if (!p.transfer)
            live.line(p.percent, p.status);
        else if (live.terminal())
            live.transfer(*p.transfer);
    });
    live.end();
    if (!staged) {
        printErr(fmt::format("[headless] stage failed: {}\n", staged.error()));
        return 1;
    }

    if (options.syncOnly) {
        printOut("[headless] --sync-only: stage complete; skipping launch\n");
        return 0;
    }

    if (auto launched = LaunchGame(); !launched) {
        printErr(fmt::format("[headless] launch failed: {}\n", launched.error()));
        return 1;
    }
    printOut("[headless] launched; sleeping until HL exits to clean up\n");

    WaitForGameExit(options.gameStartLimit);

    if (auto cleaned = Cleanup(); !cleaned) logf("[headless] cleanup: {}", cleaned.error().message());
    return 0;
}

}  // namespace orvex
