#include "app/app.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "session/clientcfg.h"
#include "game/detect.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "update/selfupdate.h"
#include "session/session.h"
#include "game/spawn.h"
#include "platform/sys.h"
#include "platform/tcpping.h"
#include "buildinfo.h"

namespace orvex {

namespace fs = std::filesystem;

json::Value toJson(const Status& s) {
    json::Value o = json::Value::object();
    o["game_root"] = s.GameRoot;
    o["game_found"] = s.GameFound;
    o["game_running"] = s.GameRunning;
    o["channel"] = s.Channel;
    o["version"] = s.Version;
    o["busy"] = s.Busy;
    return o;
}

json::Value toJson(const SettingsSnapshot& s) {
    json::Value o = json::Value::object();
    o["channel"] = s.Channel;
    o["install_path"] = s.InstallPath;
    o["cache_bytes"] = s.CacheBytes;
    o["launcher_version"] = s.LauncherVer;
    o["game_root"] = s.GameRoot;
    return o;
}

namespace {

json::Value serverListJson(const std::vector<Server>& list) {
    json::Value a = json::Value::array();
    for (const Server& s : list) a.push_back(toJson(s));
    return a;
}

// A document that lists no servers at all reaches the page as null, as a failed fetch does.
json::Value serverListJson(const std::optional<std::vector<Server>>& list) {
    return list ? serverListJson(*list) : json::Value(nullptr);
}

// Whether the file system can report on the path: it exists and can be reached.
bool canReportOn(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

bool isKnownChannel(std::string_view channel) {
    return channel == "release" || channel == "staging" || channel == "dev";
}

// Adds the sizes of the regular files below `folder`. Links are neither followed nor counted,
// and an entry or folder that cannot be read is skipped so the rest still counts.
void addFileSizes(const fs::path& folder, std::int64_t& total) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        const fs::file_status st = it->symlink_status(entryError);
        if (entryError) continue;
        if (fs::is_directory(st)) {
            addFileSizes(it->path(), total);
        } else if (fs::is_regular_file(st)) {
            const std::uintmax_t size = it->file_size(entryError);
            if (!entryError) total += static_cast<std::int64_t>(size);
        }
    }
}

// While a thread serves a call from the page: the bridge's hook that lets the page's next call in
// (App::call). Operations that go on with slow work after their effect call effectMade first;
// the others let the next call in by returning.
thread_local const std::function<void()>* admitNextCall = nullptr;

void effectMade() {
    const std::function<void()>* admit = std::exchange(admitNextCall, nullptr);
    if (admit && *admit) (*admit)();
}

}  // namespace

// The background tasks: how many still run, so tests (and an orderly teardown) can wait for
// them, and their threads, joined once their work has ended. A thread whose work has ended still
// runs its thread-local clean-up (its HTTP connection among it); joining it before anyone goes on
// means none of that is still running while the process exits. Shared with each task, which
// does its bookkeeping after its work.
struct App::Tasks {
    std::mutex m;
    std::condition_variable idle;
    int running = 0;                                 // guarded by m
    std::map<std::thread::id, std::thread> threads;  // guarded by m: started and not joined yet
    std::vector<std::thread::id> ended;              // guarded by m: their work is done

    // Only an App destroyed under running tasks leaves threads here; they end on their own.
    ~Tasks() {
        for (auto& entry : threads)
            if (entry.second.joinable()) entry.second.detach();
    }

    // Joins the threads whose work has ended.
    void reap() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(m);
            for (const std::thread::id id : ended) {
                const auto it = threads.find(id);
                done.push_back(std::move(it->second));
                threads.erase(it);
            }
            ended.clear();
        }
        for (std::thread& t : done) t.join();
    }
};

App::App(Config config, AppOptions options)
    : options_(std::move(options)), tasks_(std::make_shared<Tasks>()), cfg(std::move(config)) {}

App::~App() = default;

