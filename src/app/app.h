// The launcher service: the one object the page talks to in window mode. It owns the settings
// record, knows the game folder, runs play sessions and pushes events to the page through the
// window's context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/error.h"
#include "base/jsondoc.h"
#include "base/progress.h"
#include "content/manifest.h"
#include "content/servers.h"
#include "app/window.h"

namespace orvex {

// The game and session state as the page sees it.
struct Status {
    std::string GameRoot;
    bool GameFound = false;
    bool GameRunning = false;
    std::string Channel;
    std::string Version;
    bool Busy = false;
};
// {"game_root", "game_found", "game_running", "channel", "version", "busy"}, in that order.
json::Value toJson(const Status& status);

// The settings view handed to the page.
struct SettingsSnapshot {
    std::string Channel;
    std::string InstallPath;
    std::int64_t CacheBytes = 0;
    std::string LauncherVer;
    std::string GameRoot;
};
// {"channel", "install_path", "cache_bytes", "launcher_version", "game_root"}, in that order.
json::Value toJson(const SettingsSnapshot& settings);

// Where the service saves its settings and whom it asks; production passes the `config`
// switch's path and the build's content host, tests their own.
struct AppOptions {
    std::filesystem::path configPath;
    ContentService content;
    // How long a play session's wait task looks for the game to appear after the launch.
    std::chrono::milliseconds gameStartLimit{std::chrono::seconds(90)};
};

// What the page gets back from a call by name: the result's JSON form (null for an operation
// that returns nothing), or the error's message text as it comes.
using CallResult = std::expected<json::Value, std::string>;

// The player name used when the page leaves it empty.
inline constexpr std::string_view defaultPlayerName = "Wizard";

class App {
public:
    App(Config config, AppOptions options);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Background tasks use the object until they end: whoever destroys it waits for them first
    // (waitForTasks); the entry never destroys it.
    ~App();

    // ---- hooks of the window shell ----
    void OnStartup(WindowContext& context);
    void OnShutdown(WindowContext& context);

    // The window has closed: a play session must not be abandoned with it. A staging in flight
    // is stopped (its downloads cancelled, what it placed removed again); a game that was
    // launched is waited for until it has ended and its clean-up has run. Returns once no session
    // is left in the game folder, saying in the log what it waits for. No Play starts after it.
    void finishSessions();

    // ---- operations the page calls ----
    Status GetStatus();
    Result<void> Play(const std::string& server, const std::string& player);
    std::vector<Server> ListServers();
    Result<std::optional<std::vector<Server>>> RefreshServers();
    std::string GetLastServer();
    std::string GetLastPlayer();
    Profile GetProfile();
    Result<void> SaveProfile(const Profile& profile);
    Result<void> SignOut();
    Result<void> OpenDiscordOAuth();
    SettingsSnapshot GetSettings();
    Result<void> SetChannel(const std::string& channel);
    Result<void> SetInstallPath(const std::string& path);
    Result<void> ClearCache();
    // Checks again and applies what that check offers; "no update available" otherwise.
    Result<void> ApplyUpdate();

    // The server browser's memory: favourites, recent servers (newest first) and filters.
    struct BrowserState {
        std::vector<SavedServer> Favourites;
        std::vector<SavedServer> Recent;
        ServerFilters Filters;
    };
    BrowserState GetServerBrowser();
    // Pins (favourite true) or unpins the server at the address; a pinned one keeps its place and
    // takes the new name. Returns the favourites as they are now.
    Result<std::vector<SavedServer>> SetFavourite(const std::string& address, const std::string& name, bool favourite);
    Result<void> SetServerFilters(const ServerFilters& filters);
    // Starts measuring the TCP connect round trip to each address (the first pingBatchLimit
    // distinct ones), pingWorkers at a time, in the background; each answer is a "server-ping"
    // event. A later call, an empty list among them, cancels what is still to come of this one.
    void MeasurePings(const std::vector<std::string>& addresses);

    // The names the page may call, and the call itself: positional JSON arguments in, the
    // result's JSON or the error's text out. An unknown name or unfit arguments fail with a
    // message saying so. `admitted` is called at most once, from the calling thread, as soon as
    // an operation that goes on with slow work has made its effect on the service's state (what it
    // changes or reads under the lock); the bridge holds the page's next call back until then, or
    // until the call returns, so calls take effect in the page's order.
    static std::span<const std::string_view> operationNames();
    CallResult call(std::string_view name, const json::Value& args, const std::function<void()>& admitted = {});

    // ---- inside the service ----
    void emitStatus();
    void emitProgress(const Progress& progress);
    Result<std::optional<std::vector<Server>>> refreshServersInternal();
    std::vector<Server> serversCache();

    static constexpr std::size_t pingBatchLimit = 64;
    static constexpr int pingWorkers = 4;
    static constexpr std::chrono::milliseconds pingLimit{1500};

    // Blocks until every background task started so far (and any they started) has ended.
    // Production never calls it; tests and orderly teardown do.
    void waitForTasks();

    // Total bytes of the files in the cache folder; 0 and success when there is no folder.
    static Result<std::int64_t> cacheBytes();

private:
    struct Tasks;

    void emit(std::string_view name, const json::Value& payload);
    void startTask(std::function<void()> work);
    void discoverGame();
    void checkForUpdate();
    void waitForGameAndCleanUp();
    // Puts the server at the head of the recent list; the caller holds mu.
    void rememberPlayed(const std::string& address, const std::string& listedName);
    // Play's session from its claim of the busy flag; `claimed` says whether it got that far.
    Result<void> playSession(const std::string& server, const std::string& player, bool& claimed);
    // The task bar's or dock's progress, through the window; nullopt once the work is over.
    void showTaskProgress(std::optional<double> fraction, bool stalled = false);
    // Writes the settings record as it is now; the caller does not hold mu.
    Result<void> saveSettings();

    const AppOptions options_;
    std::shared_ptr<Tasks> tasks_;

    // Set once by OnStartup; page calls may arrive on other threads before that, and then
    // their events are dropped like any event the page has not subscribed to.
    std::atomic<WindowContext*> ctx{nullptr};

    std::mutex mu;       // guards busy, sessionOpen, gameRoot and cfg

    Config cfg;          // guarded by mu
    // Taken around every save of cfg, never while mu is held: saves write one at a time, each the
    // record as it is when its turn comes, so the newest settings are the last ones written.
    std::mutex saveMu;
    bool busy = false;   // guarded by mu
    // From a Play's start until its session is over: the Play failed, or the game it launched
    // has ended and the clean-up has run.
    bool sessionOpen = false;  // guarded by mu
    std::condition_variable sessionEnded;
    std::stop_source closing;  // the window has closed
    std::string gameRoot;  // guarded by mu

    // The last fetched server list; its own lock, never held together with mu. A stored list
    // is never changed, only replaced whole.
    std::mutex serversMu;
    std::vector<Server> servers;  // guarded by serversMu

    // Which MeasurePings call is current; workers of an older one stop before their next connect.
    std::atomic<std::uint64_t> pingRound{0};
};

}  // namespace orvex
