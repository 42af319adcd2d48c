// The parts of a ChildProcess that subprocess.cpp shares with its per-OS halves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/subprocess.h"

namespace orvex::testing {

namespace detail {

// What a child writes, filled by its reader thread and awaited by the test.
class OutputLog {
public:
    enum Stream { Out = 0, Err = 1 };

    // `foldCrLf`: CR LF becomes LF, as Windows programs end their lines with both.
    explicit OutputLog(bool foldCrLf) : fold_(foldCrLf) {}

    void append(Stream s, const char* data, std::size_t n);
    void close(Stream s);  // the stream reached its end
    bool waitForOutput(std::string_view text, std::chrono::milliseconds limit);
    bool waitClosed(std::chrono::milliseconds limit);
    std::pair<std::string, std::string> texts() const;

private:
    const bool fold_;
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::string text_[2];        // guarded by m_
    bool pendingCr_[2] = {};     // guarded by m_: a CR at the end of the last piece
    int open_ = 2;               // guarded by m_
};

// Ends the child together with what it started (its process group on Linux).
void endAll(ChildProcess::Impl& impl);

}  // namespace detail

struct ChildProcess::Impl {
    explicit Impl(bool foldCrLf) : log(foldCrLf) {}

    detail::OutputLog log;
    std::uint32_t pid = 0;
    std::intptr_t handle = 0;  // Windows: the process handle
    bool reaped = false;
    int exitCode = -1;
    int signal = 0;
    std::thread reader;
    std::atomic<bool> stopReading{false};
};

}  // namespace orvex::testing
