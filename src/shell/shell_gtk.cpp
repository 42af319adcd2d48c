// The window shell on Linux: a GTK 3 window whose only child is a WebKitGTK web view showing the
// embedded page from the orvex:// scheme, with the bridge of bridge.h over WebKit's script
// message handler. Built as the window module (windowmodule_linux.h), which the executable loads
// only when the window opens.
#include "shell/windowmodule_linux.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "platform/instance_linux.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"
#include "shell/bridge.h"
#include "shell/desktopbus_linux.h"
#include "shell/pagefiles.h"
#include "buildinfo.h"

namespace orvex {

namespace {

constexpr int kWidth = 1100;
constexpr int kHeight = 720;
constexpr GdkRGBA kBackground{8 / 255.0, 8 / 255.0, 12 / 255.0, 1.0};  // #08080C
constexpr const char* kBackgroundCss = "window { background-color: #08080C; }";

// The id of the launcher's .desktop file, by which docks match the progress to its icon.
constexpr const char* kDesktopEntry = "gg.orvex.Launcher";

constexpr const char* kScheme = "orvex";
constexpr const char* kOrigin = "orvex://app";
constexpr const char* kPageAddress = "orvex://app/";
constexpr const char* kPagePattern = "orvex://app/*";
constexpr const char* kHandlerName = "orvex";
// The page posts through the handler it found at document start.
constexpr const char* kTransport =
    "(function (handler) { return function (text) { handler.postMessage(text); }; })"
    "(window.webkit.messageHandlers.orvex)";

// Remote control of the launcher: only in builds made for tests, and only when asked for.
bool automationAllowed() {
#if ORVEX_AUTOMATION
    return sys::getEnv("ORVEX_AUTOMATION").value_or("") == "1";
#else
    return false;
#endif
}

// Valve's gamescope session (the Steam Deck's Game Mode) shows one window at a time on the whole
// screen, driven by touch and a controller. It names itself in XDG_CURRENT_DESKTOP; Steam also sets
// SteamDeck=1 there, and in the Deck's Desktop Mode too, where a desktop is named: only where none
// is does that alone count.
bool gamescopeSession() {
    const std::string desktops = sys::getEnv("XDG_CURRENT_DESKTOP").value_or("");
    std::string_view rest = desktops;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (rest.substr(0, colon) == "gamescope") return true;
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return desktops.empty() && sys::getEnv("SteamDeck").value_or("") == "1";
}

// Marks the page's root "gamescope" before its first paint, so its style sheet sizes text and
// controls for the handheld's screen.
constexpr const char* kGamescopeMark =
    "(function () {"
    " function mark() { document.documentElement.classList.add('gamescope'); }"
    " if (document.documentElement) { mark(); return; }"
    " new MutationObserver(function (_, watch) {"
    "   if (document.documentElement) { watch.disconnect(); mark(); }"
    " }).observe(document, { childList: true });"
    "})();";

// What the drain on the window's thread needs; shared with every wake still pending, which may
// outlive the window.
struct DeliveryTarget {
    std::weak_ptr<bridge::Bridge> bridge;
    WebKitWebView* view = nullptr;  // window's thread only; null once the window is gone
};

gboolean drainQueue(gpointer data) {
    const auto& target = *static_cast<std::shared_ptr<DeliveryTarget>*>(data);
    const std::shared_ptr<bridge::Bridge> bridge = target->bridge.lock();
    if (!bridge) return G_SOURCE_REMOVE;
    bridge->queue().drain([&](const std::string& script) {
        // One evaluation per item: each runs as a task of its own in the page, so a result's
        // promise settles before the next item's handlers run.
        if (target->view)
            webkit_web_view_evaluate_javascript(target->view, script.data(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return G_SOURCE_REMOVE;
}

gboolean openInBrowser(gpointer data) {
    const std::unique_ptr<std::string> url(static_cast<std::string*>(data));
    g_autoptr(GdkAppLaunchContext) launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), G_APP_LAUNCH_CONTEXT(launch), &error))
        logf("open url: {}", error->message);
    return G_SOURCE_REMOVE;
}

// What the service asks of the desktop (the dock's progress, notifications), handed from its
// threads to the window's; shared with every wake still pending, which may outlive the window.
struct DesktopTarget {
    std::mutex m;
    bool wakePending = false;                               // guarded by m
    std::optional<std::optional<double>> progress;          // guarded by m; the latest, when new
    std::vector<std::pair<std::string, std::string>> notes;  // guarded by m
    // The window's thread only; null once the window is gone.
    GtkWindow* window = nullptr;
    DesktopBus* bus = nullptr;
};

// The player looks at the window when it has the focus and is not minimised.
bool inFront(GtkWindow* window) {
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
    if (!shown || !gtk_widget_get_visible(GTK_WIDGET(window))) return false;
    return gtk_window_is_active(window) && !(gdk_window_get_state(shown) & GDK_WINDOW_STATE_ICONIFIED);
}

gboolean drainDesktop(gpointer data) {
    auto& target = **static_cast<std::shared_ptr<DesktopTarget>*>(data);
    std::optional<std::optional<double>> progress;
    std::vector<std::pair<std::string, std::string>> notes;
    {
        std::lock_guard lock(target.m);
        target.wakePending = false;
        progress = std::exchange(target.progress, std::nullopt);
        notes = std::exchange(target.notes, {});
    }
    if (!target.bus || !target.window) return G_SOURCE_REMOVE;
    if (progress) target.bus->setProgress(*progress);
    for (const auto& [summary, body] : notes) {
        if (inFront(target.window)) {
            logf("desktop notification: not shown, the window is in front: {}", summary);
            continue;
        }
        logf("desktop notification: {}", summary);
        target.bus->notify(summary, body);
    }
    return G_SOURCE_REMOVE;
}

// Wakes the window's thread for what the desktop target holds; one wake at a time.
void wakeDesktop(const std::shared_ptr<DesktopTarget>& target) {
    g_idle_add_full(G_PRIORITY_DEFAULT, drainDesktop, new std::shared_ptr<DesktopTarget>(target),
                    [](gpointer p) { delete static_cast<std::shared_ptr<DesktopTarget>*>(p); });
}

// The service's view of the window. Never destroyed: the service keeps it for the life of the
// process, and its tasks may still emit after the window has closed (those events are dropped).
class GtkWindowContext final : public WindowContext {
public:
    GtkWindowContext(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<DesktopTarget> desktop)
        : bridge_(std::move(bridge)), desktop_(std::move(desktop)) {}

    void emit(std::string_view name, const json::Value& payload) override {
        bridge_->emit(name, json::Value::array({payload}));
    }
    // The browser is started from the window's thread, with the display's launch context.
    void openURL(const std::string& url) override { g_idle_add(openInBrowser, new std::string(url)); }

    // Only the latest progress waits for the window's thread: reports that come faster than it
    // takes them replace each other. (The dock has no state for a stalled download.)
    void showProgress(std::optional<double> fraction, bool) override {
        std::lock_guard lock(desktop_->m);
        desktop_->progress = fraction;
        wakeLocked();
    }
    void notify(const std::string& summary, const std::string& body) override {
        std::lock_guard lock(desktop_->m);
        desktop_->notes.emplace_back(summary, body);
        wakeLocked();
    }

private:
    void wakeLocked() {
        if (std::exchange(desktop_->wakePending, true)) return;
        wakeDesktop(desktop_);
    }

    std::shared_ptr<bridge::Bridge> bridge_;
    std::shared_ptr<DesktopTarget> desktop_;
};

struct Shell {
    std::span<const PageFile> page;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* inspectorWindow = nullptr;  // with the debug switch only
    std::shared_ptr<DeliveryTarget> delivery = std::make_shared<DeliveryTarget>();
    DesktopBus desktopBus{kDesktopEntry};
    std::shared_ptr<DesktopTarget> desktop = std::make_shared<DesktopTarget>();
    std::shared_ptr<bridge::Bridge> bridge;
    bool closing = false;
    bool fullScreen = false;  // a gamescope session: the window fills the screen
    std::optional<Error> failure;
    std::optional<instance::FrontListener> front;  // while the window is up

    // The last press of the primary button on the page, while it is held: a window move starts
    // from it when the page says the press was on the drag region.
    struct Press {
        bool held = false;
        double xRoot = 0, yRoot = 0;
        guint32 time = 0;
    } press;

    void act(bridge::WindowRequest request) {
        switch (request) {
            case bridge::WindowRequest::Minimise:
                gtk_window_iconify(GTK_WINDOW(window));
                return;
            case bridge::WindowRequest::Quit:
                // The same road as the system's close: delete-event, then destroy.
                gtk_window_close(GTK_WINDOW(window));
                return;
            case bridge::WindowRequest::StartDrag:
                // Only from a press the view really saw and that is still held: the window
                // manager takes the pointer from here on, and its release never reaches the view.
                if (!press.held) return;
                press.held = false;
                gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY, static_cast<gint>(press.xRoot),
                                           static_cast<gint>(press.yRoot), press.time);
                return;
        }
    }
};

// ---- the page's files -----------------------------------------------------------------------

void servePageFile(WebKitURISchemeRequest* request, gpointer data) {
    const Shell& shell = *static_cast<const Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const PageFile* file = bridge::isInsideOrigin(uri, kOrigin)
                               ? findPageFile(shell.page, webkit_uri_scheme_request_get_path(request))
                               : nullptr;
    if (!file) {
        g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    const auto size = static_cast<gssize>(file->bytes.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(file->bytes.data(), size, nullptr);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
    const std::string mimeType(file->mimeType);
    webkit_uri_scheme_response_set_content_type(response, mimeType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string policy(bridge::contentSecurityPolicy());
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", mimeType.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// ---- signal handlers ------------------------------------------------------------------------

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, Shell* shell) {
    // The page's origin is the only one the view ever shows (onDecidePolicy), but a message is
    // answered only while that is so.
    const char* shown = webkit_web_view_get_uri(shell->view);
    if (!shown || !bridge::isInsideOrigin(shown, kOrigin)) {
        logf("bridge: ignored a message while showing {}", shown ? shown : "nothing");
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        logf("bridge: ignored a page message: not a text");
        return;
    }
    g_autofree char* text = jsc_value_to_string(value);
    if (auto request = shell->bridge->receive(text)) shell->act(*request);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Shell*) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && bridge::isInsideOrigin(uri, kOrigin)) {
                webkit_policy_decision_use(decision);
            } else {
                logf("window shell: refused to leave the page for {}", uri ? uri : "");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            logf("window shell: refused a new window for {}", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // What the view cannot show would otherwise become a download.
            if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean onPress(GtkWidget*, GdkEventButton* event, Shell* shell) {
    if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS)
        shell->press = {true, event->x_root, event->y_root, event->time};
    return FALSE;  // the page gets every press
}

gboolean onRelease(GtkWidget*, GdkEventButton* event, Shell* shell) {
    if (event->button == GDK_BUTTON_PRIMARY) shell->press.held = false;
    return FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, Shell* shell) {
    // A new document is on its way: what the service says meanwhile waits for its bridge.
    if (event == WEBKIT_LOAD_STARTED) shell->bridge->pageLeft();
    if (event == WEBKIT_LOAD_FINISHED) logf("window shell: page loaded");
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, char* uri, GError* error, Shell* shell) {
    logf("window shell: page load failed: {}: {}", uri ? uri : "", error ? error->message : "");
    // Failed before anything replaced the document shown: that one still takes the items.
    if (event == WEBKIT_LOAD_STARTED) shell->bridge->pageStayed();
    return FALSE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, Shell* shell) {
    if (shell->closing) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it crashed";
    shell->failure = Error(fmt::format("the page's web process ended: {}", why));
    logf("window shell: {}", shell->failure->message());
    // Not from inside the view's own signal: the view goes with the window.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Shell*>(data);
            if (!s->closing) gtk_widget_destroy(s->window);
            return G_SOURCE_REMOVE;
        },
        shell);
}

void onDestroy(GtkWidget*, Shell* shell) {
    shell->closing = true;
    shell->delivery->view = nullptr;
    // The dock shows no bar for a window that has gone.
    shell->desktopBus.setProgress(std::nullopt);
    shell->desktop->window = nullptr;
    shell->desktop->bus = nullptr;
    shell->bridge->queue().close();
    gtk_main_quit();
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, Shell* shell) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    unsigned major = 0, minor = 0, micro = 0;
    const std::string version(launcherVersion);
    std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_name(info, "orvex-launcher");
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the one window there is; it never gets a second.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, Shell* s) -> WebKitWebView* { return s->view; }), shell);
}

