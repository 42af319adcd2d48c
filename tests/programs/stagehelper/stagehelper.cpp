// A staging run in a process of its own, so tests can end it abruptly at a chosen instant, as a
// power loss or a killed launcher would, and then check what a later start makes of it.
//
//   orvex-stage-helper APPDATA GAMEROOT MANIFEST.json [options]
//     --die-at TEXT          end the process when staging reports this status text
//     --die-after-cfg        stage, write and record the connection file, then end
//     --die-after-ms N       end the process N milliseconds after start, wherever it is
//     --die-when-partial     end the process once a download has written its first bytes
//     --file-size-limit N    refuse writes beyond N bytes per file (a full disk; Linux only)
//
// Exit status: 0 staged, 1 staging failed (message on standard error), 2 bad arguments. An
// ended run is killed (SIGKILL) or terminated with status 9 on Windows.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "platform/paths.h"
#include "session/clientcfg.h"
#include "app/config.h"
#include "base/jsondoc.h"
#include "session/session.h"
#include "platform/sys.h"

namespace fs = std::filesystem;
using namespace orvex;

namespace {

[[noreturn]] void dieNow() {
    std::fflush(stdout);
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 9);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

Result<ClientManifest> readManifest(const fs::path& path) {
    const std::string text = TRY(sys::readFile(path));
    const json::Value v = TRY(json::parse(text));
    ClientManifest m;
    TRY(decodeClientManifest(v, m));
    return m;
}

bool partialHasBytes(const fs::path& cache) {
    std::error_code ec;
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".partial" && fs::file_size(it->path(), ec) > 0 && !ec) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: orvex-stage-helper APPDATA GAMEROOT MANIFEST.json [options]\n");
        return 2;
    }
    sys::setEnv("LOCALAPPDATA", argv[1]);
    const std::string gameRoot = argv[2];
    const fs::path manifestPath = sys::u8path(argv[3]);

    std::string dieAt;
    bool dieAfterCfg = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--die-at" && hasValue) {
            dieAt = argv[++i];
        } else if (a == "--die-after-cfg") {
            dieAfterCfg = true;
        } else if (a == "--die-after-ms" && hasValue) {
            const auto ms = std::chrono::milliseconds(std::stoll(argv[++i]));
            std::thread([ms] {
                std::this_thread::sleep_for(ms);
                dieNow();
            }).detach();
        } else if (a == "--die-when-partial") {
            std::thread([] {
                const auto cache = cacheDir();
                if (!cache) return;
                for (;;) {
                    if (partialHasBytes(*cache)) dieNow();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }).detach();
        } else if (a == "--file-size-limit" && hasValue) {
#ifndef _WIN32
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            const rlimit limit{static_cast<rlim_t>(std::stoll(argv[++i])), static_cast<rlim_t>(std::stoll(argv[i]))};
            ::setrlimit(RLIMIT_FSIZE, &limit);
#else
            std::fprintf(stderr, "--file-size-limit is not available on Windows\n");
            return 2;
#endif
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
            return 2;
        }
    }

    auto manifest = readManifest(manifestPath);
    if (!manifest) {
        std::fprintf(stderr, "%s\n", manifest.error().message().c_str());
        return 2;
    }
    const ProgressFn progress = [&](const Progress& p) {
        if (p.transfer) return;  // the steps alone
        std::printf("%d %s\n", p.percent, p.status.c_str());
        if (!dieAt.empty() && p.status == dieAt) dieNow();
    };
    if (auto staged = Stage(gameRoot, *manifest, progress); !staged) {
        std::fprintf(stderr, "%s\n", staged.error().message().c_str());
        return 1;
    }
    if (dieAfterCfg) {
        if (auto cfg = writeOrvexClientCfg(gameRoot, "127.0.0.1:7777", "Wizard"); !cfg) {
            std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
            return 1;
        }
        dieNow();
    }
    std::printf("staged\n");
    return 0;
}
