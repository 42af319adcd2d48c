#include "content/download.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "buildinfo.h"
#include "platform/fileops.h"
#include "platform/http.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Receives a body into a file, hashing it on the way. It lives through every try of one file,
// so a try that a 206 continues goes on with the same hash and file.
class HashingFileSink : public BodySink {
public:
    // Pieces are gathered into writes of `buffer` bytes; 0 writes each piece as it comes.
    // `have` follows the bytes received so far (what a resume would ask for next).
    HashingFileSink(fs::path dest, size_t buffer, std::atomic<std::uint64_t>* have = nullptr,
                    std::atomic<std::uint64_t>* fetched = nullptr)
        : dest_(std::move(dest)), buffer_size_(buffer), have_(have), fetched_(fetched) {}

    // The whole body, from its first byte: whatever an earlier try wrote goes.
    Result<void> open() override {
        file_.close();
        restart();
        return own(openFile(sys::OutFile::Mode::Truncate));
    }

    Result<void> openAt(std::uint64_t offset) override {
        if (offset != count_) {
            failed_ = true;
            return failf("partial content from byte {} where {} bytes are there", offset, count_);
        }
        if (!file_.isOpen()) return own(openFile(sys::OutFile::Mode::Append));
        return {};
    }

    Result<void> write(std::span<const char> bytes) override {
        hash_->update(bytes);
        count_ += bytes.size();
        if (have_) have_->store(count_, std::memory_order_relaxed);
        if (fetched_) fetched_->fetch_add(bytes.size(), std::memory_order_relaxed);
        if (buffer_.size() + bytes.size() > buffer_size_) TRY(own(drain()));
        if (bytes.size() >= buffer_size_) return own(file_.write(bytes));
        if (buffer_.capacity() == 0) buffer_.reserve(buffer_size_);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    void retryAfter(std::chrono::seconds delay) override { retryAfter_ = delay; }

    // Takes up the file an earlier, cut download left at dest: hashes what it holds, so that the
    // next request asks for the rest. A file that is not there, or holds `size` bytes or more
    // (it cannot be the beginning of what is missing), is started again from nothing.
    void adopt(std::int64_t size) {
        restart();
        std::error_code ec;
        const auto have = fs::file_size(dest_, ec);
        if (ec || have == 0 || (size > 0 && have >= static_cast<std::uintmax_t>(size)) || !hashExisting()) {
            restart();
            fs::remove(dest_, ec);
        }
    }

    // Writes what is buffered and closes the file, flushed to stable storage unless the caller
    // flushes it later, with others.
    Result<std::string> finish(Flush flush = Flush::Now) {
        if (!file_.isOpen()) TRY(openFile(sys::OutFile::Mode::Truncate));  // a 200 with an empty body still creates the file
        TRY(drain());
        std::vector<char>().swap(buffer_);
        if (flush == Flush::Now) TRY(file_.sync());
        file_.close();
        return hash_->hexDigest();
    }

    // Writes what is buffered and closes the file, which keeps the part received so far.
    void keep() {
        if (file_.isOpen()) (void)drain();
        std::vector<char>().swap(buffer_);
        file_.close();
    }

    // Drops the file's bytes for a start from nothing (the file itself is replaced by the next
    // open()).
    void restart() {
        hash_ = std::make_unique<fileops::Sha256>();
        count_ = 0;
        if (have_) have_->store(0, std::memory_order_relaxed);
        buffer_.clear();
    }

    void close() { file_.close(); }
    std::uint64_t count() const { return count_; }
    // Whether the sink failed on its own (a file it could not open or write).
    bool failed() const { return failed_; }
    std::optional<std::chrono::seconds> takeRetryAfter() { return std::exchange(retryAfter_, std::nullopt); }

private:
    Result<void> openFile(sys::OutFile::Mode mode) {
        file_ = TRY(sys::OutFile::open(dest_, 0644, mode));
        return {};
    }

    Result<void> own(Result<void> r) {
        if (!r) failed_ = true;
        return r;
    }

    bool hashExisting() {
        auto in = sys::readFile(dest_);  // a cut file is at most one download long
        if (!in) return false;
        hash_->update(std::span<const char>(in->data(), in->size()));
        count_ = in->size();
        if (have_) have_->store(count_, std::memory_order_relaxed);
        return true;
    }

    Result<void> drain() {
        if (buffer_.empty()) return {};
        TRY(file_.write(std::span<const char>(buffer_.data(), buffer_.size())));
        buffer_.clear();
        return {};
    }

    fs::path dest_;
    size_t buffer_size_;
    std::atomic<std::uint64_t>* have_;
    std::atomic<std::uint64_t>* fetched_;
    sys::OutFile file_;
    std::unique_ptr<fileops::Sha256> hash_ = std::make_unique<fileops::Sha256>();
    std::uint64_t count_ = 0;
    std::vector<char> buffer_;
    bool failed_ = false;
    std::optional<std::chrono::seconds> retryAfter_;
};

HttpRequest downloadRequest(const std::string& url, const DownloadLimits& limits, std::uint64_t resumeFrom) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(userAgent)}};
    request.timeout = std::chrono::milliseconds(0);
    request.connectTimeout = limits.connectTimeout;
    request.stallTime = limits.stallTime;
    request.stallSpeed = limits.stallSpeed;
    request.maxBody = limits.maxBody;
    request.resumeFrom = resumeFrom;
    return request;
}