void App::startTask(std::function<void()> work) {
    tasks_->reap();
    // Registered under the lock its own bookkeeping takes, so a task that ends at once is found.
    std::lock_guard lock(tasks_->m);
    ++tasks_->running;
    std::thread thread([tasks = tasks_, work = std::move(work)] {
        work();
        std::lock_guard lock(tasks->m);
        tasks->ended.push_back(std::this_thread::get_id());
        if (--tasks->running == 0) tasks->idle.notify_all();
    });
    const std::thread::id id = thread.get_id();
    tasks_->threads.emplace(id, std::move(thread));
}

void App::waitForTasks() {
    {
        std::unique_lock lock(tasks_->m);
        tasks_->idle.wait(lock, [&] { return tasks_->running == 0; });
    }
    tasks_->reap();
}

void App::emit(std::string_view name, const json::Value& payload) {
    if (WindowContext* window = ctx.load()) window->emit(name, payload);
}

Result<void> App::saveSettings() {
    std::lock_guard saving(saveMu);
    Config snapshot;
    {
        std::lock_guard lock(mu);
        snapshot = cfg;
    }
    return saveConfig(options_.configPath, snapshot);
}

// ---- hooks ----------------------------------------------------------------------------------

void App::OnStartup(WindowContext& context) {
    ctx.store(&context);
    startTask([this] { discoverGame(); });
    startTask([this] { checkForUpdate(); });
    startTask([this] { (void)refreshServersInternal(); });
}

void App::OnShutdown(WindowContext&) {
    const Result<void> saved = saveSettings();
    if (!saved) logf("save config on shutdown: {}", saved.error());
}

// A folder the user chose by hand outranks the search, so it holds across restarts; only when
// it has gone (an unplugged drive, a moved library) does the search take over.
void App::discoverGame() {
    std::string saved;
    {
        std::lock_guard lock(mu);
        saved = cfg.InstallPath;
    }
    std::string found;
    if (!saved.empty()) {
        if (canReportOn(sys::u8path(saved))) found = saved;
        else logf("install path: {} cannot be reached; searching for the game", saved);
    }
    if (found.empty()) found = FindGamePath();
    {
        std::lock_guard lock(mu);
        gameRoot = std::move(found);
    }
    emitStatus();
}

void App::checkForUpdate() {
    std::string channel;
    {
        std::lock_guard lock(mu);
        channel = cfg.Channel;
    }
    auto info = CheckForUpdate(channel, options_.content);
    if (!info) {
        logf("update check: {}", info.error());
        return;
    }
    if (!info->Available) return;
    if (const auto exe = sys::executablePath(); exe && !canReplaceItself(*exe)) {
        info->SelfUpdate = false;
        logf("update check: v{} is on offer; {} is not writable, so this install is updated by the system's package "
             "manager",
             info->Version, sys::toUtf8(exe->parent_path()));
    }
    emit("update-available", toJson(*info));
}

// ---- status and progress --------------------------------------------------------------------

Status App::GetStatus() {
    Status s;
    {
        std::lock_guard lock(mu);
        s.GameRoot = gameRoot;
        s.Channel = cfg.Channel;
        s.Busy = busy;
    }
    effectMade();
    // Outside the lock: a process that does not answer its /proc entry must not hold up the
    // service's other callers.
    s.GameRunning = findGamePID() != 0;
    s.GameFound = !s.GameRoot.empty();
    s.Version = std::string(launcherVersion);
    return s;
}

void App::emitStatus() { emit("status", toJson(GetStatus())); }

void App::emitProgress(const Progress& p) {
    json::Value o = json::Value::object();
    o["percent"] = p.percent;
    o["status"] = p.status;
    if (const auto& t = p.transfer) {
        o["bytesDone"] = t->done;
        o["bytesTotal"] = t->total;
        o["speed"] = static_cast<std::uint64_t>(t->speed);
        if (t->secondsLeft) o["secondsLeft"] = *t->secondsLeft;
        if (t->retryIn) o["retryIn"] = *t->retryIn;
    }
    emit("progress", o);
    showTaskProgress(p.percent / 100.0, p.transfer && p.transfer->retryIn);
}

