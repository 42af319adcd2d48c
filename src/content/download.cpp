#include "content/download.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "buildinfo.h"
#include "platform/fileops.h"
#include "platform/http.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Receives a 200 body into a file, hashing it on the way.
class HashingFileSink : public BodySink {
public:
    explicit HashingFileSink(fs::path dest) : dest_(std::move(dest)) {}

    Result<void> open() override {
        file_ = TRY(sys::OutFile::open(dest_, 0644));
        return {};
    }

    Result<void> write(std::span<const char> bytes) override {
        hash_.update(bytes);
        if (buffer_.size() + bytes.size() > kBuffer) TRY(drain());
        if (bytes.size() >= kBuffer) return file_.write(bytes);
        // Reserved at the first piece that is kept, so many small files at once hold little.
        if (buffer_.capacity() == 0) buffer_.reserve(kBuffer);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    // Writes what is buffered and flushes the file to stable storage.
    Result<std::string> finish() {
        if (!file_.isOpen()) TRY(open());  // a 200 with an empty body still creates the file
        TRY(drain());
        std::vector<char>().swap(buffer_);
        TRY(file_.sync());
        file_.close();
        return hash_.hexDigest();
    }

    // Lets the file go without flushing it: the download failed and the caller removes it.
    void abandon() {
        file_.close();
        std::vector<char>().swap(buffer_);
    }

private:
    static constexpr size_t kBuffer = 64 * 1024;

    Result<void> drain() {
        if (buffer_.empty()) return {};
        TRY(file_.write(std::span<const char>(buffer_.data(), buffer_.size())));
        buffer_.clear();
        return {};
    }

    fs::path dest_;
    sys::OutFile file_;
    fileops::Sha256 hash_;
    std::vector<char> buffer_;
};

HttpRequest downloadRequest(const std::string& url, const DownloadLimits& limits) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(userAgent)}};
    request.timeout = limits.timeout;
    request.maxBody = limits.maxBody;
    return request;
}

}  // namespace

Result<std::string> downloadHashed(const std::string& url, const fs::path& dest, const DownloadLimits& limits) {
    HashingFileSink sink(dest);
    const int status = TRY(httpGet(downloadRequest(url, limits), sink));
    if (status != 200) return failf("HTTP {}", status);
    return sink.finish();
}

// ---- many at once -------------------------------------------------------------------------------
// The batch's threads only receive: a finished body goes to the flushers, whose fsyncs run side
// by side (and so are served by the disk together) while the network goes on.

namespace {

// Threads that flush finished downloads; more in flight lets the disk gather more in one commit.
constexpr int kFlushers = 8;

}  // namespace

struct DownloadSet::Impl {
    std::vector<DownloadJob> jobs;
    DownloadLimits limits;
    size_t capacity = 1;  // files in flight at most
    std::vector<std::unique_ptr<HashingFileSink>> sinks;

    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::optional<Result<std::string>>> results;  // guarded by mu
    size_t next = 0;                  // guarded by mu: the next job in order not yet sent
    std::deque<size_t> waitingLarge;  // guarded by mu: large jobs passed over while another ran
    size_t inFlight = 0;              // guarded by mu
    bool largeInFlight = false;       // guarded by mu
    std::deque<size_t> toFlush;       // guarded by mu
    bool stopping = false;            // guarded by mu
    std::vector<std::thread> flushers;

    // Last: destroyed first, so no transfer outlives the sinks.
    HttpBatch batch;

    Impl(std::vector<DownloadJob> j, const DownloadLimits& l, const HttpBatchOptions& http)
        : jobs(std::move(j)), limits(l), results(jobs.size()), batch(http) {
        capacity = static_cast<size_t>(std::max(1, http.connections) * std::max(1, http.streamsPerConnection));
        for (const auto& job : jobs) sinks.push_back(std::make_unique<HashingFileSink>(job.dest));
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
            std::error_code ec;
            fs::remove(jobs[i].dest, ec);  // a stale file from an interrupted run
            batch.add(downloadRequest(jobs[i].url, limits), *sinks[i], [this, i](Result<int> r) { received(i, std::move(r)); });
        }
    }

    // On a batch thread: the exchange of job i has ended.
    void received(size_t i, Result<int> status) {
        std::vector<size_t> picked;
        {
            std::lock_guard lock(mu);
            --inFlight;
            if (large(i)) largeInFlight = false;
            if (status && *status == 200) {
                toFlush.push_back(i);
            } else {
                sinks[i]->abandon();
                results[i] = status ? Result<std::string>(failf("HTTP {}", *status))
                                    : Result<std::string>(std::unexpected(std::move(status).error()));
            }
            picked = pick();
            changed.notify_all();
        }
        send(picked);
    }

    void flush() {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock lock(mu);
                changed.wait(lock, [&] { return stopping || !toFlush.empty(); });
                if (stopping) return;
                i = toFlush.front();
                toFlush.pop_front();
            }
            Result<std::string> digest = sinks[i]->finish();
            if (!digest) sinks[i]->abandon();
            std::lock_guard lock(mu);
            results[i] = std::move(digest);
            changed.notify_all();
        }
    }
};

DownloadSet::DownloadSet(std::vector<DownloadJob> jobs, const DownloadLimits& limits, const HttpBatchOptions& http)
    : impl_(std::make_unique<Impl>(std::move(jobs), limits, http)) {
    Impl& d = *impl_;
    if (d.jobs.empty()) return;
    for (int t = 0; t < kFlushers; ++t) d.flushers.emplace_back([&d] { d.flush(); });
    std::vector<size_t> picked;
    {
        std::lock_guard lock(d.mu);
        picked = d.pick();
    }
    d.send(picked);
}

DownloadSet::~DownloadSet() { cancel(); }

Result<std::string> DownloadSet::wait(std::size_t i) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mu);
    d.changed.wait(lock, [&] { return d.results[i].has_value(); });
    return *d.results[i];
}

void DownloadSet::cancel() {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mu);
        d.stopping = true;
        d.changed.notify_all();
    }
    d.batch.cancel();
    for (auto& t : d.flushers)
        if (t.joinable()) t.join();
    d.flushers.clear();
    // Whatever had not ended when the set stopped ends as cancelled, so a wait never hangs; a
    // received file that was never flushed is let go (Windows removes no file that is open).
    std::lock_guard lock(d.mu);
    for (size_t i : d.toFlush) d.sinks[i]->abandon();
    d.toFlush.clear();
    for (auto& r : d.results)
        if (!r) r = Result<std::string>(fail("cancelled"));
    d.changed.notify_all();
}

Result<void> downloadFile(const std::string& url, const fs::path& dest, const DownloadLimits& limits) {
    TRY(downloadHashed(url, dest, limits));
    return {};
}

Result<std::string> sha256File(const fs::path& path) { return fileops::sha256OfFile(path); }

Result<void> copyFile(const fs::path& src, const fs::path& dest, Flush flush) {
    return fileops::copyContent(src, dest, flush);
}

Result<void> flushFiles(std::span<const fs::path> paths) { return fileops::flushAll(paths); }

bool isValidDigest(std::string_view sha256) {
    return sha256.size() == 64 && std::ranges::all_of(sha256, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace orvex
