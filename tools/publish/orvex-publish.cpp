// orvex-publish: writes the static content tree of the Orvex content service.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "publish/publish.h"
#include "base/jsondoc.h"
#include "platform/sys.h"

namespace {

constexpr std::string_view usage = R"(usage:
  orvex-publish client   --out DIR --channel C --base-url URL --from DIR [--version V] [--released D] [--notes T]
                         [SIGNING]
  orvex-publish launcher --out DIR --channel C --base-url URL --exe FILE --version V
                         [--min-supported V] [--released D] [--notes T] [SIGNING]
  orvex-publish servers  --out DIR --from FILE [SIGNING]
SIGNING:  --key PATH [--seq N] [--expires TIME]

client    writes DIR/client/C/manifest.json for the files under --from (their paths relative to
          it become the destinations in the game folder) and copies each file to
          DIR/files/<first two digits of its SHA-256>/<SHA-256>, served as URL/files/...
launcher  writes DIR/launcher/C/manifest.json offering the executable, copied the same way
servers   checks a server list and writes it to DIR/servers/list.json
--key     signs each document written with the EC P-256 private key in PATH (PEM) into
          <document>.sig beside it; its sequence number is --seq N, else one above the last
          number used for DIR, kept in DIR.seq. --expires (RFC 3339) makes the signature lapse.
Serve DIR from any static HTTPS server or CDN at URL.
)";

int usageError(std::string_view message) {
    fmt::print(stderr, "orvex-publish: {}\n\n{}", message, usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = orvex::sys::commandLineArgs(argc, argv);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        fmt::print("{}", usage);
        return args.empty() ? 2 : 0;
    }
    const std::string& command = args[0];
    static const std::map<std::string, std::vector<std::string>> known = {
        {"client", {"out", "channel", "base-url", "from", "version", "released", "notes", "key", "seq", "expires"}},
        {"launcher",
         {"out", "channel", "base-url", "exe", "version", "min-supported", "released", "notes", "key", "seq", "expires"}},
        {"servers", {"out", "from", "key", "seq", "expires"}},
    };
    auto allowed = known.find(command);
    if (allowed == known.end()) return usageError(fmt::format("unknown command \"{}\"", command));

    std::map<std::string, std::string> opt;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.starts_with("--")) return usageError(fmt::format("unexpected argument \"{}\"", a));
        const std::string name = a.substr(2);
        if (std::find(allowed->second.begin(), allowed->second.end(), name) == allowed->second.end())
            return usageError(fmt::format("{} takes no --{}", command, name));
        if (i + 1 >= args.size()) return usageError(fmt::format("--{} needs a value", name));
        opt[name] = args[++i];
    }
    auto need = [&](std::initializer_list<const char*> names) -> std::string {
        for (const char* n : names)
            if (opt[n].empty()) return fmt::format("--{} is required", n);
        return {};
    };
    const auto path = [&](const char* n) { return orvex::sys::u8path(opt[n]); };

    std::optional<orvex::publish::Signing> sign;
    if (!opt["key"].empty()) {
        sign = orvex::publish::Signing{.key = path("key"), .expires = opt["expires"]};
        if (const std::string& seq = opt["seq"]; !seq.empty()) {
            const auto parsed = orvex::json::parse(seq);
            if (!parsed || !parsed->is_number_integer() || parsed->get<std::int64_t>() < 1 ||
                seq.find_first_not_of("0123456789") != std::string::npos)
                return usageError("--seq needs a whole number of 1 or more");
            sign->seq = parsed->get<std::int64_t>();
        }
    } else if (!opt["seq"].empty() || !opt["expires"].empty()) {
        return usageError("--seq and --expires go with --key");
    }

    if (command == "client") {
        if (auto missing = need({"out", "channel", "base-url", "from"}); !missing.empty()) return usageError(missing);
        auto m = orvex::publish::publishClient({.from = path("from"), .out = path("out"), .channel = opt["channel"],
                                                .baseURL = opt["base-url"], .version = opt["version"],
                                                .released = opt["released"], .notes = opt["notes"], .sign = sign});
        if (!m) {
            fmt::print(stderr, "orvex-publish: {}\n", m.error().message());
            return 1;
        }
        fmt::print("client/{}/manifest.json: {} files\n", opt["channel"], m->Files.size());
    } else if (command == "launcher") {
        if (auto missing = need({"out", "channel", "base-url", "exe", "version"}); !missing.empty())
            return usageError(missing);
        auto m = orvex::publish::publishLauncher({.exe = path("exe"), .out = path("out"), .channel = opt["channel"],
                                                  .baseURL = opt["base-url"], .version = opt["version"],
                                                  .minSupported = opt["min-supported"], .released = opt["released"],
                                                  .notes = opt["notes"], .sign = sign});
        if (!m) {
            fmt::print(stderr, "orvex-publish: {}\n", m.error().message());
            return 1;
        }
        fmt::print("launcher/{}/manifest.json: version {}\n", opt["channel"], m->Version);
    } else {
        if (auto missing = need({"out", "from"}); !missing.empty()) return usageError(missing);
        if (auto r = orvex::publish::publishServers(path("from"), path("out"), sign); !r) {
            fmt::print(stderr, "orvex-publish: {}\n", r.error().message());
            return 1;
        }
        fmt::print("servers/list.json\n");
    }
    return 0;
}