// Docked, the inspector would take its room from the fixed-size page: where it asks to be docked
// it gets a window of its own instead.
gboolean onInspectorAttach(WebKitWebInspector* inspector, Shell* shell) {
    GtkWidget* view = GTK_WIDGET(webkit_web_inspector_get_web_view(inspector));
    if (!shell->inspectorWindow) {
        shell->inspectorWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(shell->inspectorWindow), "Orvex — Web Inspector");
        gtk_window_set_default_size(GTK_WINDOW(shell->inspectorWindow), 1000, 640);
        g_signal_connect(shell->inspectorWindow, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
    if (gtk_widget_get_parent(view) != shell->inspectorWindow) gtk_container_add(GTK_CONTAINER(shell->inspectorWindow), view);
    gtk_widget_show_all(shell->inspectorWindow);
    gtk_window_present(GTK_WINDOW(shell->inspectorWindow));
    return TRUE;
}

// Undocked by its own button: WebKit opens its usual window, so the view leaves ours.
gboolean onInspectorDetach(WebKitWebInspector* inspector, Shell* shell) {
    GtkWidget* view = GTK_WIDGET(webkit_web_inspector_get_web_view(inspector));
    if (shell->inspectorWindow && gtk_widget_get_parent(view) == shell->inspectorWindow) {
        gtk_container_remove(GTK_CONTAINER(shell->inspectorWindow), view);
        gtk_widget_hide(shell->inspectorWindow);
    }
    return TRUE;
}

void onInspectorClosed(WebKitWebInspector*, Shell* shell) {
    if (shell->inspectorWindow) gtk_widget_hide(shell->inspectorWindow);
}

// The X server paints a window's own background the moment it is shown, before the toolkit or the
// page have drawn anything; without one, whatever lay beneath shows through for those frames.
void paintBackgroundFromTheStart(GtkWidget* widget) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(widget), &kBackground);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

