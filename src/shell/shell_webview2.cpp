// The window shell on Windows: a frameless Win32 window whose only child is a Microsoft Edge
// WebView2 web view showing the embedded page from https://orvex.example/, with the bridge of
// bridge.h over the web view's message channel (window.chrome.webview.postMessage one way,
// ExecuteScript the other).
//
// Everything here runs on the thread that called runWindowShell: WebView2 calls its handlers on
// the thread that created the environment, from that thread's message loop, and every other
// thread reaches the window only by posting it a message.
#include "shell/shell.h"

#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/utf16.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"
#include "shell/bridge.h"
#include "shell/desktop_windows.h"
#include "shell/pagefiles.h"
#include "shell/webview2.h"
#include "shell/webview2_runtime.h"

namespace orvex {

namespace {

namespace wv = webview2;

// The window's client area at 100 % scale; the page is laid out for exactly this.
constexpr int kWidth = 1100;
constexpr int kHeight = 720;
constexpr COLORREF kBackground = RGB(8, 8, 12);  // #08080C
// The runtime refuses any alpha other than 0 and 255; 255 is the opaque colour of the options.
constexpr wv::Color kWebViewBackground{255, 8, 8, 12};
// A later start of the launcher finds the window by this class (platform/instance.h).
constexpr const wchar_t* kWindowClass = instance::windowClassName;
constexpr wchar_t kTitle[] = L"Orvex";

// The page's origin: a host under the reserved .example domain, as the WebView2 documentation
// advises for virtual hosts, so that a request the shell fails to answer can never reach a real
// server. Every request to it is answered from the embedded files (WebResourceRequested).
constexpr std::string_view kOrigin = "https://orvex.example";
constexpr wchar_t kPageAddress[] = L"https://orvex.example/";
constexpr wchar_t kPageFilter[] = L"https://orvex.example/*";
// The page posts through the message port it found at document start.
constexpr std::string_view kTransport =
    "(function (webview) { return function (text) { webview.postMessage(text); }; })(window.chrome.webview)";

// Messages the window posts itself or gets from other threads.
constexpr UINT kDrainMessage = WM_APP + 1;    // the bridge has items for the page
constexpr UINT kOpenUrlMessage = WM_APP + 2;  // addresses wait for the system browser
constexpr UINT kStartDragMessage = WM_APP + 3;
constexpr UINT kDesktopMessage = WM_APP + 4;  // the task bar's progress or a notification waits

Error comError(std::string_view what, HRESULT hr) {
    const std::error_code code(static_cast<int>(hr), std::system_category());
    return Error(fmt::format("{}: {} (0x{:08X})", what, sys::errorText(code), static_cast<unsigned>(hr)), code);
}

Result<void> check(HRESULT hr, std::string_view what) {
    if (FAILED(hr)) return std::unexpected(comError(what, hr));
    return {};
}

// The part of the window that other threads may touch: posting to it while it exists, and the
// addresses waiting for the system browser. Shared with the bridge's wake and the service's
// window context, both of which may outlive the window.
class WindowLink {
public:
    void attach(HWND window) {
        std::lock_guard lock(m_);
        window_ = window;
    }
    void detach() {
        std::lock_guard lock(m_);
        window_ = nullptr;
        urls_.clear();
    }
    bool post(UINT message) {
        std::lock_guard lock(m_);
        return window_ && ::PostMessageW(window_, message, 0, 0);
    }
    void openURL(std::string url) {
        std::lock_guard lock(m_);
        if (!window_) {
            logf("open url: the window is closed");
            return;
        }
        urls_.push_back(std::move(url));
        if (!::PostMessageW(window_, kOpenUrlMessage, 0, 0)) logf("open url: could not reach the window");
    }
    std::vector<std::string> takeURLs() {
        std::lock_guard lock(m_);
        return std::exchange(urls_, {});
    }

    // Only the latest progress waits for the window: reports that come faster than it takes
    // them replace each other.
    struct Progress {
        std::optional<double> fraction;
        bool stalled = false;
    };
    void showProgress(Progress progress) {
        std::lock_guard lock(m_);
        progress_ = progress;
        wakeForDesktopLocked();
    }
    void notify(std::string summary, std::string body) {
        std::lock_guard lock(m_);
        notes_.emplace_back(std::move(summary), std::move(body));
        wakeForDesktopLocked();
    }
    std::pair<std::optional<Progress>, std::vector<std::pair<std::string, std::string>>> takeDesktop() {
        std::lock_guard lock(m_);
        desktopPending_ = false;
        return {std::exchange(progress_, std::nullopt), std::exchange(notes_, {})};
    }

private:
    void wakeForDesktopLocked() {
        if (!window_ || desktopPending_) return;
        desktopPending_ = ::PostMessageW(window_, kDesktopMessage, 0, 0) != FALSE;
    }