void App::showTaskProgress(std::optional<double> fraction, bool stalled) {
    if (WindowContext* window = ctx.load()) window->showProgress(fraction, stalled);
}

// ---- play session ---------------------------------------------------------------------------

Result<void> App::Play(const std::string& server, const std::string& player) {
    bool claimed = false;
    Result<void> played = playSession(server, player, claimed);
    if (!claimed) return played;
    showTaskProgress(std::nullopt);
    // A player who went elsewhere while the files came hears how it ended; a window that is
    // closing has stopped the session itself.
    WindowContext* window = ctx.load();
    if (window && !closing.stop_requested()) {
        if (played)
            window->notify("Hogwarts Legacy is starting",
                           "Playing on " + server + ". Orvex will clean up when you close Hogwarts Legacy.");
        else
            window->notify("Orvex could not start the game", played.error().message());
    }
    return played;
}

Result<void> App::playSession(const std::string& server, const std::string& player, bool& claimed) {
    std::string channel;  // the one set when the page pressed Play, whatever it changes meanwhile
    {
        std::lock_guard lock(mu);
        if (busy) return fail("a session is already in flight");
        if (closing.stop_requested()) return fail("the launcher is closing");
        claimed = true;
        busy = true;
        sessionOpen = true;
        channel = cfg.Channel;
    }
    effectMade();
    // Every way out from here releases the flag and tells the page; a session that launched no
    // game is over with it.
    struct Release {
        App& app;
        bool launched = false;
        ~Release() {
            {
                std::lock_guard lock(app.mu);
                app.busy = false;
                if (!launched) app.sessionOpen = false;
            }
            if (!launched) app.sessionEnded.notify_all();
            app.emitStatus();
        }
    } release{*this};

    emitStatus();
    emitProgress({0, "Checking install…"});

    std::string root;
    {
        std::lock_guard lock(mu);
        root = gameRoot;
    }
    if (root.empty()) {
        root = FindGamePath();
        std::lock_guard lock(mu);
        gameRoot = root;
    }
    if (root.empty()) return fail("could not find Hogwarts Legacy — install it via Steam");
    if (findGamePID() != 0) return fail("Hogwarts Legacy is already running — close it first");
    if (server.empty()) return fail("enter a server address or select a server");

    const std::string playerName = player.empty() ? std::string(defaultPlayerName) : player;
    // Named as the list shows it now (read before mu: the two locks are never held together); a
    // server typed by hand may have no name.
    std::string listedName;
    for (const Server& s : serversCache())
        if (s.Address == server) listedName = s.Name;
    {
        std::lock_guard lock(mu);
        cfg.LastServerURL = server;
        cfg.LastPlayer = playerName;
        rememberPlayed(server, listedName);
    }
    logIfErr("save config", saveSettings());

    emitProgress({5, "Checking for Orvex updates…"});
    auto manifest = FetchClientManifest(channel, options_.content);
    if (!manifest) return wrapf("could not reach Orvex CDN", manifest.error());

    // A connection file that cannot be written stops the session before anything is staged.
    if (auto free = checkOrvexClientCfg(root); !free) return wrapf("could not write client config", free.error());
    StageOptions staging;
    staging.stop = closing.get_token();
    TRY(Stage(root, *manifest, [this](const Progress& p) { emitProgress(p); }, staging));
    // Closed after the last copy: the staged files go again rather than wait for a game nobody
    // will start from here.
    auto unlessClosing = [&]() -> Result<void> {
        if (!closing.stop_requested()) return {};
        if (auto removed = Cleanup(); !removed) logf("cleanup after closing: {}", removed.error());
        return fail("the launcher is closing");
    };
    TRY(unlessClosing());

    auto cfgPath = writeOrvexClientCfg(root, server, playerName);
    if (!cfgPath) {
        // The game is not started without it, so nothing this session placed stays.
        if (auto undone = Cleanup(); !undone) logf("roll back staging: {}", undone.error());
        return wrapf("could not write client config", cfgPath.error());
    }
    if (auto tracked = TrackExtraFile(*cfgPath); !tracked) logf("track cfg in sidecar: {}", tracked.error());

    TRY(unlessClosing());
    emitProgress({98, "Launching Hogwarts Legacy via Steam…"});
    if (auto launched = LaunchGame(); !launched)
        return wrapf("could not launch the game (is Steam open?)", launched.error());

    release.launched = true;
    startTask([this] { waitForGameAndCleanUp(); });
    return {};
}

