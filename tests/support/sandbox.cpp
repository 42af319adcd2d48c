#include "support/sandbox.h"

#include "platform/sys.h"

namespace orvex::testing {

namespace fs = std::filesystem;

namespace {

const fs::path& made(const fs::path& root) {
    for (const char* sub : {"home", "appdata", "xdg/data", "xdg/config", "xdg/none"}) fs::create_directories(root / sub);
    return root;
}

}  // namespace

Sandbox::Sandbox() : own_(std::make_unique<TempDir>()), root_(made(own_->path())) {}

Sandbox::Sandbox(fs::path root) : root_(made(root)) {}

Sandbox::~Sandbox() = default;

std::map<std::string, std::optional<std::string>> Sandbox::environment() const {
    std::map<std::string, std::optional<std::string>> env{{"LOCALAPPDATA", sys::toUtf8(appData())}};
#ifndef _WIN32
    env["HOME"] = sys::toUtf8(home());
    env["XDG_DATA_HOME"] = sys::toUtf8(root_ / "xdg/data");
    env["XDG_CONFIG_HOME"] = sys::toUtf8(root_ / "xdg/config");
    // Nothing from the machine's own applications and handlers.
    env["XDG_DATA_DIRS"] = sys::toUtf8(root_ / "xdg/none");
    env["XDG_CONFIG_DIRS"] = sys::toUtf8(root_ / "xdg/none");
#endif
    return env;
}

void Sandbox::useInThisProcess() {
    const auto env = environment();
    if (!restore_) {
        std::vector<std::string> names;
        for (const auto& [name, value] : env) names.push_back(name);
        restore_ = std::make_unique<EnvGuard>(names);
    }
    for (const auto& [name, value] : env) sys::setEnv(name.c_str(), *value);
}

}  // namespace orvex::testing