// Statuses that another try may well not meet again.
bool retriedStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The wait before try number `attempt` (1 for the first retry): backoff × 2^(attempt-1), give
// or take a quarter, so that many launchers cut off at once do not all come back at once.
std::chrono::milliseconds backoffDelay(std::chrono::milliseconds backoff, int attempt) {
    thread_local std::minstd_rand random{std::random_device{}()};
    const double base = static_cast<double>(backoff.count()) * static_cast<double>(1LL << std::clamp(attempt - 1, 0, 20));
    const double jitter = std::uniform_real_distribution<double>(0.75, 1.25)(random);
    return std::chrono::milliseconds(static_cast<long long>(base * jitter));
}

}  // namespace

// ---- many at once -------------------------------------------------------------------------------
// The batch's threads only receive. Finished bodies go to one flusher thread, which flushes all
// that have arrived since its last round in one go (a FlushSet) while the network goes on: the
// disk is asked once per round, not once per file. The same thread sends the tries again whose
// back-off has passed.

struct DownloadSet::Impl {
    std::vector<DownloadJob> jobs;
    DownloadLimits limits;
    size_t capacity = 1;  // files in flight at most
    // A job's sink exists from its sending until its file is closed, so that a long list holds
    // no more than the files in flight. A job that waits for another try keeps its sink.
    std::vector<std::unique_ptr<HashingFileSink>> sinks;
    std::vector<std::atomic<std::uint64_t>> have;  // bytes of each job's file so far
    std::atomic<std::uint64_t> fetched{0};

    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<std::optional<Result<std::string>>> results;  // guarded by mu
    size_t next = 0;                  // guarded by mu: the next job in order not yet sent
    std::deque<size_t> waitingLarge;  // guarded by mu: large jobs passed over while another ran
    size_t inFlight = 0;              // guarded by mu: sent or waiting for another try
    bool largeInFlight = false;       // guarded by mu
    std::deque<size_t> toFlush;       // guarded by mu
    // guarded by mu: jobs waiting for another try, and when it is due
    std::vector<std::pair<Clock::time_point, size_t>> delayed;
    std::vector<int> failures;            // guarded by mu: tries in a row in which the file did not grow
    std::vector<std::uint64_t> sentFrom;  // guarded by mu: the file's bytes when its last try was sent
    std::vector<char> cut;                // guarded by mu: ended cut, its part kept (resumable)
    std::vector<char> continued;          // guarded by mu: a try of it continued an earlier part
    std::vector<char> wholeAgain;         // guarded by mu: fetched again whole after a mismatch
    bool stopping = false;            // guarded by mu
    std::thread flusher;
    // Held through a cancel: one may come from another thread (a stop) while the owner's own
    // runs, and the batch and the flusher are each stopped and joined once.
    std::mutex cancelling;

