// A stand-in for the running launcher in the self-update tests: copied into a temporary folder
// under the launcher's name, it applies an update the way the page's update dialog does and
// then exits, so that the swap script it started can do its work.
//
//   updatehost --appdata DIR --host HOST --channel CH      App::ApplyUpdate against HOST
//   updatehost --appdata DIR --direct URL SHA256 SIZE       ApplyUpdate with that record
//
// Standard output gets one "progress <percent> <status>" line per report, then "result: ok" or
// "result: <error>". After success it lingers a moment and reports "swap pending: yes" when the
// download is still waiting beside it, i.e. the script did not act while this process lived.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/log.h"
#include "update/selfupdate.h"
#include "platform/sys.h"

namespace {

using namespace orvex;

void printProgress(int percent, const std::string& status) {
    std::printf("progress %d %s\n", percent, status.c_str());
    std::fflush(stdout);
}

// The page's side of the window: only the progress events matter here.
class ProgressPrinter final : public WindowContext {
public:
    void emit(std::string_view name, const json::Value& payload) override {
        if (name == "progress") printProgress(payload["percent"].get<int>(), payload["status"].get<std::string>());
    }
    void openURL(const std::string&) override {}
};

Result<void> throughService(const std::string& host, const std::string& channel) {
    Config config;
    config.Channel = channel;
    AppOptions options;
    options.configPath = sys::u8path("orvex-launcher.json");
    options.content.host = host;
    App app(config, options);
    ProgressPrinter window;
    app.OnStartup(window);
    auto applied = app.ApplyUpdate();
    app.waitForTasks();
    return applied;
}

Result<void> direct(const std::string& url, const std::string& sha256, const std::string& size) {
    UpdateInfo info;
    info.Available = true;
    info.URL = url;
    info.SHA256 = sha256;
    info.Size = std::stoll(size);
    return ApplyUpdate(info, [](const Progress& p) { printProgress(p.percent, p.status); });
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = sys::commandLineArgs(argc, argv);
    // Wine replaces LOCALAPPDATA from the outside; the data folder is set from within.
    if (args.size() >= 2 && args[0] == "--appdata") sys::setEnv("LOCALAPPDATA", args[1]);
    setupFileLogging();
    Result<void> result = fail("usage: updatehost --appdata DIR (--host HOST --channel CH | --direct URL SHA256 SIZE)");
    if (args.size() == 6 && args[2] == "--host" && args[4] == "--channel") result = throughService(args[3], args[5]);
    else if (args.size() == 6 && args[2] == "--direct") result = direct(args[3], args[4], args[5]);
    std::printf("result: %s\n", result ? "ok" : result.error().message().c_str());
    if (!result) return 1;
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::filesystem::path pending = *sys::executablePath();
    pending += ".new";
    std::printf("swap pending: %s\n", std::filesystem::exists(pending) ? "yes" : "no");
    return 0;
}