std::string displayProblem() {
    const bool x11 = !sys::getEnv("DISPLAY").value_or("").empty();
    const bool wayland = !sys::getEnv("WAYLAND_DISPLAY").value_or("").empty();
    if (!x11 && !wayland) return "cannot open a display: DISPLAY is not set";
    const char* name = gdk_get_display_arg_name();
    return fmt::format("cannot open the display {}", name ? name : sys::getEnv("DISPLAY").value_or(""));
}

// Nothing of the page is kept between runs: it all comes from the executable. The page's scheme
// is a secure context with an origin of its own, like an https site.
WebKitWebContext* makeWebContext(Shell& shell, bool automation) {
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web, kScheme, servePageFile, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(onAutomationStarted), &shell);
    }
    return web;
}

// The bridge's script at the start of the page's document (and of no other), and its transport.
WebKitUserContentManager* makeContentManager(Shell& shell) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::orvex", G_CALLBACK(onScriptMessage), &shell);
    webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
    const std::string script = bridge::pageScript(kTransport, App::operationNames());
    const char* const pageOnly[] = {kPagePattern, nullptr};
    WebKitUserScript* userScript = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pageOnly, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);
    if (shell.fullScreen) {
        WebKitUserScript* mark = webkit_user_script_new(kGamescopeMark, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pageOnly, nullptr);
        webkit_user_content_manager_add_script(content, mark);
        webkit_user_script_unref(mark);
    }
    return content;
}

