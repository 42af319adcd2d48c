// Stand-ins for the WebView2 Runtime's EmbeddedBrowserWebView.dll, for the window road under Wine
// where no runtime can be installed. Each writes down what the launcher asked of it in calls.txt
// beside itself, one line a call. Built
// - without a mode: exports nothing, like a library of the wrong kind;
// - FAKE_WEBVIEW2_FAIL: exports the entry point and fails the way a runtime that cannot start
//   does, through the launcher's completion handler;
// - FAKE_WEBVIEW2_PAGE: plays a runtime that starts and shows the page, and then acts as a player
//   and a page would. Its bridge says it is ready only once the service has told of its first
//   server list; a script run in a document before its bridge is ready would be lost to a real
//   page, and is noted as such. What the page was served goes to served-*.txt, what reached the
//   page to scripts.txt, one line a script, after the number of the document it reached.
//   ORVEX_FAKE_WEBVIEW2_PLAY, in the launcher's environment, chooses what the page does once ready:
//   - unset: it posts a call, one from a stranger origin, quick channel changes, a minimise and a
//     quit, and tries to leave the page and to open a window;
//   - "reload": it asks for a new server list and is reloaded while the answer is on its way to it;
//     the new document hears the rest once its bridge is ready, then quits;
//   - "order": it sends a message nested 200,000 levels deep, then rounds of two quick channel
//     changes each followed by GetSettings, then quits;
//   - "play": in front, it presses Play with no address (the session fails at once), then minimises
//     the window and presses it again, waits for the launcher's word to the desktop on each, and
//     quits;
//   - "quit": it quits.
//   With ORVEX_FAKE_WEBVIEW2_FAIL_ONCE=1 the first environment creation fails through the
//   launcher's completion handler, as a runtime being updated may.
// It shares the launcher's declarations of the interfaces (shell/webview2.h): it checks what the
// window does with the runtime, not that the declarations match a real runtime.
#include <windows.h>

#include <objidl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "shell/webview2.h"

#if defined(FAKE_WEBVIEW2_FAIL) || defined(FAKE_WEBVIEW2_PAGE)

namespace {

namespace wv = orvex::webview2;
using wv::ComPtr;

std::wstring besideThisLibrary(const wchar_t* name) {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&besideThisLibrary), &self);
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

std::string utf8(const wchar_t* s) {
    if (!s) return "(null)";
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void append(const wchar_t* file, const std::string& text) {
    std::ofstream out(std::filesystem::path(besideThisLibrary(file)), std::ios::app | std::ios::binary);
    out << text;
}

void record(const std::string& line) { append(L"calls.txt", line + "\n"); }

// A handler the launcher handed over, called the way the runtime calls it: IUnknown, then Invoke.
template <class... Args>
struct Invocable : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(Args... args) = 0;
};

// The handler's own interface, asked for by its documented id as the runtime does.
template <class Tag, class... Args>
ComPtr<Invocable<Args...>> handlerOf(IUnknown* given) {
    ComPtr<Invocable<Args...>> h;
    if (!given || FAILED(given->QueryInterface(Tag::iid, reinterpret_cast<void**>(h.put())))) {
        record("handler missing");
        return {};
    }
    return h;
}

}  // namespace

#endif

#ifdef FAKE_WEBVIEW2_FAIL

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, LPCWSTR userDataFolder, IUnknown* options, IUnknown* handler) {
    record("check=" + std::to_string(checkRunningInstance));
    record("type=" + std::to_string(runtimeType));
    record("folder=" + utf8(userDataFolder));
    record(std::string("options=") + (options ? "set" : "null"));
    auto completed = handlerOf<wv::EnvironmentCompleted, HRESULT, IUnknown*>(handler);
    record(std::string("handler=") + (completed ? "ok" : "missing"));
    if (!completed) return E_NOINTERFACE;
    completed->Invoke(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), nullptr);
    return S_OK;
}

#endif

#ifdef FAKE_WEBVIEW2_PAGE