    std::mutex m_;
    HWND window_ = nullptr;          // guarded by m_
    std::vector<std::string> urls_;  // guarded by m_
    std::optional<Progress> progress_;                        // guarded by m_
    std::vector<std::pair<std::string, std::string>> notes_;  // guarded by m_
    bool desktopPending_ = false;                             // guarded by m_
};

// The service's view of the window. Never destroyed: the service keeps it for the life of the
// process, and its tasks may still emit after the window has closed (those events are dropped).
class WebView2WindowContext final : public WindowContext {
public:
    WebView2WindowContext(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<WindowLink> link)
        : bridge_(std::move(bridge)), link_(std::move(link)) {}

    void emit(std::string_view name, const json::Value& payload) override {
        bridge_->emit(name, json::Value::array({payload}));
    }
    // The browser is started from the window's thread, where COM is ready for the shell's call.
    void openURL(const std::string& url) override { link_->openURL(url); }
    void showProgress(std::optional<double> fraction, bool stalled) override { link_->showProgress({fraction, stalled}); }
    void notify(const std::string& summary, const std::string& body) override { link_->notify(summary, body); }

private:
    std::shared_ptr<bridge::Bridge> bridge_;
    std::shared_ptr<WindowLink> link_;
};

// A function of a loaded library, by name; null when it has none. (GetProcAddress's type is a
// placeholder; passing through void(*)() tells the compiler the cast is meant.)
template <class Function>
Function procAddress(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// Per-monitor DPI support arrived in Windows 10 1607/1703; it is looked up rather than imported
// so that the executable, and its headless road, still start where it is missing.
struct DpiFunctions {
    using SetAwarenessContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    using ForWindow = UINT(WINAPI*)(HWND);
    using ForSystem = UINT(WINAPI*)();
    SetAwarenessContext setAwarenessContext = nullptr;
    ForWindow forWindow = nullptr;
    ForSystem forSystem = nullptr;

    DpiFunctions() {
        if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
            setAwarenessContext = procAddress<SetAwarenessContext>(user32, "SetProcessDpiAwarenessContext");
            forWindow = procAddress<ForWindow>(user32, "GetDpiForWindow");
            forSystem = procAddress<ForSystem>(user32, "GetDpiForSystem");
        }
    }
};

const DpiFunctions& dpiFunctions() {
    static const DpiFunctions functions;
    return functions;
}

int scaled(int length, UINT dpi) { return ::MulDiv(length, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

bool primaryButtonDown() {
    const int button = ::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    return (::GetAsyncKeyState(button) & 0x8000) != 0;
}

// "https://orvex.example/a/b?x" → "/a/b?x"; "/" when the address has no path.
std::string_view pathOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return "/";
    const std::size_t path = url.find_first_of("/?#", scheme + 3);
    return path == std::string_view::npos ? std::string_view("/") : url.substr(path);
}

struct Shell : std::enable_shared_from_this<Shell> {
    const WindowOptions& options;
    wv::Runtime runtime;
    std::wstring userDataFolder;
    std::shared_ptr<WindowLink> link = std::make_shared<WindowLink>();
    std::shared_ptr<bridge::Bridge> pageBridge;
    WindowContext* context = nullptr;

    HWND window = nullptr;
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    wv::ComPtr<wv::ICoreWebView2Environment> environment;
    wv::ComPtr<wv::ICoreWebView2Controller> controller;
    wv::ComPtr<wv::ICoreWebView2> webview;

    // Items for the page, handed to ExecuteScript one at a time: the next goes once the page
    // has run the one before, so each is a task of its own in production order.
    std::deque<std::string> toDeliver;
    bool delivering = false;
    std::string shownAddress;  // the document's address as last navigated to

    bool moveNoticeFailed = false;
    DesktopWindows desktop;  // the task bar button's progress, the tray's balloon

    // Environment creation is tried twice, as Microsoft's loader does: a runtime that is being
    // updated, or whose browser process from an earlier start is still ending, may refuse once.
    wv::CreateEnvironmentFunction createEnvironment = nullptr;
    int environmentAttempts = 0;
    int environmentAnswered = 0;  // the last attempt whose completion handler has run
    static constexpr int kEnvironmentAttempts = 2;

    std::thread startup;
    bool hooksStarted = false;
    std::optional<Error> failure;

    Shell(const WindowOptions& o, wv::Runtime r, std::wstring folder)
        : options(o), runtime(std::move(r)), userDataFolder(std::move(folder)) {}

    // Ends the shell with an error: the first one is kept, the window closes, the loop ends.
    // Never destroys the window on the spot: this may run inside one of the runtime's handlers.
    void stop(Error error) {
        logf("window shell: {}", error.message());
        if (!failure) failure = std::move(error);
        if (!window || !::PostMessageW(window, WM_CLOSE, 0, 0)) ::PostQuitMessage(0);
    }

    // A handler object whose work runs only while the shell exists, and whose faults end the
    // shell instead of crossing into the runtime.
    template <class Tag, class F>
    wv::ComPtr<IUnknown> handler(F f) {
        std::weak_ptr<Shell> weak = weak_from_this();
        auto* h = new wv::Handler<Tag>([weak, f](auto... args) -> HRESULT {
            if (auto self = weak.lock()) self->guarded([&] { f(*self, args...); });
            return S_OK;
        });
        return wv::ComPtr<IUnknown>::adopt(h);
    }

    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            stop(Error(fmt::format("fault in the window's code: {}", e.what())));
        } catch (...) {
            stop(Error("fault in the window's code"));
        }
    }

