// Measures what a player waits for and pays for the launcher's window, beside a bare web view of
// the same page: WebKitGTK's own MiniBrowser showing a copy of the staged page from disk, once as
// it is and once with every animation and transition off (the floor: a web view with the page
// and nothing moving), each with GL compositing off and on. All of them run on one X display of
// their own (Xvfb with openbox, which minimises), in interleaved rounds so a change in the
// machine's load falls on every subject alike.
//
// For each subject:
//   exec → page script  time from exec to the page's load event (the launcher's log line "window
//                       shell: page loaded"; the bare view's console line, seen on its output),
//                       median of the starts, with the CPU time its processes spent by then
//   idle CPU, shown     its processes' CPU use while the page is shown and left alone, measured
//                       after --settle seconds (the flame's flicker has ended by then)
//   idle CPU, minimised the same once the window manager has minimised the window
//   PSS                 proportional memory of all its processes, at the end of the idle spell,
//                       and their private memory (which other programs on the machine do not change)
//
//   orvex-window-bench --launcher PATH [--page DIR] [--minibrowser PATH] [--runs N]
//                      [--settle SECONDS] [--idle SECONDS] [--env NAME=VALUE]… [--launcher-only]
//
// --page is the staged page the launcher embeds (the build's page/ folder); without it, or with
// --launcher-only, only the launcher is measured. --env sets a variable for the launcher.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    fs::path launcher;
    fs::path page;
    fs::path minibrowser = ORVEX_MINIBROWSER_EXE;
    int runs = 5;
    int settleSeconds = 10;
    int idleSeconds = 10;
    bool launcherOnly = false;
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

// Runs a helper to its end and gives its output.
std::string runHelper(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const fs::path& work) {
    const fs::path out = work / "helper.out";
    const pid_t pid = spawn(program, args, env, out);
    waitpid(pid, nullptr, 0);
    return readFile(out);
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

// The program and every process below it.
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

// From /proc/PID/smaps_rollup: the proportional set (each shared page split among the processes
// that map it, so it shrinks while other WebKit programs run on the machine) and the private one
// (pages no other process maps: the same whatever else runs).
struct Memory {
    long long pss = 0, uss = 0;  // KiB
};

Memory memoryOf(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    Memory m;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) m.pss = std::stoll(line.substr(4));
        else if (line.starts_with("Private_Clean:")) m.uss += std::stoll(line.substr(14));
        else if (line.starts_with("Private_Dirty:")) m.uss += std::stoll(line.substr(14));
    }
    return m;
}

std::string nameOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

struct Display {
    pid_t xvfb = -1;
    pid_t wm = -1;
    std::string name;
    explicit Display(const fs::path& work) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
        xvfb = spawn(ORVEX_XVFB_EXE, {"-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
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
        name = ":" + number.substr(0, number.find('\n'));
        // A window manager, so that windows can be minimised as a player does.
        std::vector<std::string> env = baseEnvironment();
        setVar(env, "DISPLAY=" + name);
        wm = spawn(ORVEX_OPENBOX_EXE, {"--sm-disable"}, env, work / "openbox.log");
    }
    ~Display() {
        kill(wm, SIGTERM);
        waitpid(wm, nullptr, 0);
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
};

// One program measured: how it is started and how it says its page has loaded.
struct Subject {
    std::string label;
    fs::path program;
    std::vector<std::string> args;
    std::vector<std::string> env;  // set on top of the common environment
    bool readyInLog = false;       // the launcher's log, else the program's own output
    std::string settings;          // the launcher's settings file, written before each start
};

constexpr const char* kLauncherReady = "window shell: page loaded";
constexpr const char* kBareReady = "orvex-bench: page loaded";

struct Run {
    double startMs = 0;     // exec to page loaded
    double startCpuMs = 0;  // CPU time of all its processes by then
    std::optional<double> idleShown, idleMinimised;
    long long pss = 0, uss = 0;
    std::vector<std::pair<std::string, long long>> pssByProcess;
};

struct Results {
    std::vector<double> starts;
    std::vector<double> startCpu;
    Run last;
};

double percentOfCore(long long ticks, int seconds) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK) * seconds);
}

