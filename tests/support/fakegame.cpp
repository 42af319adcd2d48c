#include "support/fakegame.h"

#include <stdexcept>
#include <utility>

#include "platform/sys.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace orvex::testing {

namespace fs = std::filesystem;

fs::path fakeGameExe() { return buildPath(ORVEX_FAKE_GAME_EXE); }

std::filesystem::path copyFakeGameAs(const fs::path& folder, const std::string& fileName) {
    fs::create_directories(folder);
    const fs::path target = folder / sys::u8path(fileName);
    fs::copy_file(fakeGameExe(), target, fs::copy_options::overwrite_existing);
    return target;
}

fs::path makeFakeGameInstall(const fs::path& libraryRoot) {
    const fs::path game = sys::joinClean(libraryRoot, "steamapps/common/Hogwarts Legacy");
    const fs::path exe = sys::joinClean(game, "Phoenix/Binaries/Win64/HogwartsLegacy-Win64-Shipping.exe");
    fs::create_directories(exe.parent_path());
    sys::OutFile f = [&] {
        auto r = sys::OutFile::open(exe, 0755);
        if (!r) throw std::runtime_error(r.error().message());
        return std::move(*r);
    }();
    (void)f.write(std::string_view("stand-in for the game's executable\n"));
    return game;
}

FakeGame::FakeGame(ChildProcess process) : pid_(process.pid()), process_(std::move(process)) {}

FakeGame FakeGame::start(const Options& options) {
    ProcessOptions o;
    o.args = {"--live-ms", std::to_string(options.lifetime.count())};
#ifndef _WIN32
    o.argv0 = options.argv0;
#endif
    const fs::path program = options.program.empty() ? fakeGameExe() : options.program;
    std::optional<ChildProcess> process;
    try {
        process.emplace(startProcess(program, o));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("start fake game: ") + e.what());
    }
#ifndef _WIN32
    // posix_spawn returns once the child has switched to the new program, but /proc shows its
    // arguments (and so the image name probes read) only a moment later.
    const std::string argv0 = o.argv0.empty() ? program.string() : o.argv0;
    const std::string cmdline = "/proc/" + std::to_string(process->pid()) + "/cmdline";
    if (!waitUntil([&] { return readAll(cmdline).starts_with(argv0 + '\0'); }, std::chrono::seconds(30)))
        throw std::runtime_error("start fake game: " + argv0 + " never showed in " + cmdline);
#endif
    return FakeGame(std::move(*process));
}

bool FakeGame::waitExit(std::chrono::milliseconds timeout) { return !process_ || process_->waitForExit(timeout); }

void FakeGame::stop() {
    if (!process_) return;
    process_->kill();
    process_.reset();
}

}  // namespace orvex::testing