    std::string runtimeName() const { return runtime.name(); }

    // ---- start-up, in the order the runtime calls back ----------------------------------------

    void start(wv::CreateEnvironmentFunction create) {
        createEnvironment = create;
        createEnvironmentOnce();
    }

    void createEnvironmentOnce() {
        const int attempt = ++environmentAttempts;
        auto completed = handler<wv::EnvironmentCompleted>(
            [](Shell& s, HRESULT hr, wv::ICoreWebView2Environment* env) { s.onEnvironment(hr, env); });
        const int type = runtime.fromFolder ? wv::kFixedVersionRuntime : wv::kInstalledRuntime;
        const HRESULT hr = createEnvironment(true, type, userDataFolder.c_str(), nullptr, completed.get());
        // A runtime may report a failure both ways; once is one attempt.
        if (FAILED(hr) && environmentAnswered < attempt)
            environmentFailed(comError(fmt::format("could not start {}", runtimeName()), hr));
    }

    // Once more, or the end.
    void environmentFailed(Error error) {
        if (environmentAttempts >= kEnvironmentAttempts) return stop(std::move(error));
        logf("window shell: {}; trying once more", error.message());
        createEnvironmentOnce();
    }

    void onEnvironment(HRESULT hr, wv::ICoreWebView2Environment* env) {
        environmentAnswered = environmentAttempts;
        if (FAILED(hr)) return environmentFailed(comError(fmt::format("could not start {}", runtimeName()), hr));
        if (!env) return environmentFailed(Error(fmt::format("{} gave no environment", runtimeName())));
        environment = wv::ComPtr<wv::ICoreWebView2Environment>::share(env);
        if (auto made = createWindow(); !made) return stop(made.error());
        auto completed = handler<wv::ControllerCompleted>(
            [](Shell& s, HRESULT result, wv::ICoreWebView2Controller* c) { s.onController(result, c); });
        if (auto asked = check(environment->CreateCoreWebView2Controller(window, completed.get()),
                               "could not create the web view");
            !asked)
            stop(asked.error());
    }

    Result<void> createWindow() {
        const DpiFunctions& dpiApi = dpiFunctions();
        dpi = dpiApi.forSystem ? dpiApi.forSystem() : USER_DEFAULT_SCREEN_DPI;
        const DWORD style = WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU | WS_CLIPCHILDREN;
        const DWORD exStyle = WS_EX_APPWINDOW;
        RECT frame{0, 0, scaled(kWidth, dpi), scaled(kHeight, dpi)};
        ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
        const int width = frame.right - frame.left, height = frame.bottom - frame.top;

        RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        if (::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor))
            work = monitor.rcWork;
        const int x = work.left + (work.right - work.left - width) / 2;
        const int y = work.top + (work.bottom - work.top - height) / 2;

