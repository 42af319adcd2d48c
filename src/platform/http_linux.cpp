// The HTTP layer on libcurl (OpenSSL backend).
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/scopedhandle_linux.h"
#include "buildinfo.h"

namespace orvex {

namespace {

// The whole-process setup curl asks for before any other thread uses it.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The build's extra authority, parsed once. Empty in release builds.
const std::vector<ScopedX509>& extraAuthorities() {
    static const auto certs = [] {
        std::vector<ScopedX509> out;
        if (buildinfo::extraCA.empty()) return out;
        const ScopedBio bio(BIO_new_mem_buf(buildinfo::extraCA.data(), static_cast<int>(buildinfo::extraCA.size())));
        if (!bio) return out;
        while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
        ERR_clear_error();  // the end of the PEM text leaves a "no start line" error behind
        return out;
    }();
    return certs;
}

// Adds the extra authority to the verify store curl has already filled from the system's
// bundle, so both are trusted.
CURLcode addExtraAuthorities(CURL*, void* sslCtx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    for (const auto& cert : extraAuthorities()) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // a certificate already in the store is no failure
    return CURLE_OK;
}

using ScopedCurl = ScopedPtr<CURL, curl_easy_cleanup>;
using ScopedSlist = ScopedPtr<curl_slist, curl_slist_free_all>;

// curl's own codes as error codes, so that isTransient() can tell them apart.
class CurlCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};

const std::error_category& curlCategory() {
    static const CurlCategory category;
    return category;
}

struct Transfer {
    CURL* curl = nullptr;
    BodySink* sink = nullptr;
    std::uint64_t maxBody = 0;
    std::uint64_t resumeFrom = 0;
    std::uint64_t received = 0;
    bool opened = false;
    long refusedStatus = 0;        // final status other than 200: the body is not read
    bool capped = false;           // stopped on purpose after maxBody bytes
    std::optional<Error> sinkError;
};

// Whether the 206 under way continues the body exactly where the request asked it to.
bool continuesAt(CURL* c, std::uint64_t offset) {
    curl_header* h = nullptr;
    if (curl_easy_header(c, "Content-Range", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) return false;
    return contentRangeStart(h->value) == offset;
}

size_t onBody(char* data, size_t, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.opened) {
        // Followed redirects never reach this callback, so the status here is the final one.
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        const bool continues = status == 206 && t.resumeFrom > 0 && continuesAt(t.curl, t.resumeFrom);
        if (status != 200 && !continues) {
            t.refusedStatus = status;
            return CURL_WRITEFUNC_ERROR;
        }
        t.opened = true;
        if (continues) {
            // The cap counts the whole resource, of which the first resumeFrom bytes are there.
            t.maxBody = t.maxBody > t.resumeFrom ? t.maxBody - t.resumeFrom : 0;
        }
        if (auto r = continues ? t.sink->openAt(t.resumeFrom) : t.sink->open(); !r) {
            t.sinkError = std::move(r.error());
            return CURL_WRITEFUNC_ERROR;
        }
    }
    const std::uint64_t room = t.maxBody - t.received;
    const size_t take = n < room ? n : static_cast<size_t>(room);
    if (take > 0) {
        if (auto r = t.sink->write(std::span<const char>(data, take)); !r) {
            t.sinkError = std::move(r.error());
            return CURL_WRITEFUNC_ERROR;
        }
        t.received += take;
    }
    if (take < n || t.received == t.maxBody) {
        // Reading stops at the cap; the rest of the body is never fetched.
        t.capped = true;
        return take < n ? CURL_WRITEFUNC_ERROR : n;
    }
    return n;
}


// Sets a handle up for one GET; `headers`, `t` and `errorBuffer` must outlive the transfer.
Result<void> configure(CURL* c, const HttpRequest& request, Transfer& t, ScopedSlist& headers,
                       char* errorBuffer, long bufferSize) {
    headers.reset();
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return fail("could not build the HTTP request");
        headers.release();
        headers.reset(next);
    }
    t.curl = c;
    t.maxBody = request.maxBody;
    t.resumeFrom = request.resumeFrom;
    errorBuffer[0] = 0;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS: what an https address promised is not given up on the way.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.connectTimeout.count())));
    if (request.stallTime.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint32_t>(1, request.stallSpeed)));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTime.count()));
    }
    std::string range;
    if (request.resumeFrom > 0) {
        range = std::to_string(request.resumeFrom) + "-";
        curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());  // copied by curl
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals and threads do not mix
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, bufferSize);
    if (!buildinfo::extraCA.empty()) curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addExtraAuthorities);
    return {};
}

