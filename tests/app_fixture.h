// What the launcher service's tests share: a window that records what the service sends it, and
// a fixture with its own data folder, home folder, settings file and loopback content service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "support/fakegame.h"
#include "platform/http.h"
#include "support/https_server.h"
#include "session/session.h"
#include "platform/sys.h"
#include "support/sandbox.h"
#include "support/stringsink.h"
#include "support/tempdir.h"

namespace orvex::testing {

// Records every event and every opened address, from any thread, in the order they came.
class Recorder final : public WindowContext {
public:
    struct Event {
        std::string name;
        json::Value payload;
    };

    void emit(std::string_view name, const json::Value& payload) override {
        std::lock_guard lock(m_);
        events_.push_back({std::string(name), payload});
        changed_.notify_all();
    }
    void openURL(const std::string& url) override {
        std::lock_guard lock(m_);
        opened_.push_back(url);
    }
    void showProgress(std::optional<double> fraction, bool stalled) override {
        std::lock_guard lock(m_);
        taskProgress_.push_back({fraction, stalled});
    }
    void notify(const std::string& summary, const std::string& body) override {
        std::lock_guard lock(m_);
        notes_.emplace_back(summary, body);
    }

    struct TaskProgress {
        std::optional<double> fraction;
        bool stalled = false;
        bool operator==(const TaskProgress&) const = default;
    };
    std::vector<TaskProgress> taskProgress() const {
        std::lock_guard lock(m_);
        return taskProgress_;
    }
    std::vector<std::pair<std::string, std::string>> notes() const {
        std::lock_guard lock(m_);
        return notes_;
    }

    std::vector<Event> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::vector<json::Value> payloads(std::string_view name) const {
        std::lock_guard lock(m_);
        std::vector<json::Value> out;
        for (const Event& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    std::size_t count(std::string_view name) const { return payloads(name).size(); }
    std::vector<std::string> opened() const {
        std::lock_guard lock(m_);
        return opened_;
    }
    void clear() {
        std::lock_guard lock(m_);
        events_.clear();
        taskProgress_.clear();
        notes_.clear();
    }
    // True once `count` events named `name` have arrived; false after `timeout`.
    bool waitFor(std::string_view name, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const Event& e : events_) seen += e.name == name;
            return seen >= count;
        });
    }

private:
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> opened_;
    std::vector<TaskProgress> taskProgress_;
    std::vector<std::pair<std::string, std::string>> notes_;
};

// A file of a published client manifest.
struct ClientFileSpec {
    std::string dest;
    std::string url;      // empty: `content` is served from the content folder under files/<dest>
    std::string content;  // or, with `url`, the address of a fast route with the same bytes
};

// Two client files, one in a folder of its own.
inline const std::vector<ClientFileSpec> kClient = {
    {"Phoenix/Binaries/Win64/Mods/Orvex/orvex.dll", "", "client library"},
    {"Phoenix/Binaries/Win64/Mods/Orvex/data/orvex.pak", "", "client data"},
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        box.useInThisProcess();
        // The in-process server ignores a stop that comes before its accept loop runs, and then
        // never ends; one answered request proves the loop is up.
        StringSink discard;
        ASSERT_TRUE(httpGet({.url = content.url("/_test/status/204")}, discard));
    }
    void TearDown() override {
        for (auto& app : apps_) app->waitForTasks();
    }

    std::filesystem::path configPath() const { return tmp / "orvex-launcher.json"; }

    // A fresh service. Earlier ones stay alive (and are waited for) until the test ends.
    App& make(Config config = {}) { return make(std::move(config), content, configPath()); }
    App& make(Config config, const HttpsServer& server) { return make(std::move(config), server, configPath()); }
    App& make(Config config, const HttpsServer& server, const std::filesystem::path& settingsFile,
              std::chrono::milliseconds gameStartLimit = std::chrono::seconds(3)) {
        AppOptions options;
        options.configPath = settingsFile;
        options.content.host = server.host();
        options.content.timeout = std::chrono::seconds(10);
        options.gameStartLimit = gameStartLimit;
        apps_.push_back(std::make_unique<App>(std::move(config), std::move(options)));
        return *apps_.back();
    }

    // Publishes the client manifest of `channel` with these files.
    void publish(const std::string& channel, const std::vector<ClientFileSpec>& files) {
        json::Value list = json::Value::array();
        for (const ClientFileSpec& f : files) {
            std::string url = f.url;
            std::string sha;
            if (url.empty()) {
                const std::filesystem::path served = content.write("files/" + f.dest, f.content);
                url = content.url("/files/" + f.dest);
                sha = sha256File(served).value_or("");
            } else {
                sha = downloadHashed(f.content, tmp / "probe").value_or("");
            }
            list.push_back({{"dest", f.dest}, {"url", url}, {"sha256", sha}, {"size", 0}});
        }
        content.write("client/" + channel + "/manifest.json",
                      json::write(json::Value{{"schema", 1}, {"version", "1.0.0"}, {"files", list}}, 2));
    }

    // A service whose game folder is `game`, started up, with the start-up events cleared.
    App& makeWithGame(std::chrono::milliseconds gameStartLimit = std::chrono::seconds(10)) {
        Config config;
        config.Channel = "release";
        config.InstallPath = sys::toUtf8(game);
        App& app = make(std::move(config), content, configPath(), gameStartLimit);
        app.OnStartup(window);
        app.waitForTasks();
        window.clear();
        return app;
    }

    std::filesystem::path inGame(std::string_view relative) const { return sys::joinClean(game, relative); }

    // The percentages of the "progress" events so far.
    std::vector<int> percents() const {
        std::vector<int> out;
        for (const json::Value& p : window.payloads("progress")) out.push_back(p["percent"].get<int>());
        return out;
    }

    Config savedConfig() const {
        auto c = loadConfig(configPath());
        if (!c) ADD_FAILURE() << c.error().message();
        return c.value_or(Config{});
    }

    // A game install where the search looks on Linux (under $HOME); elsewhere the search does
    // not look there, and tests compare with what FindGamePath itself finds.
    std::filesystem::path makeGameInHome() const { return makeFakeGameInstall(tmp / "home/.steam/steam"); }

    TempDir tmp;
    Sandbox box{tmp.path()};  // HOME, LOCALAPPDATA and empty desktop folders under tmp
    HttpsServer content;
    std::filesystem::path game = makeFakeGameInstall(tmp / "library");  // a game folder, not yet in use
    Recorder window;  // outlives every service of the test, so late events land somewhere

private:
    std::vector<std::unique_ptr<App>> apps_;
};

}  // namespace orvex::testing
