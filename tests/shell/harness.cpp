#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The parent's pid from /proc/PID/stat; the name field may hold spaces and parentheses.
// -1 for a process that has ended, also one that ends while it is read.
pid_t parentOf(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

Display* dpy(void* connection) { return static_cast<Display*>(connection); }

// X errors about windows that went away meanwhile are expected; don't let Xlib end the test.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<pid_t> descendantsOf(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0) continue;
            children[parentOf(static_cast<pid_t>(pid))].push_back(static_cast<pid_t>(pid));
        }
        closedir(d);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// ---- Background -----------------------------------------------------------------------------

Background::Background(const fs::path& program, const Options& options) {
    std::vector<std::string> envStrings = environmentWith(options.env);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const int out = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + options.output.string());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    if (options.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.passFd, 3);
    if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        ownGroup_ = true;
    }
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
}

Background::~Background() { stop(); }

std::optional<int> Background::waitForExit(std::chrono::milliseconds limit) {
    if (reaped_) return std::nullopt;
    std::optional<int> status;
    waitUntil(
        [&] {
            int s = 0;
            if (waitpid(pid_, &s, WNOHANG) != pid_) return false;
            reaped_ = true;
            status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
            return true;
        },
        limit);
    return status;
}

void Background::stop() {
    if (reaped_ || pid_ <= 0) return;
    // Children first, deepest last found: each by its own pid.
    for (pid_t p : descendantsOf(pid_)) kill(p, SIGKILL);
    // The group's id is the program's pid, which stays taken until it is reaped below.
    if (ownGroup_) kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int s = 0;
    waitpid(pid_, &s, 0);
    reaped_ = true;
}

// ---- SessionBus -----------------------------------------------------------------------------

SessionBus::SessionBus(const fs::path& workDir, const Environment& env, Services services) {
    fs::create_directories(workDir / "run");
    // The accessibility bus puts its socket in XDG_RUNTIME_DIR, which must be the user's alone.
    fs::permissions(workDir / "run", fs::perms::owner_all);
    std::string config = "--session";
    if (services == Services::none) {
        const fs::path file = workDir / "session.conf";
        std::ofstream(file) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:tmpdir="
                            << workDir.string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        config = "--config-file=" + file.string();
    }
    Background::Options o;
    o.args = {config, "--nofork", "--address=unix:dir=" + workDir.string(), "--print-address=1"};
    o.env = env;
    o.env["XDG_RUNTIME_DIR"] = (workDir / "run").string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    o.output = workDir / "bus.log";
    o.ownGroup = true;
    daemon_ = std::make_unique<Background>(ORVEX_DBUS_DAEMON_EXE, o);
    // It prints its address once it listens.
    const bool up = waitUntil(
        [&] {
            std::istringstream lines(readAll(o.output));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("unix:", 0) == 0 && !lines.eof()) {
                    address_ = line;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60));
    if (!up) throw std::runtime_error("the session bus did not start: " + readAll(o.output));
}

SessionBus::~SessionBus() { daemon_->stop(); }

// ---- XServer --------------------------------------------------------------------------------

XServer::XServer(const fs::path& workDir) : workDir_(workDir) {
    fs::create_directories(workDir_);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Background::Options o;
    o.args = {"-displayfd", "3", "-screen", "0",
              std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp",
              "-noreset"};
    o.output = workDir_ / "xvfb.log";
    o.passFd = fds[1];
    xvfb_ = std::make_unique<Background>(ORVEX_XVFB_EXE, o);
    close(fds[1]);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = deadlineAfter(60s);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb gave no display number");
    display_ = ":" + number.substr(0, number.find('\n'));
    connection_ = XOpenDisplay(display_.c_str());
    if (!connection_) throw std::runtime_error("cannot connect to Xvfb at " + display_);
    XSetErrorHandler(ignoreXErrors);
}

XServer::~XServer() {
    if (connection_) XCloseDisplay(dpy(connection_));
    windowManager_.reset();
    xvfb_.reset();
}

void XServer::startWindowManager() {
    Background::Options o;
    o.args = {"--sm-disable"};
    o.env = environment();
    o.env["HOME"] = workDir_.string();
    o.env["XDG_CONFIG_HOME"] = (workDir_ / "config").string();
    o.output = workDir_ / "openbox.log";
    windowManager_ = std::make_unique<Background>(ORVEX_OPENBOX_EXE, o);
    const bool up = waitUntil(
        [&] {
            std::lock_guard lock(m_);
            Display* d = dpy(connection_);
            const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                                  &format, &count, &after, &data) == Success &&
                               count == 1;
            if (data) XFree(data);
            return found;
        },
        60s);
    if (!up) throw std::runtime_error("openbox did not take the screen");
}

namespace {

std::string windowName(Display* d, Window w) {
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return name;
    }
    char* plain = nullptr;
    if (XFetchName(d, w, &plain) && plain) {
        name = plain;
        XFree(plain);
    }
    return name;
}