// The outcome of an ended transfer, as httpGet reports it.
Result<int> outcome(CURL* c, CURLcode rc, Transfer& t, const char* errorBuffer) {
    if (t.sinkError) return std::unexpected(std::move(*t.sinkError));
    auto refused = [&](long status) {
        curl_off_t after = 0;
        if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
            t.sink->retryAfter(std::chrono::seconds(after));
        return static_cast<int>(status);
    };
    if (t.refusedStatus) return refused(t.refusedStatus);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
        const std::error_code code(static_cast<int>(rc), curlCategory());
        if (errorBuffer[0]) return std::unexpected(Error(errorBuffer, code));
        return std::unexpected(Error(curl_easy_strerror(rc), code));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!t.opened) {
        // An empty body still opens the sink.
        if (status == 200) TRY(t.sink->open());
        else if (status == 206 && t.resumeFrom > 0 && continuesAt(c, t.resumeFrom)) TRY(t.sink->openAt(t.resumeFrom));
        else return refused(status);
    }
    return static_cast<int>(status);
}

}  // namespace

bool isTransient(const Error& error) {
    if (error.code().category() != curlCategory()) return false;
    switch (static_cast<CURLcode>(error.code().value())) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // the connect, stall or total limit
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:        // the body ended before its length
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:   // a connection reset during the handshake
        return true;
    default:
        return false;
    }
}

Result<int> httpGet(const HttpRequest& request, BodySink& sink) {
    initCurlOnce();
    // One handle per thread, reset between requests: the reset keeps its connection and TLS
    // session caches, so consecutive downloads from one host skip the connect, the handshake
    // and the loading of the trust store.
    thread_local ScopedCurl curl;
    if (curl) curl_easy_reset(curl.get());
    else curl.reset(curl_easy_init());
    if (!curl) return fail("could not create an HTTP client");
    CURL* c = curl.get();

    ScopedSlist headers;
    Transfer t;
    t.sink = &sink;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    TRY(configure(c, request, t, headers, errorBuffer, 256L * 1024));
    const CURLcode rc = curl_easy_perform(c);
    return outcome(c, rc, t, errorBuffer);
}

// ---- many at once ---------------------------------------------------------------------------
// One thread drives one multi handle: a single trust store and TLS set-up for the whole batch,
// which is what a few connections cost most of. Until a response shows HTTP/2, as many
// requests run as there are connections (HTTP/1.1: one each, kept alive); then up to
// streamsPerConnection on each connection. No request is ever added to wait for a connection,
// so each one's time limit runs only while it is really under way.

namespace {

struct BatchJob {
    HttpRequest request;
    BodySink* sink = nullptr;
    HttpBatch::Done done;
};

using ScopedCurlMulti = ScopedPtr<CURLM, curl_multi_cleanup>;

// curl's own default; an HTTP/2 frame carries at most as much, and a full set of streams
// stays within a few MiB.
constexpr long kBatchBuffer = 16L * 1024;

}  // namespace

struct HttpBatch::Impl {
    HttpBatchOptions options;
    ScopedCurlMulti multi;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<BatchJob> queue;  // guarded by mu
    bool cancelled = false;      // guarded by mu
    std::thread thread;          // started by the first add(), joined by cancel()

    void run();
};