        window = ::CreateWindowExW(exStyle, kWindowClass, kTitle, style, x, y, width, height, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), this);
        if (!window) {
            const auto code = sys::lastError();
            return std::unexpected(Error(fmt::format("could not create the window: {}", sys::errorText(code)), code));
        }
        if (dpiApi.forWindow) dpi = dpiApi.forWindow(window);
        link->attach(window);
        ::ShowWindow(window, SW_SHOWNORMAL);
        ::UpdateWindow(window);
        return {};
    }

    void onController(HRESULT hr, wv::ICoreWebView2Controller* created) {
        if (FAILED(hr)) return stop(comError("could not create the web view", hr));
        if (!created) return stop(Error("could not create the web view: the runtime gave none"));
        controller = wv::ComPtr<wv::ICoreWebView2Controller>::share(created);
        if (auto ready = setUpWebView(); !ready) stop(ready.error());
    }

    Result<void> setUpWebView() {
        wv::ComPtr<wv::ICoreWebView2Controller2> controller2;
        TRY(check(controller.as(controller2), fmt::format("{} is too old for the window", runtimeName())));
        TRY(check(controller2->put_DefaultBackgroundColor(kWebViewBackground),
                  "could not set the web view's background colour"));
        TRY(check(controller->put_Bounds(clientRect()), "could not size the web view"));
        TRY(check(controller->get_CoreWebView2(webview.put()), "could not reach the web view"));
        if (!webview) return orvex::fail("could not reach the web view: the runtime gave none");

        wv::ComPtr<wv::ICoreWebView2Settings> settings;
        TRY(check(webview->get_Settings(settings.put()), "could not read the web view's settings"));
        if (!settings) return orvex::fail("could not read the web view's settings: the runtime gave none");
        TRY(check(settings->put_IsWebMessageEnabled(TRUE), "could not open the page's message channel"));
        TRY(check(settings->put_AreDefaultContextMenusEnabled(FALSE), "could not turn off the context menu"));
        TRY(check(settings->put_IsStatusBarEnabled(FALSE), "could not turn off the status bar"));
        TRY(check(settings->put_AreDevToolsEnabled(options.openDevTools ? TRUE : FALSE),
                  "could not set the developer tools"));
        TRY(check(settings->put_AreHostObjectsAllowed(FALSE), "could not turn off host objects"));
        // Zooming would lay the fixed-size page out at another size.
        TRY(check(settings->put_IsZoomControlEnabled(FALSE), "could not turn off zooming"));
        wv::ComPtr<wv::ICoreWebView2Settings3> settings3;
        TRY(check(settings.as(settings3), fmt::format("{} is too old for the window", runtimeName())));
        TRY(check(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE), "could not turn off the browser's keys"));

        // The handlers are registered for the life of the web view, which Close() ends; their
        // tokens are never needed.
        wv::EventToken token{};
        TRY(check(webview->add_NavigationStarting(
                      handler<wv::NavigationStarting>(
                          [](Shell& s, wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* a) {
                              s.onNavigationStarting(a);
                          })
                          .get(),
                      &token),
                  "could not watch the page's navigations"));
        TRY(check(webview->add_NewWindowRequested(
                      handler<wv::NewWindowRequested>(
                          [](Shell& s, wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* a) {
                              s.onNewWindowRequested(a);
                          })
                          .get(),
                      &token),
                  "could not watch for new windows"));
        TRY(check(webview->add_WebResourceRequested(
                      handler<wv::WebResourceRequested>(
                          [](Shell& s, wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs* a) {
                              s.onWebResourceRequested(a);
                          })
                          .get(),
                      &token),
                  "could not serve the page"));
        TRY(check(webview->AddWebResourceRequestedFilter(kPageFilter, wv::kWebResourceContextAll),
                  "could not serve the page"));
        TRY(check(webview->add_WebMessageReceived(
                      handler<wv::WebMessageReceived>(
                          [](Shell& s, wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* a) {
                              s.onWebMessage(a);
                          })
                          .get(),
                      &token),
                  "could not listen to the page"));
        TRY(check(webview->add_ProcessFailed(
                      handler<wv::ProcessFailed>(
                          [](Shell& s, wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs* a) {
                              s.onProcessFailed(a);
                          })
                          .get(),
                      &token),
                  "could not watch the web view's processes"));
        TRY(check(webview->add_NavigationCompleted(
                      handler<wv::NavigationCompleted>(
                          [](Shell& s, wv::ICoreWebView2*, wv::ICoreWebView2NavigationCompletedEventArgs* a) {
                              s.onNavigationCompleted(a);
                          })
                          .get(),
                      &token),
                  "could not watch the page's loading"));

        // The page is opened once the bridge script is in place, so that it runs before the
        // page's own script in the very first document too.
        const std::wstring script = sys::widen(bridge::pageScript(kTransport, App::operationNames()));
        TRY(check(webview->AddScriptToExecuteOnDocumentCreated(
                      script.c_str(), handler<wv::AddScriptCompleted>([](Shell& s, HRESULT hr, LPCWSTR) {
                                          s.onBridgeScriptAdded(hr);
                                      }).get()),
                  "could not add the bridge to the page"));
        TRY(check(controller->put_IsVisible(TRUE), "could not show the web view"));
        return {};
    }

    void onBridgeScriptAdded(HRESULT hr) {
        if (FAILED(hr)) return stop(comError("could not add the bridge to the page", hr));
        if (auto opened = check(webview->Navigate(kPageAddress), "could not open the page"); !opened)
            return stop(opened.error());
        if (options.openDevTools) {
            if (auto shown = check(webview->OpenDevToolsWindow(), "could not open the developer tools"); !shown)
                logf("window shell: {}", shown.error().message());
        }
        startHooks();
    }

    void startHooks() {
        hooksStarted = true;
        if (options.onStartup)
            startup = std::thread([&options = options, context = context] { options.onStartup(*context); });
    }

    // ---- the web view's events ----------------------------------------------------------------

    void onNavigationStarting(wv::ICoreWebView2NavigationStartingEventArgs* args) {
        wv::CoTaskText uri;
        const HRESULT read = args->get_Uri(uri.put());
        const std::string address = sys::narrow(uri.get());
        if (SUCCEEDED(read) && bridge::isInsideOrigin(address, kOrigin)) {
            // A new document is on its way: what the service says meanwhile waits for its bridge.
            // A move to a fragment keeps the document, and its bridge, where they are.
            if (!bridge::isSameDocument(shownAddress, address)) {
                pageBridge->pageLeft();
                // Items already taken for the page and not yet given to it would reach the new
                // document before its bridge: they wait with the others for its "ready".
                pageBridge->queue().putBack(std::exchange(toDeliver, {}));
            }
            shownAddress = address;
            return;
        }
        logf("window shell: refused to leave the page for {}", address);
        // A navigation that cannot be stopped would put another site where the bridge is.
        if (auto cancelled = check(args->put_Cancel(TRUE), "could not keep the window on its page"); !cancelled)
            stop(cancelled.error());
    }

    void onNewWindowRequested(wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
        wv::CoTaskText uri;
        const HRESULT read = args->get_Uri(uri.put());
        logf("window shell: refused a new window for {}", SUCCEEDED(read) ? sys::narrow(uri.get()) : "an unread address");
        // Handled without a window of the shell's own: the runtime opens none.
        if (auto refused = check(args->put_Handled(TRUE), "could not refuse a new window"); !refused)
            stop(refused.error());
    }

    void onWebResourceRequested(wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
        wv::ComPtr<wv::ICoreWebView2WebResourceRequest> request;
        wv::CoTaskText uri;
        if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) {
            logf("window shell: a page request could not be read");
            return;
        }
        const std::string address = sys::narrow(uri.get());
        const PageFile* file =
            bridge::isInsideOrigin(address, kOrigin) ? findPageFile(pageFiles(), pathOf(address)) : nullptr;
        wv::ComPtr<wv::ICoreWebView2WebResourceResponse> response;
        HRESULT made = S_OK;
        if (file) {
            // SHCreateMemStream copies the bytes; the stream is the response's from here on.
            wv::ComPtr<IStream> stream = wv::ComPtr<IStream>::adopt(
                ::SHCreateMemStream(file->bytes.data(), static_cast<UINT>(file->bytes.size())));
            if (!stream) {
                logf("window shell: no memory to answer {}", address);
                return;
            }
            const std::wstring headers = sys::widen(fmt::format(
                "Content-Type: {}\r\nContent-Security-Policy: {}\r\nCache-Control: no-store", file->mimeType,
                bridge::contentSecurityPolicy()));
            made = environment->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(), response.put());
        } else {
            made = environment->CreateWebResourceResponse(nullptr, 404, L"Not Found",
                                                          L"Content-Type: text/plain; charset=utf-8", response.put());
        }
        if (FAILED(made) || !response) {
            logf("window shell: {}", comError(fmt::format("could not answer {}", address), made).message());
            return;
        }
        if (const HRESULT answered = args->put_Response(response.get()); FAILED(answered))
            logf("window shell: {}", comError(fmt::format("could not answer {}", address), answered).message());
    }

    void onWebMessage(wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
        wv::CoTaskText source;
        if (FAILED(args->get_Source(source.put())) || !bridge::isInsideOrigin(sys::narrow(source.get()), kOrigin)) {
            logf("bridge: ignored a message from {}", sys::narrow(source.get()));
            return;
        }
        wv::CoTaskText text;
        if (FAILED(args->TryGetWebMessageAsString(text.put()))) {
            logf("bridge: ignored a page message: not a text");
            return;
        }
        if (auto request = pageBridge->receive(sys::narrow(text.get()))) act(*request);
    }

    void onProcessFailed(wv::ICoreWebView2ProcessFailedEventArgs* args) {
        int kind = -1;
        if (const HRESULT read = args->get_ProcessFailedKind(&kind); FAILED(read)) {
            logf("window shell: {}", comError("a web view process failed, of an unread kind", read).message());
            return;
        }
        switch (kind) {
            case wv::kBrowserProcessExited:
                return stop(Error("the web view's browser process ended"));
            case wv::kRenderProcessExited:
                return stop(Error("the page's web process ended"));
            default:
                logf("window shell: a web view process failed (kind {})", kind);
        }
    }

    void onNavigationCompleted(wv::ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = FALSE;
        int status = 0;
        if (const HRESULT read = args->get_IsSuccess(&success); FAILED(read)) {
            logf("window shell: {}", comError("the page's load ended, how is unknown", read).message());
            return;
        }
        if (success) {
            logf("window shell: page loaded");
            return;
        }
        // No new document with the bridge came: whatever is shown takes the items, as before.
        pageBridge->pageStayed();
        if (FAILED(args->get_WebErrorStatus(&status))) status = -1;
        logf("window shell: page load failed (web error status {})", status);
    }

    // ---- what the page asks of the window -----------------------------------------------------

    void act(bridge::WindowRequest request) {
        switch (request) {
            case bridge::WindowRequest::Minimise:
                ::ShowWindow(window, SW_MINIMIZE);
                return;
            case bridge::WindowRequest::Quit:
                // The same road as the system's close: WM_CLOSE, then destruction.
                ::PostMessageW(window, WM_CLOSE, 0, 0);
                return;
            case bridge::WindowRequest::StartDrag:
                // The move loop is modal: it starts once this handler has returned to the runtime.
                ::PostMessageW(window, kStartDragMessage, 0, 0);
                return;
        }
    }

    void startDrag() {
        // The message comes after the press; a button already let go would leave the window
        // following the pointer.
        if (!primaryButtonDown()) return;
        POINT at{};
        ::GetCursorPos(&at);
        ::ReleaseCapture();
        ::SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
    }

    void drain() {
        pageBridge->queue().drain([&](const std::string& script) { toDeliver.push_back(script); });
        deliverNext();
    }

    void deliverNext() {
        while (!delivering && !toDeliver.empty()) {
            const std::string script = std::move(toDeliver.front());
            toDeliver.pop_front();
            if (!webview) continue;  // no page yet: nothing there could have subscribed
            delivering = true;
            const HRESULT hr = webview->ExecuteScript(
                sys::widen(script).c_str(), handler<wv::ExecuteScriptCompleted>([](Shell& s, HRESULT result, LPCWSTR) {
                                                if (FAILED(result))
                                                    logf("bridge: {}", comError("a delivery failed", result).message());
                                                s.delivering = false;
                                                s.deliverNext();
                                            }).get());
            if (FAILED(hr)) {
                delivering = false;
                logf("bridge: {}", comError("a delivery failed", hr).message());
            }
        }
    }

    void showDesktop() {
        auto [progress, notes] = link->takeDesktop();
        if (progress) desktop.setProgress(window, progress->fraction, progress->stalled);
        for (const auto& [summary, body] : notes) {
            if (windowInFront(window)) {
                logf("desktop notification: not shown, the window is in front: {}", summary);
                continue;
            }
            logf("desktop notification: {}", summary);
            desktop.notify(window, summary, body);
        }
    }

    void openURLs() {
        for (const std::string& url : link->takeURLs()) {
            const auto result = reinterpret_cast<INT_PTR>(
                ::ShellExecuteW(window, L"open", sys::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
            if (result <= 32) logf("open url: {}", sys::errorText(sys::lastError()));
        }
    }

    // Before the window goes, as the runtime asks; it drops its references to the handlers.
    void closeWebView() {
        if (!controller) return;
        if (const HRESULT hr = controller->Close(); FAILED(hr))
            logf("window shell: {}", comError("could not close the web view", hr).message());
        webview.reset();
        controller.reset();
    }

    RECT clientRect() const {
        RECT r{};
        ::GetClientRect(window, &r);
        return r;
    }

    // ---- the window's messages ----------------------------------------------------------------

    LRESULT onMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
            case WM_GETMINMAXINFO: {
                // Minimum, maximum and initial size are one and the same.
                auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
                RECT frame{0, 0, scaled(kWidth, dpi), scaled(kHeight, dpi)};
                ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                                     static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
                info->ptMinTrackSize = info->ptMaxTrackSize = info->ptMaxSize =
                    POINT{frame.right - frame.left, frame.bottom - frame.top};
                return 0;
            }
            case WM_SYSCOMMAND:
                if ((wParam & 0xFFF0) == SC_MAXIMIZE || (wParam & 0xFFF0) == SC_SIZE) return 0;
                break;
            case WM_SIZE:
                if (controller) {
                    // A minimised page stops painting, so its animations cost nothing meanwhile.
                    const bool visible = wParam != SIZE_MINIMIZED;
                    if (const HRESULT hr = controller->put_IsVisible(visible ? TRUE : FALSE); FAILED(hr))
                        logf("window shell: {}", comError("could not show or hide the web view", hr).message());
                    if (visible) {
                        if (const HRESULT hr = controller->put_Bounds(clientRect()); FAILED(hr))
                            logf("window shell: {}", comError("could not size the web view", hr).message());
                    }
                }
                return 0;
            case WM_MOVE:
                // The runtime places its pop-ups (a select's list) from this.
                if (controller) {
                    const HRESULT hr = controller->NotifyParentWindowPositionChanged();
                    // Once: a window being dragged moves many times a second.
                    if (FAILED(hr) && !moveNoticeFailed) {
                        moveNoticeFailed = true;
                        logf("window shell: {}", comError("could not tell the web view the window moved", hr).message());
                    }
                }
                return 0;
            case WM_DPICHANGED: {
                dpi = HIWORD(wParam);
                const auto* suggested = reinterpret_cast<const RECT*>(lParam);
                ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                               suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                return 0;
            }
            case kDrainMessage:
                drain();
                return 0;
            case kOpenUrlMessage:
                openURLs();
                return 0;
            case kStartDragMessage:
                startDrag();
                return 0;
            case kDesktopMessage:
                showDesktop();
                return 0;
            case WM_DESTROY:
                desktop.windowGone(hwnd);
                link->detach();
                pageBridge->queue().close();
                closeWebView();
                window = nullptr;
                ::PostQuitMessage(0);
                return 0;
        }
        if (message == desktop.buttonCreatedMessage() && message != 0) {
            desktop.onButtonCreated(hwnd);
            return 0;
        }
        return ::DefWindowProcW(hwnd, message, wParam, lParam);
    }
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* shell = static_cast<Shell*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        shell->window = hwnd;
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
    }
    auto* shell = reinterpret_cast<Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!shell) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    LRESULT result = 0;
    bool handled = false;
    shell->guarded([&] {
        result = shell->onMessage(hwnd, message, wParam, lParam);
        handled = true;
    });
    return handled ? result : ::DefWindowProcW(hwnd, message, wParam, lParam);
}