void App::waitForGameAndCleanUp() {
    WaitForGameExit(options_.gameStartLimit);
    if (auto removed = Cleanup(); !removed) logf("post-exit cleanup: {}", removed.error());
    emit("game-exited", nullptr);
    {
        std::lock_guard lock(mu);
        sessionOpen = false;
    }
    sessionEnded.notify_all();
}

void App::finishSessions() {
    closing.request_stop();
    std::unique_lock lock(mu);
    if (!sessionOpen) return;
    if (busy)
        logf("window closed during a play session's preparation: stopping it, then waiting for the game if it "
             "was launched already");
    else
        logf("window closed while the game runs: waiting for it to end to clean up the game folder");
    sessionEnded.wait(lock, [&] { return !sessionOpen; });
    logf("play session over; nothing of it is left in the game folder");
}

// ---- server list ----------------------------------------------------------------------------

Result<std::optional<std::vector<Server>>> App::refreshServersInternal() {
    auto fetched = FetchServers(options_.content);
    if (!fetched) logf("fetch servers: {}", fetched.error());
    {
        std::lock_guard lock(serversMu);
        servers = fetched ? fetched->value_or(std::vector<Server>{}) : std::vector<Server>{};
    }
    emit("servers", fetched ? serverListJson(*fetched) : json::Value(nullptr));
    return fetched;
}

std::vector<Server> App::serversCache() {
    std::lock_guard lock(serversMu);
    return servers;
}

std::vector<Server> App::ListServers() { return serversCache(); }

Result<std::optional<std::vector<Server>>> App::RefreshServers() {
    effectMade();
    return refreshServersInternal();
}

// ---- settings and profile -------------------------------------------------------------------

std::string App::GetLastServer() {
    std::lock_guard lock(mu);
    return cfg.LastServerURL;
}

std::string App::GetLastPlayer() {
    std::lock_guard lock(mu);
    return cfg.profile.DisplayName.empty() ? cfg.LastPlayer : cfg.profile.DisplayName;
}

Profile App::GetProfile() {
    std::lock_guard lock(mu);
    return cfg.profile;
}

Result<void> App::SaveProfile(const Profile& p) {
    if (p.DisplayName.empty() && p.DiscordID.empty()) return fail("profile needs at least a display name");
    Profile stored;
    stored.DisplayName = p.DisplayName;
    stored.DiscordHandle = p.DiscordHandle;
    stored.DiscordID = p.DiscordID;
    stored.AvatarSeed = !p.AvatarSeed.empty() ? p.AvatarSeed : !p.DiscordHandle.empty() ? p.DiscordHandle : p.DisplayName;
    stored.SignedInAt = !p.SignedInAt.empty() ? p.SignedInAt : sys::rfc3339Utc(std::chrono::system_clock::now());
    {
        std::lock_guard lock(mu);
        cfg.profile = std::move(stored);
        cfg.LastPlayer = p.DisplayName;
    }
    effectMade();
    return saveSettings();
}

Result<void> App::SignOut() {
    {
        std::lock_guard lock(mu);
        cfg.profile = Profile{};
    }
    effectMade();
    return saveSettings();
}

Result<void> App::OpenDiscordOAuth() {
    if (WindowContext* window = ctx.load()) window->openURL(std::string(buildinfo::communityInviteURL));
    return {};
}

SettingsSnapshot App::GetSettings() {
    SettingsSnapshot s;
    {
        std::lock_guard lock(mu);
        s.Channel = cfg.Channel;
        s.InstallPath = cfg.InstallPath;
        s.GameRoot = gameRoot;
    }
    effectMade();
    s.LauncherVer = std::string(launcherVersion);
    s.CacheBytes = cacheBytes().value_or(0);
    return s;
}