namespace {

// ---- running things later on the window's thread, as the runtime's callbacks come -----------

std::map<UINT_PTR, std::function<void()>>& later() {
    static std::map<UINT_PTR, std::function<void()>> steps;
    return steps;
}

void CALLBACK runLater(HWND, UINT, UINT_PTR timer, DWORD) {
    ::KillTimer(nullptr, timer);
    const auto it = later().find(timer);
    if (it == later().end()) return;
    auto step = std::move(it->second);
    later().erase(it);
    step();
}

// Runs `step` from the window's message loop after `ms`, as the runtime's callbacks arrive.
void post(std::function<void()> step, UINT ms = 1) {
    const UINT_PTR timer = ::SetTimer(nullptr, 0, ms, runLater);
    if (timer == 0) {
        record("no timer");
        return;
    }
    later()[timer] = std::move(step);
}

LPWSTR coTaskText(const std::wstring& s) {
    auto* p = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return p;
}

// ---- COM objects ------------------------------------------------------------------------------

// One object answering for an interface and its bases, reference counted.
template <class Most, class... Also>
class Object : public Most {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Most::iid) || (IsEqualIID(riid, Also::iid) || ...)) {
            *out = static_cast<Most*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    virtual ~Object() = default;

private:
    ULONG refs_ = 1;
};

#define SLOT(name) \
    HRESULT STDMETHODCALLTYPE name() override { return E_NOTIMPL; }

class Response final : public Object<wv::ICoreWebView2WebResourceResponse> {
public:
    int status = 0;
    std::string headers;
    std::string body;
};

class Request final : public Object<wv::ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = coTaskText(uri_);
        return S_OK;
    }
    SLOT(slot_put_Uri) SLOT(slot_get_Method) SLOT(slot_put_Method) SLOT(slot_get_Content) SLOT(slot_put_Content)
    SLOT(slot_get_Headers)

private:
    std::wstring uri_;
};

class ResourceArgs final : public Object<wv::ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceArgs(std::wstring uri) : request_(ComPtr<Request>::adopt(new Request(std::move(uri)))) {}
    HRESULT STDMETHODCALLTYPE get_Request(wv::ICoreWebView2WebResourceRequest** request) override {
        request_->AddRef();
        *request = request_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(wv::ICoreWebView2WebResourceResponse* response) override {
        answer = ComPtr<wv::ICoreWebView2WebResourceResponse>::share(response);
        return S_OK;
    }
    SLOT(slot_get_Response) SLOT(slot_GetDeferral) SLOT(slot_get_ResourceContext)
    ComPtr<wv::ICoreWebView2WebResourceResponse> answer;

private:
    ComPtr<Request> request_;
};

class MessageArgs final : public Object<wv::ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        *source = coTaskText(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
        *text = coTaskText(text_);
        return S_OK;
    }
    SLOT(slot_get_WebMessageAsJson)

private:
    std::wstring source_, text_;
};

class StartingArgs final : public Object<wv::ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit StartingArgs(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = coTaskText(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    SLOT(slot_get_IsUserInitiated) SLOT(slot_get_IsRedirected) SLOT(slot_get_RequestHeaders) SLOT(slot_get_Cancel)
    SLOT(slot_get_NavigationId)
    BOOL cancel = FALSE;

private:
    std::wstring uri_;
};

class CompletedArgs final : public Object<wv::ICoreWebView2NavigationCompletedEventArgs> {
public:
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
        *success = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) override {
        *status = 0;
        return S_OK;
    }
    SLOT(slot_get_NavigationId)
};

class NewWindowArgs final : public Object<wv::ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = coTaskText(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    SLOT(slot_put_NewWindow) SLOT(slot_get_NewWindow) SLOT(slot_get_Handled) SLOT(slot_get_IsUserInitiated)
    SLOT(slot_GetDeferral) SLOT(slot_get_WindowFeatures)
    BOOL handled = FALSE;

private:
    std::wstring uri_;
};