// COM on the window's thread, in the single-threaded apartment the runtime requires.
class ComApartment {
public:
    ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

// The window class, registered for the run and removed after it.
class WindowClass {
public:
    WindowClass() : brush_(::CreateSolidBrush(kBackground)) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = brush_;  // what the window shows until the web view paints
        wc.lpszClassName = kWindowClass;
        registered_ = ::RegisterClassExW(&wc) != 0;
        if (!registered_) error_ = sys::lastError();
    }
    WindowClass(const WindowClass&) = delete;
    WindowClass& operator=(const WindowClass&) = delete;
    ~WindowClass() {
        if (registered_) ::UnregisterClassW(kWindowClass, ::GetModuleHandleW(nullptr));
        if (brush_) ::DeleteObject(brush_);
    }
    Result<void> ready() const {
        if (registered_) return {};
        return std::unexpected(Error(fmt::format("could not register the window: {}", sys::errorText(error_)), error_));
    }

private:
    HBRUSH brush_;
    bool registered_ = false;
    std::error_code error_;
};

// The web view's data folder: the one WEBVIEW2_USER_DATA_FOLDER names, as with Microsoft's loader,
// or the launcher's own.
Result<std::wstring> makeUserDataFolder() {
    if (auto named = sys::getEnv(wv::kUserDataFolderVariable); named && !named->empty()) {
        const std::filesystem::path folder = sys::u8path(*named);
        if (auto made = sys::createDirs(folder, 0700); !made)
            return wrapf(fmt::format("could not create the web view's data folder {} (named by {})", *named,
                                     wv::kUserDataFolderVariable),
                         made.error());
        return folder.wstring();
    }
    auto data = dataDir();
    if (!data) return wrapf("no folder for the web view's data", data.error());
    const std::filesystem::path folder = *data / "WebView2";
    if (auto made = sys::createDirs(folder, 0700); !made)
        return wrapf("could not create the web view's data folder", made.error());
    return folder.wstring();
}