Result<void> App::SetChannel(const std::string& requested) {
    const std::string channel = requested.empty() ? std::string("release") : requested;
    if (!isKnownChannel(channel)) return fail("unknown channel — try release, staging or dev");
    {
        std::lock_guard lock(mu);
        cfg.Channel = channel;
    }
    effectMade();
    TRY(saveSettings());
    startTask([this] { (void)refreshServersInternal(); });
    emitStatus();
    return {};
}

Result<void> App::SetInstallPath(const std::string& path) {
    if (!path.empty() && !canReportOn(sys::u8path(path))) return failf("path doesn't exist: {}", path);
    {
        std::lock_guard lock(mu);
        cfg.InstallPath = path;
        if (!path.empty()) gameRoot = path;
    }
    effectMade();
    const Result<void> saved = saveSettings();
    if (path.empty()) {
        startTask([this] {
            std::string found = FindGamePath();
            {
                std::lock_guard lock(mu);
                gameRoot = std::move(found);
            }
            emitStatus();
        });
    }
    return saved;
}

Result<void> App::ClearCache() {
    effectMade();
    const fs::path folder = TRY(cacheDir());
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(Error::file("remove", folder, ec));
    return {};
}

Result<std::int64_t> App::cacheBytes() {
    const fs::path folder = TRY(cacheDir());
    if (!canReportOn(folder)) return 0;
    std::int64_t total = 0;
    addFileSizes(folder, total);
    return total;
}

Result<void> App::ApplyUpdate() {
    std::string channel;
    {
        std::lock_guard lock(mu);
        channel = cfg.Channel;
    }
    effectMade();
    auto info = CheckForUpdate(channel, options_.content);
    if (!info || !info->Available) return fail("no update available");
    if (const auto exe = sys::executablePath(); exe && !canReplaceItself(*exe))
        return fail("this install is updated by the system's package manager");
    Result<void> applied =
        orvex::ApplyUpdate(*info, [this](const Progress& p) { emitProgress(p); });
    showTaskProgress(std::nullopt);
    return applied;
}

// ---- server browser ------------------------------------------------------------------------

void App::rememberPlayed(const std::string& address, const std::string& listedName) {
    SavedServer played{address, listedName, sys::rfc3339Utc(std::chrono::system_clock::now())};
    if (played.Name.empty())
        for (const SavedServer& f : cfg.Favourites)
            if (f.Address == address) played.Name = f.Name;
    std::erase_if(cfg.Recent, [&](const SavedServer& r) { return r.Address == address; });
    cfg.Recent.insert(cfg.Recent.begin(), std::move(played));
    if (cfg.Recent.size() > recentServersKept) cfg.Recent.resize(recentServersKept);
}

App::BrowserState App::GetServerBrowser() {
    std::lock_guard lock(mu);
    return {cfg.Favourites, cfg.Recent, cfg.Filters};
}

Result<std::vector<SavedServer>> App::SetFavourite(const std::string& address, const std::string& name,
                                                   bool favourite) {
    if (address.empty()) return fail("a favourite needs a server address");
    std::vector<SavedServer> now;
    {
        std::lock_guard lock(mu);
        auto it = std::find_if(cfg.Favourites.begin(), cfg.Favourites.end(),
                               [&](const SavedServer& f) { return f.Address == address; });
        if (!favourite && it != cfg.Favourites.end()) cfg.Favourites.erase(it);
        else if (favourite && it != cfg.Favourites.end()) it->Name = name.empty() ? it->Name : name;
        else if (favourite) cfg.Favourites.push_back({address, name, ""});
        now = cfg.Favourites;
    }
    effectMade();
    TRY(saveSettings());
    return now;
}

Result<void> App::SetServerFilters(const ServerFilters& filters) {
    {
        std::lock_guard lock(mu);
        cfg.Filters = filters;
    }
    effectMade();
    return saveSettings();
}

