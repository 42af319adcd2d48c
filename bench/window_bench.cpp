// Starts the launcher's window on an X display of its own (Xvfb) several times and measures what
// a player waits for and pays: the time from exec to the page having loaded (the log's "window
// shell: page loaded", written once the document and its scripts have run) with the CPU time the
// launcher and its WebKit processes spent on it; then, with the page shown and left alone, their
// CPU use over an idle spell and their proportional memory (PSS).
//
//   orvex-window-bench --launcher PATH [--runs N] [--idle SECONDS] [--env NAME=VALUE]…
//
// --env sets a variable for the launcher (e.g. one of WebKit's own, to compare rendering paths).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Options {
    fs::path launcher;
    int runs = 5;
    int idleSeconds = 10;
    std::vector<std::string> env;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "orvex-window-bench: %s\n", message.c_str());
    std::exit(1);
}

pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& output, int passFd = -1) {
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, 3);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    if (rc != 0) die(fmt::format("cannot start {}: {}", program.string(), std::strerror(rc)));
    return pid;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// /proc/PID/stat: the parent, and user + system CPU time in clock ticks.
struct Stat {
    pid_t parent = -1;
    long long ticks = 0;
};

std::optional<Stat> statOf(pid_t pid) {
    const std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = s.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(s.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 13) return std::nullopt;
    // After the name: state(0) ppid(1) … utime(11) stime(12).
    return Stat{static_cast<pid_t>(std::stol(f[1])), std::stoll(f[11]) + std::stoll(f[12])};
}

// The launcher and every process below it.
std::vector<pid_t> family(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (*end || pid <= 0) continue;
            if (auto st = statOf(static_cast<pid_t>(pid))) children[st->parent].push_back(static_cast<pid_t>(pid));
        }
        closedir(d);
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (pid_t c : children[out[i]]) out.push_back(c);
    return out;
}

long long cpuTicks(const std::vector<pid_t>& pids) {
    long long total = 0;
    for (pid_t p : pids)
        if (auto st = statOf(p)) total += st->ticks;
    return total;
}

long long pssKiB(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Pss:")) return std::stoll(line.substr(4));
    return 0;
}

