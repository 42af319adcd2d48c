#include "support/subprocess.h"

#include <algorithm>
#include <stdexcept>

#include "support/subprocess_detail.h"
#include "support/wait.h"

namespace orvex::testing {

namespace detail {

void OutputLog::append(Stream s, const char* data, std::size_t n) {
    std::lock_guard lock(m_);
    std::string& t = text_[s];
    for (std::size_t i = 0; i < n; ++i) {
        const char c = data[i];
        if (pendingCr_[s]) {
            pendingCr_[s] = false;
            if (c != '\n') t += '\r';
        }
        if (fold_ && c == '\r') pendingCr_[s] = true;
        else t += c;
    }
    changed_.notify_all();
}

void OutputLog::close(Stream s) {
    std::lock_guard lock(m_);
    if (pendingCr_[s]) text_[s] += '\r';
    pendingCr_[s] = false;
    --open_;
    changed_.notify_all();
}

bool OutputLog::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
    const auto seen = [&] { return text_[Out].find(text) != std::string::npos; };
    std::unique_lock lock(m_);
    changed_.wait_until(lock, deadlineAfter(limit), [&] { return seen() || open_ == 0; });
    return seen();
}

bool OutputLog::waitClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return changed_.wait_until(lock, deadlineAfter(limit), [&] { return open_ == 0; });
}

std::pair<std::string, std::string> OutputLog::texts() const {
    std::lock_guard lock(m_);
    return {text_[Out], text_[Err]};
}

}  // namespace detail

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess gone(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

std::uint32_t ChildProcess::pid() const { return impl_->pid; }

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
    return impl_->log.waitForOutput(text, limit);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = deadlineAfter(limit);
    ProcessResult r;
    if (!waitForExit(limit)) {
        r.timedOut = true;
        detail::endAll(*impl_);
        waitForExit(std::chrono::milliseconds::max());
    }
    // Output written before the end is in the pipes already; give the reader time to take it in
    // even when the limit has nearly passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    impl_->log.waitClosed(std::max<std::chrono::milliseconds>(left, std::chrono::seconds(2)));
    std::tie(r.out, r.err) = impl_->log.texts();
    r.exitCode = impl_->exitCode;
    r.signal = impl_->signal;
    return r;
}

ProcessResult runProcess(const std::filesystem::path& program, const ProcessOptions& options) {
    std::optional<ChildProcess> child;
    try {
        child.emplace(startProcess(program, options));
    } catch (const std::runtime_error& e) {
        ProcessResult r;
        r.err = e.what();
        return r;
    }
    return child->wait(options.timeout);
}

std::filesystem::path launcherExe() { return buildPath(ORVEX_LAUNCHER_EXE); }

}  // namespace orvex::testing
