// Many GETs at once on WinHTTP: a few threads, each sending one request after another through
// httpGet, so each keeps to the exchange's own deadline and body cap. Nothing is multiplexed
// here, so up to eight requests side by side stand in for the streams.
#include "platform/http.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex {

namespace {

// One request's claim on its completion: whoever sets `over` first, the thread that ran it or
// cancel(), calls `done`; the sink is reached only under `mu` while `over` is false.
struct Claim {
    std::mutex mu;
    bool over = false;  // guarded by mu
};

// Stands between httpGet and the caller's sink, so that cancel() can take the sink back from a
// request still under way: it then refuses every byte, which ends the exchange.
class GuardedSink : public BodySink {
public:
    GuardedSink(BodySink& sink, Claim& claim) : sink_(sink), claim_(claim) {}
    Result<void> open() override {
        std::lock_guard lock(claim_.mu);
        if (claim_.over) return fail("cancelled");
        return sink_.open();
    }
    Result<void> write(std::span<const char> bytes) override {
        std::lock_guard lock(claim_.mu);
        if (claim_.over) return fail("cancelled");
        return sink_.write(bytes);
    }
    Result<void> openAt(std::uint64_t offset) override {
        std::lock_guard lock(claim_.mu);
        if (claim_.over) return fail("cancelled");
        return sink_.openAt(offset);
    }
    void retryAfter(std::chrono::seconds delay) override {
        std::lock_guard lock(claim_.mu);
        if (!claim_.over) sink_.retryAfter(delay);
    }

private:
    BodySink& sink_;
    Claim& claim_;
};

struct Job {
    HttpRequest request;
    BodySink* sink = nullptr;
    HttpBatch::Done done;
    std::shared_ptr<Claim> claim = std::make_shared<Claim>();
};

}  // namespace

struct HttpBatch::Impl : std::enable_shared_from_this<HttpBatch::Impl> {
    HttpBatchOptions options;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Job> queue;                        // guarded by mu
    std::vector<std::shared_ptr<Job>> running;    // guarded by mu
    bool cancelled = false;                       // guarded by mu
    bool started = false;                         // guarded by mu

    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu);
                changed.wait(lock, [&] { return cancelled || !queue.empty(); });
                if (cancelled) return;
                job = std::make_shared<Job>(std::move(queue.front()));
                queue.pop_front();
                running.push_back(job);
            }
            GuardedSink guard(*job->sink, *job->claim);
            Result<int> result = httpGet(job->request, guard);
            {
                std::lock_guard lock(mu);
                std::erase(running, job);
            }
            // Held while `done` runs, so cancel() returns only after it.
            std::lock_guard claimed(job->claim->mu);
            if (job->claim->over) continue;
            job->claim->over = true;
            job->done(std::move(result));
        }
    }
};

HttpBatch::HttpBatch(const HttpBatchOptions& options) : impl_(std::make_shared<Impl>()) { impl_->options = options; }

HttpBatch::~HttpBatch() { cancel(); }

void HttpBatch::add(HttpRequest request, BodySink& sink, Done done) {
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->cancelled) {
            impl_->queue.push_back(Job{std::move(request), &sink, std::move(done)});
            if (!impl_->started) {
                impl_->started = true;
                // A thread still inside an exchange that cancel() gave up on keeps the state
                // alive until its deadline; it touches nothing of the caller's by then.
                const int threads = std::clamp(impl_->options.connections * impl_->options.streamsPerConnection, 1, 8);
                for (int i = 0; i < threads; ++i)
                    std::thread([self = impl_] { self->run(); }).detach();
            }
            impl_->changed.notify_one();
            return;
        }
    }
    done(fail("cancelled"));
}

void HttpBatch::cancel() {
    std::deque<Job> unsent;
    std::vector<std::shared_ptr<Job>> running;
    {
        std::lock_guard lock(impl_->mu);
        impl_->cancelled = true;
        unsent.swap(impl_->queue);
        running = impl_->running;
        impl_->changed.notify_all();
    }
    for (auto& job : unsent) job.done(fail("cancelled"));
    for (auto& job : running) {
        bool mine = false;
        {
            std::lock_guard lock(job->claim->mu);
            mine = !job->claim->over;
            job->claim->over = true;
        }
        if (mine) job->done(fail("cancelled"));
    }
}

}  // namespace orvex
