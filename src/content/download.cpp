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
    // Pieces are gathered into writes of `buffer` bytes; 0 writes each piece as it comes.
    explicit HashingFileSink(fs::path dest, size_t buffer = 256 * 1024) : dest_(std::move(dest)), buffer_size_(buffer) {}

    Result<void> open() override {
        file_ = TRY(sys::OutFile::open(dest_, 0644));
        return {};
    }

    Result<void> write(std::span<const char> bytes) override {
        hash_.update(bytes);
        if (buffer_.size() + bytes.size() > buffer_size_) TRY(drain());
        if (bytes.size() >= buffer_size_) return file_.write(bytes);
        if (buffer_.capacity() == 0) buffer_.reserve(buffer_size_);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    // Writes what is buffered and closes the file, flushed to stable storage unless the caller
    // flushes it later, with others.
    Result<std::string> finish(Flush flush = Flush::Now) {
        if (!file_.isOpen()) TRY(open());  // a 200 with an empty body still creates the file
        TRY(drain());
        std::vector<char>().swap(buffer_);
        if (flush == Flush::Now) TRY(file_.sync());
        file_.close();
        return hash_.hexDigest();
    }

private:
    Result<void> drain() {
        if (buffer_.empty()) return {};
        TRY(file_.write(std::span<const char>(buffer_.data(), buffer_.size())));
        buffer_.clear();
        return {};
    }

    fs::path dest_;
    size_t buffer_size_;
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
// The batch's threads only receive. Finished bodies go to one flusher thread, which flushes all
// that have arrived since its last round in one go (a FlushSet) while the network goes on: the
// disk is asked once per round, not once per file.

struct DownloadSet::Impl {
    std::vector<DownloadJob> jobs;
    DownloadLimits limits;
    size_t capacity = 1;  // files in flight at most
    // A job's sink exists from its sending until its file is closed, so that a long list holds
    // no more than the files in flight.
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
    std::thread flusher;
    // Held through a cancel: one may come from another thread (a stop) while the owner's own
    // runs, and the batch and the flusher are each stopped and joined once.
    std::mutex cancelling;

    // Last: destroyed first, so no transfer outlives the sinks.
    HttpBatch batch;

    Impl(std::vector<DownloadJob> j, const DownloadLimits& l, const HttpBatchOptions& http)
        : jobs(std::move(j)), limits(l), results(jobs.size()), batch(http) {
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
            std::error_code ec;
            fs::remove(jobs[i].dest, ec);  // a stale file from an interrupted run
            // Only a large file (one at a time) gathers its pieces: many small ones at once then
            // hold no more than the pieces in flight.
            sinks[i] = std::make_unique<HashingFileSink>(jobs[i].dest, large(i) ? 256 * 1024 : 0);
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
                sinks[i].reset();  // closes the file, which the caller removes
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
            std::deque<size_t> round;
            {
                std::unique_lock lock(mu);
                changed.wait(lock, [&] { return stopping || !toFlush.empty(); });
                if (stopping) return;
                round.swap(toFlush);
            }
            std::vector<std::pair<size_t, Result<std::string>>> done;
            fileops::FlushSet written;
            for (size_t i : round) {
                Result<std::string> digest = sinks[i]->finish(Flush::Later);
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

Result<std::string> DownloadSet::wait(std::size_t i) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mu);
    d.changed.wait(lock, [&] { return d.results[i].has_value(); });
    return *d.results[i];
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
    // received file that was never flushed is let go (Windows removes no file that is open).
    std::lock_guard lock(d.mu);
    for (size_t i : d.toFlush) d.sinks[i].reset();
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
    return sha256.size() == 64 && std::ranges::all_of(sha256, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace orvex
