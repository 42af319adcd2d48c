// A home and a data folder of a test's own, and desktop folders with nothing in them, so what
// runs inside finds no game, data, settings or link handler of the machine's: HOME, LOCALAPPDATA
// and the XDG folders on Linux; LOCALAPPDATA on Windows (Wine keeps its own home).
//
//   Sandbox box(tmp / "box");            // or Sandbox box; in a temporary folder of its own
//   box.useInThisProcess();              // until the Sandbox goes, then put back as it was
//   o.env = box.environment();           // or for a child (ProcessOptions::env)
//
// Layout below root(): home/, appdata/ (the launcher's data folder is appdata/Orvex),
// xdg/data, xdg/config (XDG_DATA_HOME, XDG_CONFIG_HOME) and xdg/none (the XDG_*_DIRS).
// A FakeSteam's environment() laid over this one adds its steam:// handler.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/envguard.h"
#include "support/tempdir.h"

namespace orvex::testing {

class Sandbox {
public:
    Sandbox();                                     // in a TempDir of its own
    explicit Sandbox(std::filesystem::path root);  // in `root` (created; left in place)
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path appData() const { return root_ / "appdata"; }
    // The launcher's own data folder (log, cache, state) under appData().
    std::filesystem::path dataDir() const { return appData() / "Orvex"; }

    // The variables that point at the sandbox, for a child process.
    std::map<std::string, std::optional<std::string>> environment() const;
    // Sets them in this process; the earlier values come back when the Sandbox goes.
    void useInThisProcess();

private:
    std::unique_ptr<TempDir> own_;
    std::filesystem::path root_;
    std::unique_ptr<EnvGuard> restore_;
};

}  // namespace orvex::testing
