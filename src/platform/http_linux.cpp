// The HTTP layer on libcurl (OpenSSL backend).
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>

#include "buildinfo.h"

namespace orvex {

namespace {

// The whole-process setup curl asks for before any other thread uses it.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// The build's extra authority, parsed once. Empty in release builds.
const std::vector<std::unique_ptr<X509, X509Free>>& extraAuthorities() {
    static const auto certs = [] {
        std::vector<std::unique_ptr<X509, X509Free>> out;
        if (buildinfo::extraCA.empty()) return out;
        BIO* bio = BIO_new_mem_buf(buildinfo::extraCA.data(), static_cast<int>(buildinfo::extraCA.size()));
        if (!bio) return out;
        while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
        BIO_free(bio);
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

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    CURL* curl = nullptr;
    BodySink* sink = nullptr;
    std::uint64_t maxBody = 0;
    std::uint64_t received = 0;
    bool opened = false;
    long refusedStatus = 0;        // final status other than 200: the body is not read
    bool capped = false;           // stopped on purpose after maxBody bytes
    std::optional<Error> sinkError;
};

size_t onBody(char* data, size_t, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.opened) {
        // Followed redirects never reach this callback, so the status here is the final one.
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            t.refusedStatus = status;
            return CURL_WRITEFUNC_ERROR;
        }
        t.opened = true;
        if (auto r = t.sink->open(); !r) {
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

}  // namespace

Result<int> httpGet(const HttpRequest& request, BodySink& sink) {
    initCurlOnce();
    // One handle per thread, reset between requests: the reset keeps its connection and TLS
    // session caches, so consecutive downloads from one host skip the connect, the handshake
    // and the loading of the trust store.
    thread_local std::unique_ptr<CURL, CurlFree> curl;
    if (curl) curl_easy_reset(curl.get());
    else curl.reset(curl_easy_init());
    if (!curl) return fail("could not create an HTTP client");
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return fail("could not build the HTTP request");
        headers.release();
        headers.reset(next);
    }

    Transfer t;
    t.curl = c;
    t.sink = &sink;
    t.maxBody = request.maxBody;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals and threads do not mix
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (!buildinfo::extraCA.empty()) curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addExtraAuthorities);

    const CURLcode rc = curl_easy_perform(c);
    if (t.sinkError) return std::unexpected(std::move(*t.sinkError));
    if (t.refusedStatus) return static_cast<int>(t.refusedStatus);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
        if (errorBuffer[0]) return fail(errorBuffer);
        return fail(curl_easy_strerror(rc));
    }

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200 && !t.opened) TRY(sink.open());  // an empty body still opens the sink
    return static_cast<int>(status);
}

}  // namespace orvex