class Settings final : public Object<wv::ICoreWebView2Settings3, wv::ICoreWebView2Settings2, wv::ICoreWebView2Settings> {
public:
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return put("script", v); }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return put("webmessage", v); }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put("statusbar", v); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put("devtools", v); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return put("contextmenus", v); }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return put("hostobjects", v); }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return put("zoom", v); }
    HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override { return put("acceleratorkeys", v); }
    SLOT(slot_get_IsScriptEnabled) SLOT(slot_get_IsWebMessageEnabled) SLOT(slot_get_AreDefaultScriptDialogsEnabled)
    SLOT(slot_put_AreDefaultScriptDialogsEnabled) SLOT(slot_get_IsStatusBarEnabled) SLOT(slot_get_AreDevToolsEnabled)
    SLOT(slot_get_AreDefaultContextMenusEnabled) SLOT(slot_get_AreHostObjectsAllowed) SLOT(slot_get_IsZoomControlEnabled)
    SLOT(slot_get_IsBuiltInErrorPageEnabled) SLOT(slot_put_IsBuiltInErrorPageEnabled) SLOT(slot_get_UserAgent)
    SLOT(slot_put_UserAgent) SLOT(slot_get_AreBrowserAcceleratorKeysEnabled)

private:
    static HRESULT put(const char* name, BOOL v) {
        record(std::string("settings ") + name + "=" + std::to_string(v));
        return S_OK;
    }
};