void HttpBatch::Impl::run() {
    struct Active {
        ScopedCurl curl;
        BatchJob job;
        Transfer t;
        ScopedSlist headers;
        char errorBuffer[CURL_ERROR_SIZE] = {};
    };
    std::vector<std::unique_ptr<Active>> active;
    std::vector<ScopedCurl> spare;  // reset and reused
    const size_t connections = static_cast<size_t>(std::max(1, options.connections));
    const size_t streams = static_cast<size_t>(std::max(1, options.streamsPerConnection));
    size_t room = connections;
    CURLM* m = multi.get();

    auto finish = [&](Active& a, Result<int> result) {
        curl_multi_remove_handle(m, a.curl.get());
        a.job.done(std::move(result));
        curl_easy_reset(a.curl.get());
        spare.push_back(std::move(a.curl));
    };

    for (;;) {
        std::vector<BatchJob> refused;  // could not be started: completed outside the lock
        {
            std::unique_lock lock(mu);
            changed.wait(lock, [&] { return cancelled || !active.empty() || !queue.empty(); });
            if (cancelled) break;
            while (active.size() < room && !queue.empty()) {
                auto a = std::make_unique<Active>();
                a->job = std::move(queue.front());
                queue.pop_front();
                if (!spare.empty()) {
                    a->curl = std::move(spare.back());
                    spare.pop_back();
                } else {
                    a->curl.reset(curl_easy_init());
                }
                a->t.sink = a->job.sink;
                if (!a->curl ||
                    !configure(a->curl.get(), a->job.request, a->t, a->headers, a->errorBuffer, kBatchBuffer) ||
                    curl_easy_setopt(a->curl.get(), CURLOPT_PIPEWAIT, 1L) != CURLE_OK ||
                    curl_multi_add_handle(m, a->curl.get()) != CURLM_OK) {
                    refused.push_back(std::move(a->job));
                    continue;
                }
                active.push_back(std::move(a));
            }
        }
        for (auto& job : refused) job.done(fail("could not create an HTTP client"));
        if (active.empty()) continue;

        int running = 0;
        curl_multi_perform(m, &running);
        if (room == connections)
            for (const auto& a : active) {
                long version = 0;
                curl_easy_getinfo(a->curl.get(), CURLINFO_HTTP_VERSION, &version);
                if (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3) room = connections * streams;
            }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = std::ranges::find_if(active, [&](const auto& a) { return a->curl.get() == msg->easy_handle; });
            if (it == active.end()) continue;
            std::unique_ptr<Active> a = std::move(*it);
            active.erase(it);
            const CURLcode rc = msg->data.result;
            finish(*a, outcome(a->curl.get(), rc, a->t, a->errorBuffer));
        }
        if (!active.empty()) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    for (auto& a : active) finish(*a, fail("cancelled"));
}

HttpBatch::HttpBatch(const HttpBatchOptions& options) : impl_(std::make_shared<Impl>()) {
    initCurlOnce();
    impl_->options = options;
    impl_->multi.reset(curl_multi_init());
    if (CURLM* m = impl_->multi.get()) {
        curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(std::max(1, options.connections)));
        curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(std::max(1, options.streamsPerConnection)));
    }
}

HttpBatch::~HttpBatch() { cancel(); }

void HttpBatch::add(HttpRequest request, BodySink& sink, Done done) {
    Impl& b = *impl_;
    if (!b.multi) {
        done(fail("could not create an HTTP client"));
        return;
    }
    {
        std::lock_guard lock(b.mu);
        if (!b.cancelled) {
            b.queue.push_back({std::move(request), &sink, std::move(done)});
            if (!b.thread.joinable()) b.thread = std::thread([&b] { b.run(); });
            // The thread may be inside its poll, where it would otherwise see the new request only
            // when one of its transfers next moves.
            curl_multi_wakeup(b.multi.get());
            b.changed.notify_all();
            return;
        }
    }
    done(fail("cancelled"));
}

void HttpBatch::cancel() {
    Impl& b = *impl_;
    std::deque<BatchJob> unsent;
    {
        std::lock_guard lock(b.mu);
        b.cancelled = true;
        unsent.swap(b.queue);
        if (b.multi) curl_multi_wakeup(b.multi.get());
        b.changed.notify_all();
    }
    for (auto& job : unsent) job.done(fail("cancelled"));
    if (b.thread.joinable()) b.thread.join();
}

}  // namespace orvex