    // Last: destroyed first, so no transfer outlives the sinks.
    HttpBatch batch;

    Impl(std::vector<DownloadJob> j, const DownloadLimits& l, const HttpBatchOptions& http)
        : jobs(std::move(j)), limits(l), have(jobs.size()), results(jobs.size()), failures(jobs.size()),
          sentFrom(jobs.size()), cut(jobs.size()), continued(jobs.size()), wholeAgain(jobs.size()), batch(http) {
        capacity = static_cast<size_t>(std::max(1, http.connections) * std::max(1, http.streamsPerConnection));
        sinks.resize(jobs.size());
    }

    bool large(size_t i) const { return jobs[i].size <= 0 || jobs[i].size > kLarge; }

    // The jobs to send now; called under mu.
    std::vector<size_t> pick() {
        std::vector<size_t> out;
        while (!stopping && inFlight < capacity) {
            size_t i = 0;
            if (!largeInFlight && !waitingLarge.empty()) {
                i = waitingLarge.front();
                waitingLarge.pop_front();
            } else if (next < jobs.size()) {
                i = next++;
                if (large(i) && largeInFlight) {
                    waitingLarge.push_back(i);
                    continue;
                }
            } else {
                break;
            }
            if (large(i)) largeInFlight = true;
            ++inFlight;
            out.push_back(i);
        }
        return out;
    }

    // Outside mu: the batch may complete a request at once (cancelled), which takes mu.
    void send(const std::vector<size_t>& picked) {
        for (size_t i : picked) {
            // Only a large file (one at a time) gathers its pieces: many small ones at once then
            // hold no more than the pieces in flight.
            sinks[i] = std::make_unique<HashingFileSink>(jobs[i].dest, large(i) ? 256 * 1024 : 0, &have[i], &fetched);
            if (jobs[i].resume) {
                sinks[i]->adopt(jobs[i].size);
            } else if (!jobs[i].keepUntilAnswered) {
                std::error_code ec;
                fs::remove(jobs[i].dest, ec);  // a stale file from an interrupted run
            }
            sendTry(i);
        }
    }

    // Sends job i (again), from where its file stands.
    void sendTry(size_t i) {
        const std::uint64_t from = sinks[i]->count();
        {
            std::lock_guard lock(mu);
            sentFrom[i] = from;
            if (from > 0) continued[i] = true;
        }
        batch.add(downloadRequest(jobs[i].url, limits, from), *sinks[i], [this, i](Result<int> r) { received(i, std::move(r)); });
    }

    // Under mu: job i's exchanges are over; its room goes to the next job.
    void release(size_t i) {
        --inFlight;
        if (large(i)) largeInFlight = false;
    }

    // Under mu: when job i, which failed with `status`, is tried again; nullopt when it is not.
    std::optional<Clock::time_point> nextTry(size_t i, const Result<int>& status) {
        HashingFileSink& sink = *sinks[i];
        const std::optional<std::chrono::seconds> after = sink.takeRetryAfter();
        if (stopping) return std::nullopt;
        if (status) {
            if (!retriedStatus(*status)) return std::nullopt;
        } else if (sink.failed() || !isTransient(status.error())) {
            return std::nullopt;
        }
        if (sink.count() > sentFrom[i]) failures[i] = 0;  // the file grew: the line works, slowly
        if (++failures[i] > limits.retries) return std::nullopt;
        std::chrono::milliseconds delay = backoffDelay(limits.backoff, failures[i]);
        if (after) {
            if (*after > limits.maxRetryAfter) return std::nullopt;
            delay = std::max<std::chrono::milliseconds>(delay, *after);
        }
        return Clock::now() + delay;
    }