WebKitSettings* makeSettings(bool devTools) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, devTools);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Drawn by the CPU: on software GL, compositing costs a core's worth for an endless animation
    // and some 60 MB more, and the page has nothing that needs it.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

void makeView(Shell& shell, WebKitWebContext* web, WebKitUserContentManager* content, WebKitSettings* settings,
              bool automation) {
    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    shell.delivery->view = shell.view;
    webkit_web_view_set_background_color(shell.view, &kBackground);
    gtk_widget_set_size_request(GTK_WIDGET(shell.view), kWidth, kHeight);
    g_signal_connect_after(shell.view, "realize", G_CALLBACK(paintBackgroundFromTheStart), nullptr);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(onDecidePolicy), &shell);
    g_signal_connect(shell.view, "context-menu", G_CALLBACK(+[](WebKitWebView*) -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(shell.view, "print", G_CALLBACK(+[](WebKitWebView*) -> gboolean { return TRUE; }), nullptr);
    // window.close() in the page, and the end of an automation session, close the window.
    g_signal_connect(shell.view, "close",
                     G_CALLBACK(+[](WebKitWebView*, Shell* s) { gtk_window_close(GTK_WINDOW(s->window)); }), &shell);
    g_signal_connect(shell.view, "button-press-event", G_CALLBACK(onPress), &shell);
    g_signal_connect(shell.view, "button-release-event", G_CALLBACK(onRelease), &shell);
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(onLoadChanged), &shell);
    g_signal_connect(shell.view, "load-failed", G_CALLBACK(onLoadFailed), &shell);
    g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &shell);
}