std::string nameOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// "YYYY/MM/DD HH:MM:SS.ffffff" (local time) of the first log line that holds `needle`.
std::optional<std::chrono::system_clock::time_point> loggedAt(const std::string& log, std::string_view needle) {
    const auto at = log.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const auto lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(log.c_str() + lineStart, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

std::vector<std::string> baseEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

void setVar(std::vector<std::string>& env, const std::string& assignment) {
    const std::string name = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(assignment);
}

struct Xvfb {
    pid_t pid = -1;
    std::string display;
    explicit Xvfb(const fs::path& work) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
        pid = spawn(ORVEX_XVFB_EXE, {"-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                    baseEnvironment(), work / "xvfb.log", fds[1]);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
            char buf[16];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) die("Xvfb gave no display number");
        display = ":" + number.substr(0, number.find('\n'));
    }
    ~Xvfb() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

struct Run {
    double startMs = 0;     // exec to page loaded
    double startCpuMs = 0;  // CPU time of all the launcher's processes by then
    std::map<std::string, double> startCpuByProcess;
    double idlePercent = -1;
    long long pss = 0;
    std::vector<std::pair<std::string, long long>> pssByProcess;
};

Run runOnce(const Options& o, const std::string& display, const fs::path& work, bool measureIdle) {
    fs::remove_all(work);
    for (const char* d : {"appdata", "home", "data", "config"}) fs::create_directories(work / d);
    std::vector<std::string> env = baseEnvironment();
    for (const std::string& a : {"DISPLAY=" + display, "LOCALAPPDATA=" + (work / "appdata").string(),
                                 "HOME=" + (work / "home").string(), "XDG_DATA_HOME=" + (work / "data").string(),
                                 "XDG_CONFIG_HOME=" + (work / "config").string()})
        setVar(env, a);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("WAYLAND_DISPLAY=") || e.starts_with("ORVEX_AUTOMATION="); });
    for (const std::string& a : o.env) setVar(env, a);

    const fs::path log = work / "appdata/Orvex/launcher.log";
    const auto t0 = std::chrono::system_clock::now();
    const pid_t launcher = spawn(o.launcher, {"--config", (work / "orvex-launcher.json").string()}, env, work / "out.log");
    Run r;
    std::optional<std::chrono::system_clock::time_point> loaded;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!loaded && std::chrono::steady_clock::now() < deadline) {
        loaded = loggedAt(readFile(log), "window shell: page loaded");
        if (!loaded) std::this_thread::sleep_for(2ms);
    }
    if (!loaded) die("the page did not load within 120 s; see " + (work / "out.log").string());
    const long long tick = sysconf(_SC_CLK_TCK);
    r.startMs = std::chrono::duration<double, std::milli>(*loaded - t0).count();
    for (pid_t p : family(launcher)) {
        const double ms = 1000.0 * static_cast<double>(cpuTicks({p})) / static_cast<double>(tick);
        r.startCpuMs += ms;
        r.startCpuByProcess[nameOf(p)] += ms;
    }

    if (measureIdle) {
        // Let the start-up tasks and the first paints settle, then leave the window alone.
        std::this_thread::sleep_for(3s);
        const auto before = cpuTicks(family(launcher));
        std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
        const std::vector<pid_t> all = family(launcher);
        const auto after = cpuTicks(all);
        r.idlePercent = 100.0 * static_cast<double>(after - before) / static_cast<double>(tick * o.idleSeconds);
        for (pid_t p : all) {
            const long long kib = pssKiB(p);
            r.pss += kib;
            r.pssByProcess.emplace_back(nameOf(p), kib);
        }
    }
    const std::vector<pid_t> all = family(launcher);
    for (auto it = all.rbegin(); it != all.rend(); ++it) kill(*it, SIGKILL);
    waitpid(launcher, nullptr, 0);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--launcher") o.launcher = value();
        else if (a == "--runs") o.runs = std::stoi(value());
        else if (a == "--idle") o.idleSeconds = std::stoi(value());
        else if (a == "--env") o.env.push_back(value());
        else die("unknown argument " + a);
    }
    if (o.launcher.empty()) die("--launcher PATH is required");

    const fs::path work = fs::temp_directory_path() / fmt::format("orvex-window-bench-{}", getpid());
    fs::create_directories(work);
    Xvfb x(work);
    std::printf("launcher: %s\n", o.launcher.c_str());
    for (const std::string& e : o.env) std::printf("env: %s\n", e.c_str());
    std::printf("%d starts on %s; the last one stays up %d s for the idle figures\n\n", o.runs, x.display.c_str(),
                o.idleSeconds);

    std::vector<double> starts;
    Run last;
    for (int i = 0; i < o.runs; ++i) {
        const bool idle = i == o.runs - 1;
        Run r = runOnce(o, x.display, work / "run", idle);
        std::string byProcess;
        for (const auto& [name, ms] : r.startCpuByProcess) byProcess += fmt::format(" {} {:.0f}", name, ms);
        std::printf("start %d: %7.1f ms to the page loaded, %7.1f ms of CPU by then (%s)\n", i + 1, r.startMs,
                    r.startCpuMs, byProcess.c_str() + 1);
        starts.push_back(r.startMs);
        if (idle) last = std::move(r);
    }
    std::sort(starts.begin(), starts.end());
    std::printf("\nexec to page loaded: median %.1f ms (min %.1f, max %.1f)\n", starts[starts.size() / 2], starts.front(),
                starts.back());
    std::printf("idle CPU with the page shown: %.2f %% of one core over %d s\n", last.idlePercent, o.idleSeconds);
    std::printf("PSS, launcher and WebKit processes: %.1f MiB\n", static_cast<double>(last.pss) / 1024.0);
    for (const auto& [name, kib] : last.pssByProcess)
        std::printf("  %-24s %8.1f MiB\n", name.c_str(), static_cast<double>(kib) / 1024.0);
    fs::remove_all(work);
    return 0;
}