    // On a batch thread: the exchange of job i has ended.
    void received(size_t i, Result<int> status) {
        std::vector<size_t> picked;
        {
            std::lock_guard lock(mu);
            HashingFileSink& sink = *sinks[i];
            if (status && (*status == 200 || (*status == 206 && sentFrom[i] > 0))) {
                release(i);
                toFlush.push_back(i);
            } else if (status && *status == 416 && sentFrom[i] > 0 && !stopping) {
                // The server has no such range (the file changed beneath the part?): once more,
                // from the beginning.
                sink.close();
                sink.restart();
                delayed.emplace_back(Clock::now(), i);
            } else if (auto at = nextTry(i, status)) {
                delayed.emplace_back(*at, i);
            } else {
                const bool wasCut = !status && !sink.failed() &&
                                    (stopping || isTransient(status.error()));
                if (wasCut && sink.count() > 0) {
                    sink.keep();
                    cut[i] = true;
                }
                sinks[i].reset();  // closes the file, which the caller removes unless it was cut
                release(i);
                results[i] = (status ? Result<std::string>(failf("HTTP {}", *status))
                              : Result<std::string>(std::unexpected(std::move(status).error())));
            }
            picked = pick();
            changed.notify_all();
        }
        send(picked);
    }

    // Whether job i, which continued an earlier part, came out with a digest other than the one
    // it must have, and is to be fetched again whole (once); it then takes its room again.
    bool mismatchAfterContinuing(size_t i, const std::string& digest) {
        std::lock_guard lock(mu);
        const std::string& want = jobs[i].sha256;
        if (stopping || want.empty() || !continued[i] || wholeAgain[i] ||
            std::ranges::equal(digest, want, [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
            return false;
        wholeAgain[i] = true;
        continued[i] = false;
        ++inFlight;
        if (large(i)) largeInFlight = true;
        return true;
    }

    void flush() {
        for (;;) {
            std::deque<size_t> round;
            std::vector<size_t> due;
            {
                std::unique_lock lock(mu);
                for (;;) {
                    if (stopping) return;
                    const auto now = Clock::now();
                    auto soonest = Clock::time_point::max();
                    for (auto it = delayed.begin(); it != delayed.end();) {
                        if (it->first <= now) {
                            due.push_back(it->second);
                            it = delayed.erase(it);
                        } else {
                            soonest = std::min(soonest, it->first);
                            ++it;
                        }
                    }
                    if (!due.empty() || !toFlush.empty()) break;
                    if (soonest == Clock::time_point::max()) changed.wait(lock);
                    else changed.wait_until(lock, soonest);
                }
                round.swap(toFlush);
            }
            for (size_t i : due) sendTry(i);
            if (round.empty()) continue;
            std::vector<std::pair<size_t, Result<std::string>>> done;
            fileops::FlushSet written;
            for (size_t i : round) {
                Result<std::string> digest = sinks[i]->finish(Flush::Later);
                if (digest && mismatchAfterContinuing(i, *digest)) {
                    sinks[i]->restart();
                    sendTry(i);
                    continue;
                }
                sinks[i].reset();
                if (digest) written.add(jobs[i].dest);
                done.emplace_back(i, std::move(digest));
            }
            if (auto flushed = written.flush(); !flushed)
                for (auto& [i, digest] : done)
                    if (digest) digest = std::unexpected(flushed.error());
            std::lock_guard lock(mu);
            for (auto& [i, digest] : done) results[i] = std::move(digest);
            changed.notify_all();
        }
    }
};

DownloadSet::DownloadSet(std::vector<DownloadJob> jobs, const DownloadLimits& limits, const HttpBatchOptions& http)
    : impl_(std::make_unique<Impl>(std::move(jobs), limits, http)) {
    Impl& d = *impl_;
    if (d.jobs.empty()) return;
    d.flusher = std::thread([&d] { d.flush(); });
    std::vector<size_t> picked;
    {
        std::lock_guard lock(d.mu);
        picked = d.pick();
    }
    d.send(picked);
}

DownloadSet::~DownloadSet() { cancel(); }

std::size_t DownloadSet::size() const { return impl_->jobs.size(); }

const fs::path& DownloadSet::dest(std::size_t i) const { return impl_->jobs[i].dest; }

bool DownloadSet::resumable(std::size_t i) const {
    std::lock_guard lock(impl_->mu);
    return impl_->cut[i];
}

DownloadProgress DownloadSet::progress() const {
    const Impl& d = *impl_;
    DownloadProgress p;
    for (size_t i = 0; i < d.jobs.size(); ++i) {
        p.done += d.have[i].load(std::memory_order_relaxed);
        if (d.jobs[i].size > 0) p.total += static_cast<std::uint64_t>(d.jobs[i].size);
    }
    p.fetched = d.fetched.load(std::memory_order_relaxed);
    std::lock_guard lock(d.mu);
    for (const auto& [at, i] : d.delayed)
        if (!p.retryAt || at < *p.retryAt) p.retryAt = at;
    return p;
}

Result<std::string> DownloadSet::wait(std::size_t i) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mu);
    d.changed.wait(lock, [&] { return d.results[i].has_value(); });
    return *d.results[i];
}

bool DownloadSet::ready(std::size_t i, std::chrono::milliseconds upTo) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mu);
    return d.changed.wait_for(lock, upTo, [&] { return d.results[i].has_value(); });
}