// The page as the runtime holds it: the handlers the launcher registered, and what it asked for.
class WebView final : public Object<wv::ICoreWebView2> {
public:
    HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** settings) override {
        *settings = new Settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown* h, wv::EventToken* t) override { return keep("starting", h, t); }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown* h, wv::EventToken* t) override { return keep("completed", h, t); }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* h, wv::EventToken* t) override { return keep("processfailed", h, t); }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(IUnknown* h, wv::EventToken* t) override { return keep("message", h, t); }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(IUnknown* h, wv::EventToken* t) override { return keep("newwindow", h, t); }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(IUnknown* h, wv::EventToken* t) override { return keep("resource", h, t); }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
        record("filter " + utf8(uri) + " " + std::to_string(context));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) override {
        append(L"bridge.js.txt", utf8(script));
        record("document script");
        auto done = handlerOf<wv::AddScriptCompleted, HRESULT, LPCWSTR>(handler);
        if (done) post([done] { done->Invoke(S_OK, L"1"); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) override {
        if (!bridgeReady) record("script lost before the page's bridge: " + utf8(script));
        else append(L"scripts.txt", std::to_string(document) + " " + utf8(script) + "\n");
        if (closed) record("script after close");
        auto done = handlerOf<wv::ExecuteScriptCompleted, HRESULT, LPCWSTR>(handler);
        if (!done) return S_OK;
        // The page may hold the runtime's answer back, to leave while the launcher waits for it.
        if (holdNextScript && bridgeReady) {
            auto then = std::exchange(holdNextScript, nullptr);
            post([done, then] { then([done] { done->Invoke(S_OK, L"null"); }); });
        } else {
            post([done] { done->Invoke(S_OK, L"null"); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
        record("devtools window");
        return S_OK;
    }

    SLOT(slot_get_Source) SLOT(slot_NavigateToString) SLOT(slot_remove_NavigationStarting) SLOT(slot_add_ContentLoading)
    SLOT(slot_remove_ContentLoading) SLOT(slot_add_SourceChanged) SLOT(slot_remove_SourceChanged)
    SLOT(slot_add_HistoryChanged) SLOT(slot_remove_HistoryChanged) SLOT(slot_remove_NavigationCompleted)
    SLOT(slot_add_FrameNavigationStarting) SLOT(slot_remove_FrameNavigationStarting)
    SLOT(slot_add_FrameNavigationCompleted) SLOT(slot_remove_FrameNavigationCompleted)
    SLOT(slot_add_ScriptDialogOpening) SLOT(slot_remove_ScriptDialogOpening) SLOT(slot_add_PermissionRequested)
    SLOT(slot_remove_PermissionRequested) SLOT(slot_remove_ProcessFailed)
    SLOT(slot_RemoveScriptToExecuteOnDocumentCreated) SLOT(slot_CapturePreview) SLOT(slot_Reload)
    SLOT(slot_PostWebMessageAsJson) SLOT(slot_PostWebMessageAsString) SLOT(slot_remove_WebMessageReceived)
    SLOT(slot_CallDevToolsProtocolMethod) SLOT(slot_get_BrowserProcessId) SLOT(slot_get_CanGoBack)
    SLOT(slot_get_CanGoForward) SLOT(slot_GoBack) SLOT(slot_GoForward) SLOT(slot_GetDevToolsProtocolEventReceiver)
    SLOT(slot_Stop) SLOT(slot_remove_NewWindowRequested) SLOT(slot_add_DocumentTitleChanged)
    SLOT(slot_remove_DocumentTitleChanged) SLOT(slot_get_DocumentTitle) SLOT(slot_AddHostObjectToScript)
    SLOT(slot_RemoveHostObjectFromScript) SLOT(slot_add_ContainsFullScreenElementChanged)
    SLOT(slot_remove_ContainsFullScreenElementChanged) SLOT(slot_get_ContainsFullScreenElement)
    SLOT(slot_remove_WebResourceRequested) SLOT(slot_RemoveWebResourceRequestedFilter)
    SLOT(slot_add_WindowCloseRequested) SLOT(slot_remove_WindowCloseRequested)

    std::map<std::string, ComPtr<IUnknown>> handlers;
    bool closed = false;
    bool bridgeReady = false;  // the page's bridge has said it is ready
    int document = 1;          // the document shown, counted from 1
    // Given the completion of the next script run in a ready page, to call when it sees fit.
    std::function<void(std::function<void()>)> holdNextScript;

private:
    HRESULT keep(const char* event, IUnknown* handler, wv::EventToken* token) {
        handlers[event] = ComPtr<IUnknown>::share(handler);
        token->value = static_cast<std::int64_t>(handlers.size());
        return S_OK;
    }
};

class Controller final : public Object<wv::ICoreWebView2Controller2, wv::ICoreWebView2Controller> {
public:
    explicit Controller(HWND parent) : parent(parent), webview(ComPtr<WebView>::adopt(new WebView)) {}

    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        record("visible " + std::to_string(visible));
        this->visible = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
               std::to_string(r.bottom));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override {
        record("close");
        webview->closed = true;
        webview->handlers.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** out) override {
        webview->AddRef();
        *out = webview.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(wv::Color*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv::Color c) override {
        record("background " + std::to_string(c.A) + " " + std::to_string(c.R) + " " + std::to_string(c.G) + " " +
               std::to_string(c.B));
        return S_OK;
    }
    SLOT(slot_get_IsVisible) SLOT(slot_get_Bounds) SLOT(slot_get_ZoomFactor) SLOT(slot_put_ZoomFactor)
    SLOT(slot_add_ZoomFactorChanged) SLOT(slot_remove_ZoomFactorChanged) SLOT(slot_SetBoundsAndZoomFactor)
    SLOT(slot_MoveFocus) SLOT(slot_add_MoveFocusRequested) SLOT(slot_remove_MoveFocusRequested) SLOT(slot_add_GotFocus)
    SLOT(slot_remove_GotFocus) SLOT(slot_add_LostFocus) SLOT(slot_remove_LostFocus) SLOT(slot_add_AcceleratorKeyPressed)
    SLOT(slot_remove_AcceleratorKeyPressed) SLOT(slot_get_ParentWindow) SLOT(slot_put_ParentWindow)

    HWND parent;
    BOOL visible = TRUE;
    ComPtr<WebView> webview;
};

class Environment final : public Object<wv::ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, IUnknown* handler) override {
        wchar_t className[64] = L"", title[64] = L"";
        ::GetClassNameW(parent, className, 64);
        ::GetWindowTextW(parent, title, 64);
        RECT client{};
        ::GetClientRect(parent, &client);
        const LONG_PTR style = ::GetWindowLongPtrW(parent, GWL_STYLE);
        const auto has = [&](LONG_PTR bit) { return (style & bit) == bit ? "1" : "0"; };
        record("parent " + utf8(className) + " \"" + utf8(title) + "\" client " + std::to_string(client.right) + "x" +
               std::to_string(client.bottom) + " popup=" + has(WS_POPUP) + " caption=" + has(WS_CAPTION) +
               " thickframe=" + has(WS_THICKFRAME) + " maximizebox=" + has(WS_MAXIMIZEBOX) + " minimizebox=" +
               has(WS_MINIMIZEBOX) + " visible=" + (::IsWindowVisible(parent) ? "1" : "0"));
        auto done = handlerOf<wv::ControllerCompleted, HRESULT, wv::ICoreWebView2Controller*>(handler);
        if (!done) return E_NOINTERFACE;
        controller = ComPtr<Controller>::adopt(new Controller(parent));
        post([this, done] { done->Invoke(S_OK, controller.get()); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        wv::ICoreWebView2WebResourceResponse** out) override {
        auto* response = new Response;
        response->status = status;
        response->headers = utf8(headers);
        if (content) {
            LARGE_INTEGER start{};
            content->Seek(start, STREAM_SEEK_SET, nullptr);
            char buffer[4096];
            ULONG got = 0;
            while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) response->body.append(buffer, got);
        }
        (void)reason;
        *out = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        *version = coTaskText(L"120.0.0.1");
        return S_OK;
    }
    SLOT(slot_add_NewBrowserVersionAvailable) SLOT(slot_remove_NewBrowserVersionAvailable)

    ComPtr<Controller> controller;
};

// ---- the page's life, as a player would see it --------------------------------------------------

Environment* theEnvironment = nullptr;

template <class Tag, class Args>
void raise(const char* event, Args* args) {
    WebView& view = *theEnvironment->controller->webview.get();
    const auto it = view.handlers.find(event);
    if (it == view.handlers.end()) {
        record(std::string("no handler for ") + event);
        return;
    }
    if (auto h = handlerOf<Tag, wv::ICoreWebView2*, Args*>(it->second.get())) h->Invoke(&view, args);
}

void serve(const std::wstring& uri, const wchar_t* saveAs) {
    auto args = ComPtr<ResourceArgs>::adopt(new ResourceArgs(uri));
    raise<wv::WebResourceRequested>("resource", args.get());
    if (!args->answer) {
        record("serve " + utf8(uri.c_str()) + " unanswered");
        return;
    }
    const auto* response = static_cast<Response*>(args->answer.get());
    record("serve " + utf8(uri.c_str()) + " " + std::to_string(response->status));
    append(saveAs, response->body);
    append(L"served-headers.txt", utf8(uri.c_str()) + "\n" + response->headers + "\n\n");
}

void pageSays(const std::wstring& source, const std::wstring& text) {
    auto args = ComPtr<MessageArgs>::adopt(new MessageArgs(source, text));
    raise<wv::WebMessageReceived>("message", args.get());
}

bool delivered(const std::string& what) {
    std::ifstream in(std::filesystem::path(besideThisLibrary(L"scripts.txt")), std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(what) != std::string::npos;
}

// Checks `done` again every 50 ms on the window's thread, for at most 20 s, then goes on; with
// `what`, giving up is noted.
void whenDone(const char* what, std::function<bool()> done, std::function<void()> then, int tries = 400) {
    if (done()) return then();
    if (tries == 0) {
        if (what) record(std::string("gave up waiting for ") + what);
        return then();
    }
    post([=] { whenDone(what, done, then, tries - 1); }, 50);
}

std::string launcherLog() {
    const wchar_t* data = _wgetenv(L"LOCALAPPDATA");
    if (!data) return "";
    std::ifstream in(std::filesystem::path(data) / "Orvex" / "launcher.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string play() {
    const wchar_t* mode = _wgetenv(L"ORVEX_FAKE_WEBVIEW2_PLAY");
    return mode ? utf8(mode) : std::string();
}

WebView& view() { return *theEnvironment->controller->webview.get(); }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

const std::wstring kOrigin = L"https://orvex.example";

void playTheRest();
void playAReload();
void playTheOrder();
void playASession();

// A document's load: its files asked for, its end reported, and its bridge ready once `ready`
// holds; then `then`.
void loadTheDocument(std::function<bool()> ready, std::function<void()> then) {
    serve(kOrigin + L"/", L"served-index.txt");
    serve(kOrigin + L"/nothing-here.css", L"served-missing.txt");
    {
        auto args = ComPtr<CompletedArgs>::adopt(new CompletedArgs);
        raise<wv::NavigationCompleted>("completed", args.get());
    }
    whenDone(nullptr, std::move(ready), [then] {
        view().bridgeReady = true;
        pageSays(kOrigin + L"/", LR"({"kind":"ready"})");
        then();
    });
}

void playThePage() {
    // The page's script runs late: the service has told of its first list before the bridge says
    // it is ready, and the page still hears it. Without a content service the list's fetch fails
    // at once and says so in the log; with one, the fetch is long done when the wait ends.
    loadTheDocument([] { return launcherLog().find("fetch servers: ") != std::string::npos; }, [] {
        const std::string mode = play();
        if (mode == "reload") return playAReload();
        if (mode == "order") return playTheOrder();
        if (mode == "play") return playASession();
        if (mode == "quit") return pageSays(kOrigin + L"/", LR"({"kind":"quit"})");
        playTheRest();
    });
}

void playTheRest() {
    const std::wstring origin = kOrigin;
    // The page's own links: a fragment of the page stays, another site does not.
    for (const wchar_t* uri : {L"https://orvex.example/#top", L"https://evil.example/", L"https://orvex.example.evil.com/"}) {
        auto args = ComPtr<StartingArgs>::adopt(new StartingArgs(uri));
        raise<wv::NavigationStarting>("starting", args.get());
        record("navigate " + utf8(uri) + " cancel=" + std::to_string(args->cancel));
    }
    {
        auto args = ComPtr<NewWindowArgs>::adopt(new NewWindowArgs(L"https://evil.example/popup"));
        raise<wv::NewWindowRequested>("newwindow", args.get());
        record("new window handled=" + std::to_string(args->handled));
    }
    pageSays(L"https://evil.example/", LR"({"kind":"call","id":"stranger","op":"GetLastServer","args":[]})");
    pageSays(origin + L"/", LR"({"kind":"call","id":"page-1","op":"GetLastServer","args":[]})");
    pageSays(origin + L"/", LR"({"kind":"call","id":"page-2","op":"NoSuchOperation","args":[]})");
    // Radio buttons clicked in quick succession: the last one clicked, "dev", is the channel kept.
    for (int i = 0; i < 20; ++i) {
        const std::wstring channel = i % 2 == 0 ? L"dev" : L"staging";
        pageSays(origin + L"/", LR"({"kind":"call","id":"channel-)" + std::to_wstring(i) +
                                    LR"(","op":"SetChannel","args":[")" + channel + LR"("]})");
    }
    pageSays(origin + L"/", LR"({"kind":"call","id":"channel-last","op":"SetChannel","args":["dev"]})");
    // The window stays until the page has heard a server list too: against a content service
    // that answers, the first fetch may still run when the page says it is ready.
    whenDone("the calls' answers and a server list", [] {
        return delivered("\"page-1\"") && delivered("\"page-2\"") && delivered("\"channel-last\"") &&
               delivered("emit(\"servers\",[");
    }, [origin] {
        pageSays(origin + L"/", LR"({"kind":"minimise"})");
        whenDone("the minimised window", [] { return ::IsIconic(theEnvironment->controller->parent) != FALSE; }, [origin] {
            record(std::string("iconic=") + (::IsIconic(theEnvironment->controller->parent) ? "1" : "0"));
            pageSays(origin + L"/", LR"({"kind":"quit"})");
        });
    });
}

void playASession() {
    const std::wstring origin = kOrigin;
    pageSays(origin + L"/", LR"({"kind":"call","id":"play-front","op":"Play","args":["","Nia"]})");
    whenDone("the first session's end", [] { return delivered("\"play-front\""); }, [origin] {
        pageSays(origin + L"/", LR"({"kind":"minimise"})");
        whenDone("the minimised window", [] { return ::IsIconic(theEnvironment->controller->parent) != FALSE; },
                 [origin] {
                     pageSays(origin + L"/", LR"({"kind":"call","id":"play-away","op":"Play","args":["","Nia"]})");
                     whenDone("the word to the desktop", [] {
                         return delivered("\"play-away\"") &&
                                launcherLog().find("desktop notification: Orvex could not start the game") !=
                                    std::string::npos;
                     }, [origin] { pageSays(origin + L"/", LR"({"kind":"quit"})"); });
                 });
    });
}

// The page asks for a new server list and is reloaded while the launcher hands it what came of it:
// after the first of those scripts has run, a new document starts, and only then does the runtime
// report that script done. What the launcher had not yet handed over must wait for the new
// document's bridge.
void playAReload() {
    whenDone("the first document's start-up events",
             [] { return delivered(R"(emit("status",[)") && delivered(R"(emit("servers",[)"); }, [] {
                 const std::size_t fetchesBefore = occurrences(launcherLog(), "fetch servers: ");
                 view().holdNextScript = [fetchesBefore](std::function<void()> done) {
                     // The refresh has ended (its fetch fails here and says so), and a moment
                     // later its answer has followed its event into the launcher's hands.
                     whenDone("the refresh", [fetchesBefore] {
                         return occurrences(launcherLog(), "fetch servers: ") > fetchesBefore;
                     }, [done] {
                         post([done] {
                             auto args = ComPtr<StartingArgs>::adopt(new StartingArgs(kOrigin + L"/"));
                             view().bridgeReady = false;
                             view().document += 1;
                             raise<wv::NavigationStarting>("starting", args.get());
                             record("reload cancel=" + std::to_string(args->cancel));
                             done();
                             // The new document's script takes its time.
                             post([] {
                                 loadTheDocument([] { return true; }, [] {
                                     whenDone("the refresh's answer", [] { return delivered(R"(("refresh",)"); },
                                              [] { pageSays(kOrigin + L"/", LR"({"kind":"quit"})"); });
                                 });
                             }, 300);
                         }, 200);
                     });
                 };
                 pageSays(kOrigin + L"/", LR"({"kind":"call","id":"refresh","op":"RefreshServers","args":[]})");
             });
}

// Rounds of two quick channel changes, each round read back at once: GetSettings must see the
// round's second change, as the page made it last. A message too deep to read comes first.
constexpr int kOrderRounds = 12;

void playTheOrder() {
    pageSays(kOrigin + L"/", std::wstring(200000, L'[') + std::wstring(200000, L']'));
    for (int round = 0; round < kOrderRounds; ++round) {
        const std::wstring first = round % 2 == 0 ? L"staging" : L"dev", second = round % 2 == 0 ? L"dev" : L"staging";
        const std::wstring r = std::to_wstring(round);
        pageSays(kOrigin + L"/", LR"({"kind":"call","id":"set-)" + r + LR"(-a","op":"SetChannel","args":[")" + first +
                                     LR"("]})");
        pageSays(kOrigin + L"/", LR"({"kind":"call","id":"set-)" + r + LR"(-b","op":"SetChannel","args":[")" + second +
                                     LR"("]})");
        pageSays(kOrigin + L"/", LR"({"kind":"call","id":"get-)" + r + LR"(","op":"GetSettings","args":[]})");
    }
    // Every answer: a round's GetSettings may be answered before its second change has finished.
    whenDone("every round's answers", [] {
        for (int round = 0; round < kOrderRounds; ++round)
            for (const char* id : {"set-%d-a", "set-%d-b", "get-%d"}) {
                char answer[32];
                std::snprintf(answer, sizeof answer, id, round);
                if (!delivered("(\"" + std::string(answer) + "\",")) return false;
            }
        return true;
    }, [] { pageSays(kOrigin + L"/", LR"({"kind":"quit"})"); });
}

