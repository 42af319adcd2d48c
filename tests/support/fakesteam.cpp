#include "support/fakesteam.h"

#include <sstream>
#include <thread>

#include "platform/sys.h"

namespace orvex::testing {

namespace fs = std::filesystem;

FakeSteam::FakeSteam(fs::path root, std::chrono::milliseconds gameLifetime)
    : root_(std::move(root)), lifetime_(gameLifetime) {
    fs::create_directories(root_);
    writeHandler();
}

FakeSteam::~FakeSteam() {
    endGames();
    removeHandler();
}

void FakeSteam::setGameLifetime(std::chrono::milliseconds lifetime) {
    lifetime_ = lifetime;
    writeHandler();
}

std::vector<FakeSteam::Launch> FakeSteam::launches() const {
    std::vector<Launch> out;
    auto text = sys::readFile(root_ / "launches.txt");
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out.push_back({static_cast<std::uint32_t>(std::stoul(line.substr(0, tab))), line.substr(tab + 1)});
    }
    return out;
}

std::vector<FakeSteam::Launch> FakeSteam::waitForLaunches(size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto l = launches();
        if (l.size() >= count || std::chrono::steady_clock::now() >= deadline) return l;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace orvex::testing
