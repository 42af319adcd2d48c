// Stages a realistic client (1 x 200 MB, 4 x 40 MB, 40 x 1 MB, 200 x 8 KB by default) from a
// loopback HTTPS server with a cold and then a warm blob cache, and does the same job with
// curl, sha256sum and cp, printing throughput, peak memory and the ratio of the two.
//
//   orvex-stage-bench --devserve PATH --pki DIR [--work DIR] [--scale F] [--keep]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fileops.h"
#include "session/session.h"
#include "platform/sys.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace orvex;
using Clock = std::chrono::steady_clock;

namespace {

struct Spec {
    int count;
    std::uint64_t size;
    const char* folder;
};

std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Pseudo-random bytes (xorshift): incompressible enough, and fast to make.
void fill(std::vector<char>& buf, std::uint64_t& state) {
    auto* words = reinterpret_cast<std::uint64_t*>(buf.data());
    for (size_t i = 0; i < buf.size() / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
    }
}

Result<std::string> makeFile(const fs::path& path, std::uint64_t size, std::uint64_t salt) {
    fs::create_directories(path.parent_path());
    sys::OutFile out = TRY(sys::OutFile::open(path, 0644));
    fileops::Sha256 hash;
    std::vector<char> buf(1 << 20);
    std::uint64_t state = 0x9e3779b97f4a7c15ull ^ (salt * 0x100000001b3ull);
    for (std::uint64_t left = size; left > 0;) {
        fill(buf, state);
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, buf.size()));
        hash.update(std::span<const char>(buf.data(), n));
        TRY(out.write(std::span<const char>(buf.data(), n)));
        left -= n;
    }
    return hash.hexDigest();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double runShell(const std::string& command) {
    const auto t0 = Clock::now();
    const int rc = std::system(command.c_str());
    const double s = seconds(Clock::now() - t0);
    if (rc != 0) {
        fmt::print(stderr, "command failed ({}): {}\n", rc, command.substr(0, 200));
        std::exit(1);
    }
    return s;
}

long maxRssKiB(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_maxrss;
}