void App::MeasurePings(const std::vector<std::string>& addresses) {
    const std::uint64_t round = ++pingRound;
    struct Queue {
        std::mutex m;
        std::vector<std::string> left;  // guarded by m, taken from the back
    };
    auto queue = std::make_shared<Queue>();
    for (const std::string& a : addresses) {
        if (queue->left.size() == pingBatchLimit) break;
        if (std::find(queue->left.begin(), queue->left.end(), a) == queue->left.end()) queue->left.push_back(a);
    }
    effectMade();
    if (queue->left.empty()) return;
    std::reverse(queue->left.begin(), queue->left.end());
    const int workers = std::min<int>(pingWorkers, static_cast<int>(queue->left.size()));
    for (int w = 0; w < workers; ++w) {
        startTask([this, queue, round] {
            const auto stale = [&] { return pingRound.load() != round || closing.stop_requested(); };
            for (;;) {
                std::string address;
                {
                    std::lock_guard lock(queue->m);
                    if (queue->left.empty() || stale()) return;
                    address = std::move(queue->left.back());
                    queue->left.pop_back();
                }
                const auto hp = sys::splitHostPort(address);
                const bool allowed = !buildinfo::pingLoopbackOnly || (hp && sys::isLoopbackHost(hp->host));
                const std::optional<int> ms = allowed ? sys::tcpConnectMillis(address, pingLimit, stale) : std::nullopt;
                if (stale()) return;
                json::Value o = json::Value::object();
                o["address"] = address;
                o["ping_ms"] = ms ? json::Value(*ms) : json::Value(nullptr);
                emit("server-ping", o);
            }
        });
    }
}

// ---- calls by name --------------------------------------------------------------------------

namespace {

// The page's positional arguments, converted one by one. A null text argument is the empty
// text, as a missing JSON value is everywhere else; a record is decoded by its keys with the
// settings file's rules.
class Args {
public:
    Args(std::string_view op, const json::Value& args) : op_(op), args_(args) {}