// The visible top-level windows of the process, as xdotool lists them.
std::vector<std::string> windowsOf(pid_t pid, const std::vector<std::string>& env, const fs::path& work) {
    std::istringstream in(runHelper(ORVEX_XDOTOOL_EXE, {"search", "--onlyvisible", "--pid", std::to_string(pid)}, env, work));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) out.push_back(line);
    return out;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

Run runOnce(const Options& o, const Subject& s, const std::string& display, const fs::path& work, bool measureIdle) {
    fs::remove_all(work);
    for (const char* d : {"appdata", "home", "data", "config", "cache"}) fs::create_directories(work / d);
    std::vector<std::string> env = baseEnvironment();
    for (const std::string& a :
         {"DISPLAY=" + display, "LOCALAPPDATA=" + (work / "appdata").string(), "HOME=" + (work / "home").string(),
          "XDG_DATA_HOME=" + (work / "data").string(), "XDG_CONFIG_HOME=" + (work / "config").string(),
          "XDG_CACHE_HOME=" + (work / "cache").string()})
        setVar(env, a);
    std::erase_if(env, [](const std::string& e) {
        return e.starts_with("WAYLAND_DISPLAY=") || e.starts_with("ORVEX_AUTOMATION=") || e.starts_with("WEBKIT_");
    });
    for (const std::string& a : s.env) setVar(env, a);

    if (!s.settings.empty()) std::ofstream(work / "orvex-launcher.json") << s.settings;
    const fs::path readyFile = s.readyInLog ? work / "appdata/Orvex/launcher.log" : work / "out.log";
    const char* readyLine = s.readyInLog ? kLauncherReady : kBareReady;
    const auto t0 = Clock::now();
    const pid_t root = spawn(s.program, s.args, env, work / "out.log");
    Run r;
    bool loaded = false;
    const auto deadline = t0 + 120s;
    while (!loaded && Clock::now() < deadline) {
        loaded = readFile(readyFile).find(readyLine) != std::string::npos;
        if (!loaded) std::this_thread::sleep_for(2ms);
    }
    const auto seen = Clock::now();
    if (!loaded) die(fmt::format("{}: the page did not load within 120 s; see {}", s.label, (work / "out.log").string()));
    r.startMs = std::chrono::duration<double, std::milli>(seen - t0).count();
    r.startCpuMs = 1000.0 * static_cast<double>(cpuTicks(family(root))) / static_cast<double>(sysconf(_SC_CLK_TCK));

    if (measureIdle) {
        // The start-up work, the first paints and the flame's flicker end; then nobody touches it.
        std::this_thread::sleep_for(std::chrono::seconds(o.settleSeconds));
        auto before = cpuTicks(family(root));
        std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
        const std::vector<pid_t> all = family(root);
        r.idleShown = percentOfCore(cpuTicks(all) - before, o.idleSeconds);
        for (pid_t p : all) {
            const Memory m = memoryOf(p);
            r.pss += m.pss;
            r.uss += m.uss;
            r.pssByProcess.emplace_back(nameOf(p), m.pss);
        }

        // Minimised by the window manager, as the window's own button or the task bar does.
        const auto windows = windowsOf(root, env, work);
        for (const std::string& w : windows) runHelper(ORVEX_XDOTOOL_EXE, {"windowminimize", w}, env, work);
        if (!windows.empty() && waitFor([&] { return windowsOf(root, env, work).empty(); }, 10s)) {
            std::this_thread::sleep_for(2s);
            before = cpuTicks(family(root));
            std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
            r.idleMinimised = percentOfCore(cpuTicks(family(root)) - before, o.idleSeconds);
        } else {
            std::fprintf(stderr, "%s: the window could not be minimised; no figure\n", s.label.c_str());
        }
    }
    const std::vector<pid_t> all = family(root);
    for (auto it = all.rbegin(); it != all.rend(); ++it) kill(*it, SIGKILL);
    waitpid(root, nullptr, 0);
    return r;
}