long currentRssKiB() {
    auto statm = sys::readFile("/proc/self/statm");
    if (!statm) return 0;
    long pages = 0, resident = 0;
    std::sscanf(statm->c_str(), "%ld %ld", &pages, &resident);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path devserve, pki, work;
    double scale = 1.0;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fmt::print(stderr, "{} needs a value\n", a);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--devserve") devserve = value();
        else if (a == "--pki") pki = value();
        else if (a == "--work") work = value();
        else if (a == "--scale") scale = std::stod(value());
        else if (a == "--keep") keep = true;
        else {
            fmt::print(stderr, "usage: orvex-stage-bench --devserve PATH --pki DIR [--work DIR] [--scale F] [--keep]\n");
            return 2;
        }
    }
    if (devserve.empty() || pki.empty()) {
        fmt::print(stderr, "--devserve and --pki are required\n");
        return 2;
    }
    const bool ownWork = work.empty();
    if (ownWork) work = fs::temp_directory_path() / fmt::format("orvex-stage-bench-{}", getpid());
    fs::remove_all(work);
    const fs::path served = work / "served", appdata = work / "appdata", game = work / "game",
                   base = work / "baseline";
    fs::create_directories(served);
    fs::create_directories(game);
    sys::setEnv("LOCALAPPDATA", appdata.string());

    // ---- the client ----
    const Spec specs[] = {{1, 200'000'000, "Phoenix/Binaries/Win64/Mods/Orvex"},
                          {4, 40'000'000, "Phoenix/Binaries/Win64/Mods/Orvex/paks"},
                          {40, 1'000'000, "Phoenix/Binaries/Win64/Mods/Orvex/data"},
                          {200, 8'000, "Phoenix/Binaries/Win64/Mods/Orvex/scripts"}};
    ClientManifest manifest;
    manifest.Version = "bench";
    std::uint64_t total = 0;
    std::vector<std::string> names;
    fmt::print("generating the client under {}…\n", served.string());
    std::fflush(stdout);
    for (const Spec& s : specs)
        for (int i = 0; i < s.count; ++i) {
            const auto size = static_cast<std::uint64_t>(static_cast<double>(s.size) * scale);
            const std::string name = fmt::format("f{}.bin", names.size());
            auto digest = makeFile(served / name, size, names.size());
            if (!digest) {
                fmt::print(stderr, "{}\n", digest.error().message());
                return 1;
            }
            manifest.Files.push_back(
                {fmt::format("{}/{}", s.folder, name), "", *digest, static_cast<std::int64_t>(size)});
            names.push_back(name);
            total += size;
        }

    // ---- the server, in a process of its own so its memory is not counted ----
    const fs::path portFile = work / "port";
    const std::vector<std::string> serverArgs = {devserve.string(), "--root", served.string(), "--cert",
                                                 (pki / "server.pem").string(), "--key", (pki / "server.key").string(),
                                                 "--port-file", portFile.string()};
    std::vector<char*> cargs;
    for (const auto& s : serverArgs) cargs.push_back(const_cast<char*>(s.c_str()));
    cargs.push_back(nullptr);
    pid_t server = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&server, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) {
        fmt::print(stderr, "cannot start {}\n", devserve.string());
        return 1;
    }
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
        if (auto text = sys::readFile(portFile)) port = text->substr(0, text->find('\n'));
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port.empty()) {
        fmt::print(stderr, "the server did not start\n");
        kill(server, SIGTERM);
        return 1;
    }
    for (size_t i = 0; i < names.size(); ++i)
        manifest.Files[i].URL = fmt::format("https://localhost:{}/{}", port, names[i]);

    const double mb = static_cast<double>(total) / 1e6;
    fmt::print("client: {} files, {:.1f} MB, served from https://localhost:{}\n\n", names.size(), mb, port);
    std::fflush(stdout);

    // ---- the launcher ----
    const long rssBefore = currentRssKiB();
    auto stage = [&]() {
        const auto t0 = Clock::now();
        if (auto r = Stage(game.string(), manifest, {}); !r) {
            fmt::print(stderr, "staging failed: {}\n", r.error().message());
            kill(server, SIGTERM);
            std::exit(1);
        }
        return seconds(Clock::now() - t0);
    };
    const double cold = stage();
    if (auto r = Cleanup(); !r) fmt::print(stderr, "clean-up: {}\n", r.error().message());
    const double warm = stage();
    if (auto r = Cleanup(); !r) fmt::print(stderr, "clean-up: {}\n", r.error().message());
    const long rssPeak = maxRssKiB(RUSAGE_SELF);

    // ---- the same job by curl, sha256sum and cp ----
    const fs::path bcache = base / "cache", bgame = base / "game";
    fs::create_directories(bcache);
    std::string curlConfig, sums, copies = "set -e\n", syncList;
    for (size_t i = 0; i < names.size(); ++i) {
        const ClientFile& f = manifest.Files[i];
        curlConfig += fmt::format("url = \"{}\"\noutput = \"{}\"\n", f.URL, (bcache / f.SHA256).string());
        sums += fmt::format("{}  {}\n", f.SHA256, (bcache / f.SHA256).string());
        const fs::path dest = bgame / f.Dest;
        copies += fmt::format("mkdir -p {} && cp {} {}\n", quoted(dest.parent_path()), quoted(bcache / f.SHA256),
                              quoted(dest));
        syncList += " " + quoted(dest);
    }
    // Flushes each copied file, as the launcher does, and nothing else of the shared disk.
    copies += "sync" + syncList + "\n";
    (void)sys::writeFileReplacing(base / "curl.cfg", curlConfig, 0644);
    (void)sys::writeFileReplacing(base / "sums", sums, 0644);
    (void)sys::writeFileReplacing(base / "copies.sh", copies, 0644);
    // Each tool runs under GNU time, whose own small process is what forks it: a child of this
    // process would inherit this process's resident size in its figure.
    const fs::path rssLog = base / "rss";
    const std::string timed = "/usr/bin/time -f %M -a -o " + quoted(rssLog) + " ";
    const double curlS =
        runShell(timed + "curl -sS --fail --cacert " + quoted(pki / "ca.pem") + " -K " + quoted(base / "curl.cfg"));
    const double sumS = runShell(timed + "sha256sum --quiet -c " + quoted(base / "sums"));
    const double cpS = runShell(timed + "bash " + quoted(base / "copies.sh"));
    const double baseCold = curlS + sumS + cpS;
    fs::remove_all(bgame);
    const double baseWarm = runShell(timed + "bash " + quoted(base / "copies.sh"));
    long rssBaseline = 0;
    if (auto text = sys::readFile(rssLog))
        for (size_t at = 0; at < text->size();) {
            const size_t end = text->find('\n', at);
            rssBaseline = std::max(rssBaseline, std::atol(text->substr(at, end - at).c_str()));
            at = end == std::string::npos ? text->size() : end + 1;
        }

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (ownWork && !keep) fs::remove_all(work);

    auto row = [&](const char* name, double ours, double theirs) {
        fmt::print("{:<12} {:>8.2f} s {:>8.1f} MB/s   {:>8.2f} s {:>8.1f} MB/s   {:>6.2f}\n", name, ours, mb / ours,
                   theirs, mb / theirs, ours / theirs);
    };
    fmt::print("{:<12} {:>22}   {:>22}   {:>6}\n", "", "launcher (Stage)", "curl+sha256sum+cp", "ratio");
    row("cold cache", cold, baseCold);
    row("warm cache", warm, baseWarm);
    fmt::print("\nbaseline cold: curl {:.2f} s, sha256sum {:.2f} s, cp+sync {:.2f} s\n", curlS, sumS, cpS);
    fmt::print("peak memory: launcher process {:.1f} MiB (of which {:.1f} MiB before staging); largest baseline tool {:.1f} MiB\n",
               static_cast<double>(rssPeak) / 1024, static_cast<double>(rssBefore) / 1024,
               static_cast<double>(rssBaseline) / 1024);
    fmt::print("ratio = launcher time / baseline time (below 1: the launcher is faster). Both flush every\n"
               "copied file to stable storage; the launcher also flushes each download.\n");
    return 0;
}
