#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Display* dpy(void* connection) { return static_cast<Display*>(connection); }

// X errors about windows that went away meanwhile are expected; don't let Xlib end the test.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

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
    xvfb_ = std::make_unique<Xvfb>(ORVEX_XVFB_EXE,
                                   std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                                   workDir_ / "xvfb.log");
    display_ = xvfb_->display();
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
