#include "support/fakegame.h"

#include <stdexcept>
#include <utility>

#include "platform/sys.h"
#include "support/tempdir.h"

namespace orvex::testing {

namespace fs = std::filesystem;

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

FakeGame::FakeGame(FakeGame&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), ended_(other.ended_) {
    other.pid_ = 0;
    other.handle_ = 0;
    other.ended_ = true;
}

FakeGame& FakeGame::operator=(FakeGame&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, 0);
        handle_ = std::exchange(other.handle_, 0);
        ended_ = std::exchange(other.ended_, true);
    }
    return *this;
}

FakeGame::~FakeGame() { stop(); }

}  // namespace orvex::testing