// The launcher is a windowed program: started from Explorer it has no standard error, and the
// fatal message would reach nobody but the log. Whoever reads standard error (a console, a
// redirection, the tests) gets the text there instead of a box that waits for a click.
void tellPlayerWithoutConsole(const Error& error) {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) return;
    const std::wstring text = sys::widen(fmt::format("Window shell error: {}", error.message()));
    ::MessageBoxW(nullptr, text.c_str(), kTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Result<void> runShell(const WindowOptions& options) {
    // Before anything shows: a machine without the runtime gets its message and no window.
    wv::Runtime runtime = TRY(wv::findInstalledRuntime());
    logf("window shell: WebView2 Runtime {} at {}", runtime.version.empty() ? "(version unknown)" : runtime.version,
         runtime.library);
    std::wstring userDataFolder = TRY(makeUserDataFolder());

    ComApartment com;
    TRY(check(com.result(), "could not prepare the window's thread"));
    if (const DpiFunctions& dpi = dpiFunctions(); dpi.setAwarenessContext)
        dpi.setAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);  // fails when already set: fine

    // Never unloaded: the runtime's threads and objects live until the process ends.
    const HMODULE library =
        ::LoadLibraryExW(sys::widen(runtime.library).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        const auto code = sys::lastError();
        return failf("could not load {}: {} — reinstall it from Microsoft and start Orvex again", runtime.name(),
                     sys::errorText(code));
    }
    const auto createEnvironment = procAddress<wv::CreateEnvironmentFunction>(library, wv::kCreateEnvironmentExport);
    if (!createEnvironment)
        return failf("{} cannot be started by this launcher (its library has no {}) — update Orvex", runtime.name(),
                     wv::kCreateEnvironmentExport);

    WindowClass windowClass;
    TRY(windowClass.ready());

    auto shell = std::make_shared<Shell>(options, std::move(runtime), std::move(userDataFolder));
    App* app = options.bound;
    shell->pageBridge = std::make_shared<bridge::Bridge>(
        [app](std::string_view op, const json::Value& args, const std::function<void()>& admitted) {
            return app->call(op, args, admitted);
        },
        [link = shell->link] {
            if (!link->post(kDrainMessage)) logf("bridge: could not wake the window");
        });
    shell->context = new WebView2WindowContext(shell->pageBridge, shell->link);

    shell->start(createEnvironment);
    MSG message;
    BOOL got;
    while ((got = ::GetMessageW(&message, nullptr, 0, 0)) != 0) {
        if (got == -1) {
            const auto code = sys::lastError();
            shell->stop(Error(fmt::format("the window's message loop failed: {}", sys::errorText(code)), code));
            break;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    if (shell->window) ::DestroyWindow(shell->window);

    shell->closeWebView();
    shell->environment.reset();
    if (shell->startup.joinable()) shell->startup.join();
    if (shell->hooksStarted && options.onShutdown) options.onShutdown(*shell->context);

    if (shell->failure) return std::unexpected(*shell->failure);
    return {};
}

}  // namespace

Result<void> runWindowShell(const WindowOptions& options) {
    if (!options.bound) return fail("no service bound to the page");
    auto ran = runShell(options);
    if (!ran) tellPlayerWithoutConsole(ran.error());
    return ran;
}

}  // namespace orvex