    Result<std::string> text(std::size_t i) const {
        const json::Value& v = args_[i];
        if (v.is_null()) return std::string();
        if (!v.is_string()) return failf("{}: argument {} must be a text", op_, i + 1);
        return v.get<std::string>();
    }
    Result<Profile> profile(std::size_t i) const { return decodeProfile(json::write(args_[i], 0)); }
    Result<bool> boolean(std::size_t i) const {
        const json::Value& v = args_[i];
        if (!v.is_boolean()) return failf("{}: argument {} must be true or false", op_, i + 1);
        return v.get<bool>();
    }
    Result<std::vector<std::string>> texts(std::size_t i) const {
        const json::Value& v = args_[i];
        std::vector<std::string> out;
        if (v.is_null()) return out;
        if (!v.is_array()) return failf("{}: argument {} must be a list of texts", op_, i + 1);
        for (const json::Value& item : v) {
            if (!item.is_string()) return failf("{}: argument {} must be a list of texts", op_, i + 1);
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    Result<ServerFilters> filters(std::size_t i) const { return decodeServerFilters(args_[i]); }

private:
    std::string_view op_;
    const json::Value& args_;
};

json::Value profileJson(const Profile& p) {
    // The settings file's form, empty fields left out; it always parses.
    return json::parse(encodeProfile(p, 0)).value_or(json::Value::object());
}

Result<json::Value> noValue(Result<void> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return json::Value(nullptr);
}

struct Operation {
    std::string_view name;
    std::size_t arity;
    Result<json::Value> (*run)(App& app, const Args& args);
};

// Every operation the page may call, with the number of arguments it takes. OnStartup,
// OnShutdown and the service's inner functions are deliberately absent.
constexpr Operation kOperations[] = {
    {"GetStatus", 0, [](App& app, const Args&) -> Result<json::Value> { return toJson(app.GetStatus()); }},
    {"GetLastServer", 0, [](App& app, const Args&) -> Result<json::Value> { return app.GetLastServer(); }},
    {"GetLastPlayer", 0, [](App& app, const Args&) -> Result<json::Value> { return app.GetLastPlayer(); }},
    {"GetProfile", 0, [](App& app, const Args&) -> Result<json::Value> { return profileJson(app.GetProfile()); }},
    {"SaveProfile", 1,
     [](App& app, const Args& a) -> Result<json::Value> { return noValue(app.SaveProfile(TRY(a.profile(0)))); }},
    {"SignOut", 0, [](App& app, const Args&) { return noValue(app.SignOut()); }},
    {"OpenDiscordOAuth", 0, [](App& app, const Args&) { return noValue(app.OpenDiscordOAuth()); }},
    {"GetSettings", 0, [](App& app, const Args&) -> Result<json::Value> { return toJson(app.GetSettings()); }},
    {"SetChannel", 1,
     [](App& app, const Args& a) -> Result<json::Value> { return noValue(app.SetChannel(TRY(a.text(0)))); }},
    {"SetInstallPath", 1,
     [](App& app, const Args& a) -> Result<json::Value> { return noValue(app.SetInstallPath(TRY(a.text(0)))); }},
    {"ClearCache", 0, [](App& app, const Args&) { return noValue(app.ClearCache()); }},
    {"ListServers", 0, [](App& app, const Args&) -> Result<json::Value> { return serverListJson(app.ListServers()); }},
    {"RefreshServers", 0,
     [](App& app, const Args&) -> Result<json::Value> { return serverListJson(TRY(app.RefreshServers())); }},
    {"Play", 2,
     [](App& app, const Args& a) -> Result<json::Value> {
         const std::string server = TRY(a.text(0));
         const std::string player = TRY(a.text(1));
         return noValue(app.Play(server, player));
     }},
    {"ApplyUpdate", 0, [](App& app, const Args&) { return noValue(app.ApplyUpdate()); }},
    {"GetServerBrowser", 0,
     [](App& app, const Args&) -> Result<json::Value> {
         const App::BrowserState b = app.GetServerBrowser();
         json::Value o = json::Value::object();
         o["favourites"] = savedServersJson(b.Favourites);
         o["recent"] = savedServersJson(b.Recent);
         o["filters"] = serverFiltersJson(b.Filters);
         return o;
     }},
    {"SetFavourite", 3,
     [](App& app, const Args& a) -> Result<json::Value> {
         const std::string address = TRY(a.text(0));
         const std::string name = TRY(a.text(1));
         const bool favourite = TRY(a.boolean(2));
         return savedServersJson(TRY(app.SetFavourite(address, name, favourite)));
     }},
    {"SetServerFilters", 1,
     [](App& app, const Args& a) -> Result<json::Value> { return noValue(app.SetServerFilters(TRY(a.filters(0)))); }},
    {"MeasurePings", 1,
     [](App& app, const Args& a) -> Result<json::Value> {
         app.MeasurePings(TRY(a.texts(0)));
         return json::Value(nullptr);
     }},
};

constexpr auto kOperationNames = [] {
    std::array<std::string_view, std::size(kOperations)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kOperations[i].name;
    return names;
}();

}  // namespace

std::span<const std::string_view> App::operationNames() { return kOperationNames; }

CallResult App::call(std::string_view name, const json::Value& args, const std::function<void()>& admitted) {
    // The hook is not left behind for whatever this thread does next; a call that never said its
    // effect was made lets the next one in through its caller, once it has returned.
    struct Admission {
        explicit Admission(const std::function<void()>& hook) { admitNextCall = &hook; }
        ~Admission() { admitNextCall = nullptr; }
    } admission(admitted);

    const Operation* op = nullptr;
    for (const Operation& candidate : kOperations)
        if (candidate.name == name) op = &candidate;
    if (!op) return std::unexpected(fmt::format("no operation named {}", name));
    // The bridge hands over the page's argument list; no list at all means no arguments.
    if (!args.is_null() && !args.is_array()) return std::unexpected(fmt::format("{}: arguments must be a list", name));
    const std::size_t given = args.is_array() ? args.size() : 0;
    if (given != op->arity)
        return std::unexpected(fmt::format("{}: takes {} argument(s), got {}", name, op->arity, given));
    auto result = op->run(*this, Args(name, args));
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
}

}  // namespace orvex
