// orvex-devserve: serves a folder over HTTPS on loopback until it is stopped, for whole-program
// tests, the Windows tests under Wine and the demo. Not for production: any static HTTPS
// server or CDN serves a published content tree.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "devserve/devserver.h"
#include "platform/sys.h"

namespace {

constexpr std::string_view usage =
    "usage: orvex-devserve --root DIR --cert FILE --key FILE [--port N] [--port-file FILE]\n"
    "Serves DIR over HTTPS on 127.0.0.1 (port 0 or none: any free port) until stopped.\n"
    "--port-file receives the port once the server accepts connections.\n";

int usageError(std::string_view message) {
    fmt::print(stderr, "orvex-devserve: {}\n{}", message, usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    orvex::devserve::Options options;
    std::string portFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", usage);
            return 0;
        }
        if (i + 1 >= argc) return usageError(fmt::format("{} needs a value", arg));
        const std::string value = argv[++i];
        if (arg == "--root") options.root = value;
        else if (arg == "--cert") options.certFile = value;
        else if (arg == "--key") options.keyFile = value;
        else if (arg == "--port-file") portFile = value;
        else if (arg == "--port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || port < 0 || port > 65535) return usageError("--port needs a number from 0 to 65535");
            options.port = static_cast<int>(port);
        } else return usageError(fmt::format("unknown argument {}", arg));
    }
    if (options.root.empty() || options.certFile.empty() || options.keyFile.empty())
        return usageError("--root, --cert and --key are required");

    // Wait for the stop signal on this thread; the server runs on its own.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto server = orvex::devserve::DevServer::start(options);
    if (!server) {
        fmt::print(stderr, "{}\n", server.error().message());
        return 1;
    }
    const int port = (*server)->port();
    if (!portFile.empty()) {
        if (auto r = orvex::sys::writeFileReplacing(portFile, std::to_string(port) + "\n", 0644); !r) {
            fmt::print(stderr, "devserve: {}\n", r.error().message());
            return 1;
        }
    }
    fmt::print("serving {} on https://localhost:{}\n", options.root.string(), port);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    (*server)->stop();
    return 0;
}