// A copy of the staged page for the bare view: the load event is written to the console (the bare
// view prints it on its output), and with `still` every animation and transition is off.
fs::path copyPage(const fs::path& page, const fs::path& to, bool still) {
    fs::remove_all(to);
    fs::copy(page, to, fs::copy_options::recursive);
    std::ofstream js(to / "app.js", std::ios::app);
    js << "\naddEventListener(\"load\", function () { console.log(\"" << kBareReady << "\"); });\n";
    if (still) {
        std::ofstream css(to / "style.css", std::ios::app);
        css << "\n*, *::before, *::after { animation: none !important; transition: none !important; }\n";
    }
    return to / "index.html";
}

std::string fmtMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.size() == 1) return fmt::format("{:.0f}", v[0]);
    return fmt::format("{:.0f} ({:.0f}–{:.0f})", v[v.size() / 2], v.front(), v.back());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string fmtPercent(const std::optional<double>& p) { return p ? fmt::format("{:.2f} %", *p) : "—"; }

std::string ratio(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *b <= 0) return "—";
    return fmt::format("{:.2f}×", *a / *b);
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
        else if (a == "--page") o.page = value();
        else if (a == "--minibrowser") o.minibrowser = value();
        else if (a == "--runs") o.runs = std::stoi(value());
        else if (a == "--settle") o.settleSeconds = std::stoi(value());
        else if (a == "--idle") o.idleSeconds = std::stoi(value());
        else if (a == "--env") o.env.push_back(value());
        else if (a == "--launcher-only") o.launcherOnly = true;
        else die("unknown argument " + a);
    }
    if (o.launcher.empty()) die("--launcher PATH is required");
    if (o.runs < 1 || o.idleSeconds < 1 || o.settleSeconds < 0) die("--runs and --idle must be at least 1");
    const bool bare = !o.launcherOnly && !o.page.empty();
    if (bare && !fs::exists(o.page / "index.html")) die("no index.html in " + o.page.string());
    if (bare && !fs::exists(o.minibrowser)) die("no MiniBrowser at " + o.minibrowser.string() + "; give --minibrowser");

    const fs::path work = fs::temp_directory_path() / fmt::format("orvex-window-bench-{}", getpid());
    fs::create_directories(work);
    Display x(work);

    std::vector<Subject> subjects;
    // A returning player's launcher: signed in, so the page shows the server list. (On the first
    // start the sign-in dialog's name field has the focus, and its blinking caret repaints the
    // page twice a second.)
    subjects.push_back({"launcher", o.launcher, {"--config", (work / "run/orvex-launcher.json").string()}, o.env, true,
                        R"({"profile": {"display_name": "Elowen Thorne"}})"});
    if (bare) {
        const fs::path asIs = copyPage(o.page, work / "page-as-is", false);
        const fs::path still = copyPage(o.page, work / "page-still", true);
        // The bare view as it comes (GL compositing on, as WebKitGTK chooses by default), and drawn
        // by the CPU as the launcher's window is.
        const std::vector<std::string> common{"--enable-write-console-messages-to-stdout=true",
                                              "--allow-file-access-from-file-urls=true"};
        const auto view = [&](const fs::path& index) {
            std::vector<std::string> args = common;
            args.push_back("file://" + index.string());
            return args;
        };
        subjects.push_back({"bare view, page as is, GL off", o.minibrowser, view(asIs), {"WEBKIT_DISABLE_COMPOSITING_MODE=1"}, false, ""});
        subjects.push_back({"bare view, page as is, GL on", o.minibrowser, view(asIs), {}, false, ""});
        subjects.push_back({"bare view, animations off, GL off", o.minibrowser, view(still), {"WEBKIT_DISABLE_COMPOSITING_MODE=1"}, false, ""});
        subjects.push_back({"bare view, animations off, GL on", o.minibrowser, view(still), {}, false, ""});
    }

    std::printf("launcher: %s\n", o.launcher.c_str());
    for (const std::string& e : o.env) std::printf("env: %s\n", e.c_str());
    if (bare) std::printf("bare view: %s on a copy of %s\n", o.minibrowser.c_str(), o.page.c_str());
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("%d rounds on %s, each subject once a round; in the last, each stays up %d s + %d s shown and %d s "
                "minimised for the idle figures\n\n",
                o.runs, x.name.c_str(), o.settleSeconds, o.idleSeconds, o.idleSeconds);

    std::vector<Results> results(subjects.size());
    for (int round = 0; round < o.runs; ++round) {
        const bool idle = round == o.runs - 1;
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            Run r = runOnce(o, subjects[i], x.name, work / "run", idle);
            std::printf("round %d, %-34s %7.1f ms to the page, %7.1f ms of CPU by then\n", round + 1,
                        (subjects[i].label + ":").c_str(), r.startMs, r.startCpuMs);
            std::fflush(stdout);
            results[i].starts.push_back(r.startMs);
            results[i].startCpu.push_back(r.startCpuMs);
            if (idle) results[i].last = std::move(r);
        }
    }
    if (getloadavg(load, 3) == 3) std::printf("\nload average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

    // The table: one column per subject, then the launcher over the floor (the bare view with
    // nothing moving, drawn the launcher's way: GL off).
    const std::size_t floor = bare ? 3 : 0;
    std::string head = "\n| |", rule = "|---|";
    for (const Subject& s : subjects) {
        head += " " + s.label + " |";
        rule += "---|";
    }
    if (bare) {
        head += " launcher ÷ floor |";
        rule += "---|";
    }
    std::printf("%s\n%s\n", head.c_str(), rule.c_str());
    const auto row = [&](const char* name, auto cell, auto value) {
        std::string line = fmt::format("| {} |", name);
        for (const Results& r : results) line += " " + cell(r) + " |";
        if (bare) line += " " + ratio(value(results[0]), value(results[floor])) + " |";
        std::printf("%s\n", line.c_str());
    };
    row("exec → page script, ms (median, min–max)", [](const Results& r) { return fmtMedian(r.starts); },
        [](const Results& r) -> std::optional<double> { return median(r.starts); });
    row("CPU spent by then, ms (median)", [](const Results& r) { return fmt::format("{:.0f}", median(r.startCpu)); },
        [](const Results& r) -> std::optional<double> { return median(r.startCpu); });
    row("idle CPU, page shown (% of one core)", [](const Results& r) { return fmtPercent(r.last.idleShown); },
        [](const Results& r) { return r.last.idleShown; });
    row("idle CPU, minimised (% of one core)", [](const Results& r) { return fmtPercent(r.last.idleMinimised); },
        [](const Results& r) { return r.last.idleMinimised; });
    row("PSS, all processes (MiB)",
        [](const Results& r) { return fmt::format("{:.0f}", static_cast<double>(r.last.pss) / 1024.0); },
        [](const Results& r) -> std::optional<double> { return static_cast<double>(r.last.pss); });
    row("private memory, all processes (MiB)",
        [](const Results& r) { return fmt::format("{:.0f}", static_cast<double>(r.last.uss) / 1024.0); },
        [](const Results& r) -> std::optional<double> { return static_cast<double>(r.last.uss); });

    std::printf("\nPSS by process:\n");
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        std::string parts;
        std::map<std::string, long long> byName;
        for (const auto& [name, kib] : results[i].last.pssByProcess) byName[name] += kib;
        for (const auto& [name, kib] : byName) parts += fmt::format(", {} {:.0f}", name, static_cast<double>(kib) / 1024.0);
        std::printf("  %-34s %s\n", (subjects[i].label + ":").c_str(), parts.c_str() + 2);
    }
    fs::remove_all(work);
    return 0;
}