HRESULT STDMETHODCALLTYPE WebView::Navigate(LPCWSTR uri) {
    record("navigate to " + utf8(uri));
    post([uri = std::wstring(uri)] {
        auto args = ComPtr<StartingArgs>::adopt(new StartingArgs(uri));
        raise<wv::NavigationStarting>("starting", args.get());
        record("navigate " + utf8(uri.c_str()) + " cancel=" + std::to_string(args->cancel));
        playThePage();
    });
    return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtimeType, LPCWSTR userDataFolder, IUnknown*, IUnknown* handler) {
    record("environment type=" + std::to_string(runtimeType) + " for " + utf8(userDataFolder));
    auto done = handlerOf<wv::EnvironmentCompleted, HRESULT, wv::ICoreWebView2Environment*>(handler);
    if (!done) return E_NOINTERFACE;
    static bool refusedOnce = false;
    const wchar_t* once = _wgetenv(L"ORVEX_FAKE_WEBVIEW2_FAIL_ONCE");
    if (once && std::wstring(once) == L"1" && !refusedOnce) {
        refusedOnce = true;
        record("environment refused");
        post([done] { done->Invoke(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), nullptr); });
        return S_OK;
    }
    // Never released: the launcher ends with it.
    theEnvironment = new Environment;
    post([done] { done->Invoke(S_OK, theEnvironment); });
    return S_OK;
}

#endif