void makeWindow(Shell& shell, GtkCssProvider* css) {
    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_window_set_title(window, "Orvex");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, kWidth, kHeight);
    if (shell.fullScreen) {
        gtk_window_fullscreen(window);
    } else {
        gtk_window_set_resizable(window, FALSE);
        GdkGeometry fixed{};
        fixed.min_width = fixed.max_width = kWidth;
        fixed.min_height = fixed.max_height = kHeight;
        gtk_window_set_geometry_hints(window, nullptr, &fixed,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(shell.window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(onDestroy), &shell);
    g_signal_connect_after(shell.window, "realize", G_CALLBACK(paintBackgroundFromTheStart), nullptr);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
}

void openInspector(Shell& shell) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(shell.view);
    g_signal_connect(inspector, "attach", G_CALLBACK(onInspectorAttach), &shell);
    g_signal_connect(inspector, "detach", G_CALLBACK(onInspectorDetach), &shell);
    g_signal_connect(inspector, "closed", G_CALLBACK(onInspectorClosed), &shell);
    webkit_web_inspector_show(inspector);
}

// Another start of the launcher asked for the window: bring it to the front, restored.
gboolean onFrontRequest(gint, GIOCondition, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->front->drain() || shell->closing) return G_SOURCE_CONTINUE;
    logf("window shell: another start asked for the window; bringing it to the front");
    GtkWindow* window = GTK_WINDOW(shell->window);
    gtk_window_deiconify(window);
    gtk_window_present(window);
    return G_SOURCE_CONTINUE;
}

// Listens for later starts of the launcher (platform/instance.h), which hand over to this window.
guint listenForFrontRequests(Shell& shell) {
    const auto folder = dataDir();
    if (!folder) return 0;
    auto listener = instance::FrontListener::open(*folder);
    if (!listener) {
        logf("window shell: later starts cannot reach the window: {}", listener.error().message());
        return 0;
    }
    shell.front.emplace(std::move(*listener));
    return g_unix_fd_add(shell.front->fd(), G_IO_IN, onFrontRequest, &shell);
}

Result<void> runWindow(const WindowOptions& options, std::span<const PageFile> page) {
    if (!options.bound) return fail("no service bound to the page");
    g_set_prgname("orvex-launcher");
    g_set_application_name("Orvex");
    if (!gtk_init_check(nullptr, nullptr)) return fail(displayProblem());

    Shell shell;
    shell.page = page;
    App* app = options.bound;
    shell.bridge = std::make_shared<bridge::Bridge>(
        [app](std::string_view op, const json::Value& args, const std::function<void()>& admitted) {
            return app->call(op, args, admitted);
        },
        [delivery = shell.delivery] {
            g_idle_add_full(G_PRIORITY_DEFAULT, drainQueue, new std::shared_ptr<DeliveryTarget>(delivery),
                            [](gpointer p) { delete static_cast<std::shared_ptr<DeliveryTarget>*>(p); });
        });
    shell.delivery->bridge = shell.bridge;
    auto* context = new GtkWindowContext(shell.bridge, shell.desktop);

    const bool automation = automationAllowed();
    if (automation) logf("window shell: automation allowed (ORVEX_AUTOMATION=1)");
    shell.fullScreen = gamescopeSession();
    if (shell.fullScreen) logf("window shell: gamescope session; the window opens full-screen");

    g_autoptr(WebKitWebContext) web = makeWebContext(shell, automation);
    g_autoptr(WebKitUserContentManager) content = makeContentManager(shell);
    g_autoptr(WebKitSettings) settings = makeSettings(options.openDevTools);
    makeView(shell, web, content, settings, automation);
    // The page's process starts on the load; the window is made meanwhile.
    webkit_web_view_load_uri(shell.view, kPageAddress);
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    makeWindow(shell, css);
    gtk_widget_show_all(shell.window);
    shell.desktopBus.open();
    shell.desktop->window = GTK_WINDOW(shell.window);
    shell.desktop->bus = &shell.desktopBus;
    if (options.openDevTools) openInspector(shell);
    const guint frontWatch = listenForFrontRequests(shell);

    std::thread startup;
    if (options.onStartup) startup = std::thread([&options, context] { options.onStartup(*context); });
    gtk_main();
    if (frontWatch) g_source_remove(frontWatch);
    shell.front.reset();
    if (startup.joinable()) startup.join();
    if (options.onShutdown) options.onShutdown(*context);

    if (shell.failure) return std::unexpected(*shell.failure);
    return {};
}

}  // namespace
}  // namespace orvex

extern "C" __attribute__((visibility("default"))) void orvex_window_run(const orvex::WindowOptions* options,
                                                                        const orvex::PageFile* page,
                                                                        std::size_t pageCount,
                                                                        orvex::Result<void>* result) {
    *result = orvex::runWindow(*options, {page, pageCount});
}