void DownloadSet::cancel() {
    Impl& d = *impl_;
    const std::lock_guard cancelling(d.cancelling);
    {
        std::lock_guard lock(d.mu);
        d.stopping = true;
        d.changed.notify_all();
    }
    d.batch.cancel();
    if (d.flusher.joinable()) d.flusher.join();
    // Whatever had not ended when the set stopped ends as cancelled, so a wait never hangs; a
    // received file that was never flushed is let go (Windows removes no file that is open), and
    // the part of one that waited for another try is kept, as a cut one is.
    std::lock_guard lock(d.mu);
    for (size_t i : d.toFlush) d.sinks[i].reset();
    d.toFlush.clear();
    for (const auto& [at, i] : d.delayed) {
        if (d.sinks[i] && d.sinks[i]->count() > 0) {
            d.sinks[i]->keep();
            d.cut[i] = true;
        }
        d.sinks[i].reset();
    }
    d.delayed.clear();
    for (auto& r : d.results)
        if (!r) r = Result<std::string>(fail("cancelled"));
    d.changed.notify_all();
}

Result<std::string> downloadHashed(const std::string& url, const fs::path& dest, const DownloadLimits& limits) {
    DownloadSet one({{.url = url, .dest = dest, .keepUntilAnswered = true}}, limits,
                    {.connections = 1, .streamsPerConnection = 1});
    return one.wait(0);
}

Result<void> downloadFile(const std::string& url, const fs::path& dest, const DownloadLimits& limits) {
    TRY(downloadHashed(url, dest, limits));
    return {};
}

Result<std::string> sha256File(const fs::path& path) { return fileops::sha256OfFile(path); }

Result<void> copyFile(const fs::path& src, const fs::path& dest, Flush flush) {
    // A link at the destination is replaced, never written through: what it points at is not
    // the launcher's to change (a file staging placed once, since swapped by the user for a link
    // to a file of their own).
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dest, ec))) {
        fs::remove(dest, ec);
        if (ec) return std::unexpected(Error::file("remove", dest, ec));
    }
    return fileops::copyContent(src, dest, flush);
}

bool isValidDigest(std::string_view sha256) {
    return sha256.size() == 64 && std::ranges::all_of(sha256, [](char c) { return hexDigitValue(c) >= 0; });
}

}  // namespace orvex