bool hasProperty(Display* d, Window w, const char* atom) {
    int count = 0;
    Atom* atoms = XListProperties(d, w, &count);
    const Atom wanted = XInternAtom(d, atom, False);
    bool found = false;
    for (int i = 0; i < count; ++i) found |= atoms[i] == wanted;
    if (atoms) XFree(atoms);
    return found;
}

// Client windows: those a program put up itself (they carry _NET_WM_PID), wherever the window
// manager reparented them.
void collectClients(Display* d, Window w, std::vector<Window>& out) {
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        if (hasProperty(d, children[i], "_NET_WM_PID")) out.push_back(children[i]);
        else collectClients(d, children[i], out);
    }
    if (children) XFree(children);
}

}  // namespace

std::map<XServer::Window, std::string> XServer::shownWindows() {
    std::lock_guard lock(m_);
    Display* d = dpy(connection_);
    std::vector<Window> clients;
    collectClients(d, DefaultRootWindow(d), clients);
    std::map<Window, std::string> out;
    for (Window w : clients)
        if (isShown(w)) out[w] = windowName(d, w);
    return out;
}

std::optional<XServer::Window> XServer::waitForWindow(const std::string& name, std::chrono::milliseconds limit) {
    std::optional<Window> found;
    waitUntil(
        [&] {
            for (const auto& [w, n] : shownWindows())
                if (n == name) found = w;
            return found.has_value();
        },
        limit);
    return found;
}

Rect XServer::geometry(Window w) {
    std::lock_guard lock(m_);
    Display* d = dpy(connection_);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return {};
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

bool XServer::isShown(Window w) {
    std::lock_guard lock(m_);
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy(connection_), w, &a) && a.map_state == IsViewable;
}

int XServer::wmState(Window w) {
    std::lock_guard lock(m_);
    Display* d = dpy(connection_);
    const Atom state = XInternAtom(d, "WM_STATE", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    int value = 0;
    if (XGetWindowProperty(d, w, state, 0, 2, False, state, &type, &format, &count, &after, &data) == Success &&
        data && count >= 1)
        value = static_cast<int>(reinterpret_cast<long*>(data)[0]);
    if (data) XFree(data);
    return value;
}

XServer::Window XServer::activeWindow() {
    std::lock_guard lock(m_);
    Display* d = dpy(connection_);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window value = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1)
        value = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
    if (data) XFree(data);
    return value;
}

XServer::SizeHints XServer::sizeHints(Window w) {
    std::lock_guard lock(m_);
    XSizeHints hints{};
    long supplied = 0;
    SizeHints out;
    if (!XGetWMNormalHints(dpy(connection_), w, &hints, &supplied)) return out;
    if (hints.flags & PMinSize) {
        out.minWidth = hints.min_width;
        out.minHeight = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
        out.maxWidth = hints.max_width;
        out.maxHeight = hints.max_height;
    }
    return out;
}

bool XServer::undecorated(Window w) {
    std::lock_guard lock(m_);
    Display* d = dpy(connection_);
    const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool none = false;
    if (XGetWindowProperty(d, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data && count >= 3) {
        const long* hints = reinterpret_cast<long*>(data);
        constexpr long kDecorationsFlag = 1L << 1;
        none = (hints[0] & kDecorationsFlag) && hints[2] == 0;
    }
    if (data) XFree(data);
    return none;
}

std::vector<std::uint32_t> XServer::pixels(Window w, Rect& size) {
    std::lock_guard lock(m_);
    Display* d = dpy(connection_);
    XWindowAttributes a{};
    std::vector<std::uint32_t> out;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return out;
    XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                              ZPixmap);
    if (!image) return out;
    size = {0, 0, a.width, a.height};
    out.reserve(static_cast<size_t>(a.width) * static_cast<size_t>(a.height));
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return out;
}

void XServer::sendDelete(Window w) {
    std::lock_guard lock(m_);
    Display* d = dpy(connection_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
}

void XServer::requestMaximise(Window w) {
    std::lock_guard lock(m_);
    Display* d = dpy(connection_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    e.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
}

void XServer::requestResize(Window w, int width, int height) {
    std::lock_guard lock(m_);
    XResizeWindow(dpy(connection_), w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(dpy(connection_), False);
}

void XServer::xdotool(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.args = args;
    o.env = environment();
    o.timeout = 30s;
    const ProcessResult r = runProcess(ORVEX_XDOTOOL_EXE, o);
    if (r.exitCode != 0) throw std::runtime_error("xdotool failed: " + r.err);
}

void XServer::saveScreen(const fs::path& png) { importPng("root", png); }

void XServer::saveWindow(Window w, const fs::path& png) { importPng(std::to_string(w), png); }

void XServer::importPng(const std::string& window, const fs::path& png) {
    fs::create_directories(png.parent_path());
    ProcessOptions o;
    o.args = {"-window", window, png.string()};
    o.env = environment();
    o.timeout = 60s;
    const ProcessResult r = runProcess(ORVEX_IMPORT_EXE, o);
    if (r.exitCode != 0) throw std::runtime_error("import failed: " + r.err);
}

}  // namespace orvex::testing
