// The HTTP layer on WinHTTP. The handles run in asynchronous mode so that our own clocks bound
// the exchange, a deadline for the whole and a watchdog for stalls: WinHTTP's own time-outs apply
// per step, never notice a trickle, and under Wine the wait for a response is not bounded by them
// at all.
#include "platform/http.h"

#include "base/ostext_windows.h"
#include "base/scopedhandle_windows.h"
#include "base/utf16.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace orvex {

namespace {

using Clock = std::chrono::steady_clock;
using sys::widen;

std::unexpected<Error> winhttpFailure(DWORD code) {
    // WinHTTP's codes live in winhttp.dll's message table, not the system's.
    std::string text = sys::messageText(code, ::GetModuleHandleW(L"winhttp.dll"));
    if (text.empty()) text = "WinHTTP error " + std::to_string(code);
    return std::unexpected(Error(std::move(text), std::error_code(static_cast<int>(code), std::system_category())));
}

// What WinHTTP's calls take of a URL.
struct UrlParts {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring target;  // path and query, "/" at least
    bool secure = false;
};

// Splits an http or https URL; anything else fails in WinHTTP's words. Pure.
Result<UrlParts> splitUrl(const std::string& text) {
    const std::wstring url = widen(text);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        return winhttpFailure(url.empty() ? ERROR_WINHTTP_INVALID_URL : ::GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return winhttpFailure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    UrlParts out;
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    out.port = parts.nPort;
    out.target.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    out.target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (out.target.empty()) out.target = L"/";
    out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return out;
}

constexpr DWORD kForever = 0x7fffffff;

// The limit on the whole exchange; none for a limit of 0.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : end_(limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max()) {}
    DWORD remainingMs() const {
        if (end_ == Clock::time_point::max()) return kForever;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, kForever));
    }

private:
    Clock::time_point end_;
};

// The stall limit: in every stretch of `window`, at least speed × window bytes must come
// (waiting for the headers included), else the exchange has stalled. Not armed for a window of 0.
class Watchdog {
public:
    Watchdog(std::chrono::seconds window, std::uint32_t speed)
        : window_(window), least_(static_cast<std::uint64_t>(std::max<std::uint32_t>(speed, 1)) *
                                  static_cast<std::uint64_t>(std::max<long long>(window.count(), 0))),
          start_(Clock::now()) {}

    void moved(std::uint64_t bytes) { bytes_ += bytes; }
    // Whether the exchange has stalled; starts the next stretch when one has passed.
    bool stalled() {
        if (window_.count() <= 0) return false;
        const auto now = Clock::now();
        if (now < start_ + window_) return false;
        if (bytes_ < least_) return true;
        start_ = now;
        bytes_ = 0;
        return false;
    }
    DWORD untilCheckMs() const {
        if (window_.count() <= 0) return kForever;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start_ + window_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, kForever));
    }

private:
    std::chrono::seconds window_;
    std::uint64_t least_;
    Clock::time_point start_;
    std::uint64_t bytes_ = 0;
};

// What the status callback shares with the waiting thread, the body buffer included: WinHTTP
// writes a read's bytes into it whenever that read completes, which may be after the request has
// given up on it (Wine ends a stuck read only when bytes come). So it lives on the heap until
// WinHTTP's last call for the request handle, and whichever of the request and that call is the
// later to let go of it frees it.
struct Exchange {
    ScopedCommonHandle step{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};   // auto-reset: one step ended
    ScopedCommonHandle closed{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // the request handle is gone
    DWORD error = 0;  // of the last step; 0: success
    DWORD bytesRead = 0;
    DWORD bytesAvailable = 0;
    std::vector<char> buffer = std::vector<char>(256 * 1024);
    // Set by the first of the two to let go: the request that stopped waiting for the close, or
    // the callback's call for the closing handle. The second one frees the exchange.
    std::atomic<bool> letGo{false};
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
    auto* x = reinterpret_cast<Exchange*>(context);
    if (!x) return;  // the session and connection handles carry no exchange
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        x->error = 0;
        ::SetEvent(x->step.get());
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        x->error = 0;
        x->bytesAvailable = info ? *static_cast<const DWORD*>(info) : 0;
        ::SetEvent(x->step.get());
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x->error = 0;
        x->bytesRead = infoLength;
        ::SetEvent(x->step.get());
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        x->error = result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        if (x->error == 0) x->error = ERROR_WINHTTP_INTERNAL_ERROR;
        ::SetEvent(x->step.get());
        break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // The last call for the request handle.
        if (x->letGo.exchange(true)) delete x;
        else ::SetEvent(x->closed.get());
        break;
    default:
        break;
    }
}

// One GET exchange: its session, connection and request handles and the exchange state. Every
// step waits for its completion until the deadline. The destructor closes the request handle and
// waits until WinHTTP confirms it is gone, so no callback outlives the exchange.
class Request {
public:
    explicit Request(const HttpRequest& r) : deadline_(r.timeout), watchdog_(r.stallTime, r.stallSpeed), request_limits_(r) {}
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Result<void> open(const UrlParts& url, const std::wstring& agent);
    Result<void> send(const std::wstring& extraHeaders);
    // Receives the response to the final request after redirects and returns its status.
    Result<DWORD> receiveStatus();
    // Reads up to `want` bytes of the body (at most the buffer's size); 0 at its end.
    Result<std::span<const char>> read(std::uint64_t want);
    // A response header's value; empty when there is none.
    std::string header(DWORD query);

private:
    // Waits for the asynchronous step under way; its error, or ERROR_WINHTTP_TIMEOUT.
    DWORD waitStep();
    std::unexpected<Error> stepFailure(DWORD code);

    Deadline deadline_;
    Watchdog watchdog_;
    const HttpRequest& request_limits_;
    bool stalled_ = false;
    ScopedInternetHandle session_;
    ScopedInternetHandle connection_;
    ScopedInternetHandle request_;
    std::unique_ptr<Exchange> exchange_;
    bool bound_ = false;  // the request handle carries the exchange, so callbacks may touch it
};

Result<void> Request::open(const UrlParts& url, const std::wstring& agent) {
    session_.reset(::WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) return winhttpFailure(::GetLastError());
    if (::WinHttpSetStatusCallback(session_.get(), onStatus,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return winhttpFailure(::GetLastError());
    connection_.reset(::WinHttpConnect(session_.get(), url.host.c_str(), url.port, 0));
    if (!connection_) return winhttpFailure(::GetLastError());

    exchange_ = std::make_unique<Exchange>();
    if (!exchange_->step || !exchange_->closed) return fail("could not create an HTTP client");
    request_.reset(::WinHttpOpenRequest(connection_.get(), L"GET", url.target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return winhttpFailure(::GetLastError());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange_.get());
    if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)))
        return winhttpFailure(::GetLastError());
    bound_ = true;

    DWORD feature = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
    DWORD redirects = 10;
    ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects));
    // WinHTTP's default, said out loud: a redirect never leaves TLS.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    // The per-step limits as a second guard; the deadline and the watchdog are what bound the
    // exchange.
    const auto cap = [](long long ms) { return static_cast<int>(std::clamp<long long>(ms, 1, kForever)); };
    const int step = cap(std::min<long long>(deadline_.remainingMs(),
                                             request_limits_.stallTime.count() > 0
                                                 ? std::chrono::milliseconds(request_limits_.stallTime).count() * 2
                                                 : kForever));
    const int connect = cap(std::min<long long>(step, request_limits_.connectTimeout.count()));
    ::WinHttpSetTimeouts(request_.get(), connect, connect, step, step);
    return {};
}

Request::~Request() {
    // Unbound, no callback knows the exchange: the members close the handles, and that is all.
    if (!request_ || !bound_) return;
    request_.reset();
    Exchange* x = exchange_.get();
    // Wine confirms the close of a request stuck in a receive only when the receive ends; after
    // a second's grace the exchange is left to the callback's last call.
    if (::WaitForSingleObject(x->closed.get(), std::clamp<DWORD>(deadline_.remainingMs(), 1000, 1000)) == WAIT_OBJECT_0)
        return;
    if (x->letGo.exchange(true)) {
        // That last call came meanwhile and is about to signal; after it, the exchange is ours.
        ::WaitForSingleObject(x->closed.get(), INFINITE);
        return;
    }
    (void)exchange_.release();
}

DWORD Request::waitStep() {
    for (;;) {
        if (watchdog_.stalled()) {
            stalled_ = true;
            return ERROR_WINHTTP_TIMEOUT;
        }
        const DWORD left = deadline_.remainingMs();
        if (left == 0) return ERROR_WINHTTP_TIMEOUT;
        const DWORD wait = std::min(left, watchdog_.untilCheckMs());
        const DWORD waited = ::WaitForSingleObject(exchange_->step.get(), wait);
        if (waited == WAIT_OBJECT_0) return exchange_->error;
        if (waited != WAIT_TIMEOUT) return ERROR_WINHTTP_TIMEOUT;
    }
}

std::unexpected<Error> Request::stepFailure(DWORD code) {
    if (stalled_) {
        const std::string text = fmt::format("Transfer stalled: less than {} bytes/s for {} s", request_limits_.stallSpeed,
                                             request_limits_.stallTime.count());
        return std::unexpected(Error(text, std::error_code(static_cast<int>(ERROR_WINHTTP_TIMEOUT), std::system_category())));
    }
    return winhttpFailure(code);
}

std::string Request::header(DWORD query) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request_.get(), query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request_.get(), query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                               WINHTTP_NO_HEADER_INDEX))
        return {};
    value.resize(size / sizeof(wchar_t));
    std::string out;
    for (wchar_t c : value) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');  // header values we read are ASCII
    return out;
}

Result<void> Request::send(const std::wstring& extraHeaders) {
    if (!::WinHttpSendRequest(request_.get(), extraHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extraHeaders.c_str(),
                              extraHeaders.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
                              reinterpret_cast<DWORD_PTR>(exchange_.get())))
        return winhttpFailure(::GetLastError());
    if (DWORD e = waitStep()) return stepFailure(e);
    return {};
}

Result<DWORD> Request::receiveStatus() {
    if (!::WinHttpReceiveResponse(request_.get(), nullptr)) return winhttpFailure(::GetLastError());
    if (DWORD e = waitStep()) return stepFailure(e);
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return winhttpFailure(::GetLastError());
    return status;
}

Result<std::span<const char>> Request::read(std::uint64_t want) {
    std::vector<char>& buffer = exchange_->buffer;
    // Asks what has come first, and reads no more: a read for more than that waits under Wine
    // until it all has come, which a trickle never lets happen within the stall limit.
    if (!::WinHttpQueryDataAvailable(request_.get(), nullptr)) return winhttpFailure(::GetLastError());
    if (DWORD e = waitStep()) return stepFailure(e);
    if (exchange_->bytesAvailable == 0) return std::span<const char>();  // the end of the body
    const DWORD ask = static_cast<DWORD>(std::min<std::uint64_t>({buffer.size(), want, exchange_->bytesAvailable}));
    if (!::WinHttpReadData(request_.get(), buffer.data(), ask, nullptr)) return winhttpFailure(::GetLastError());
    if (DWORD e = waitStep()) return stepFailure(e);
    watchdog_.moved(exchange_->bytesRead);
    return std::span<const char>(buffer.data(), exchange_->bytesRead);
}

// A Retry-After value, seconds or an HTTP date, as a delay from now; nullopt when it is neither.
std::optional<std::chrono::seconds> retryAfterDelay(const std::string& value) {
    if (value.empty()) return std::nullopt;
    if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
        return value.size() > 9 ? std::chrono::seconds(999999999) : std::chrono::seconds(std::stoll(value));
    SYSTEMTIME when{};
    if (!::WinHttpTimeToSystemTime(widen(value).c_str(), &when)) return std::nullopt;
    FILETIME whenFt{}, nowFt{};
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    if (!::SystemTimeToFileTime(&when, &whenFt) || !::SystemTimeToFileTime(&now, &nowFt)) return std::nullopt;
    auto ticks = [](FILETIME f) { return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    const long long delta = (ticks(whenFt) - ticks(nowFt)) / 10000000;  // 100 ns steps
    return std::chrono::seconds(std::max<long long>(delta, 0));
}

}  // namespace

bool isTransient(const Error& error) {
    if (error.code().category() != std::system_category()) return false;
    switch (static_cast<DWORD>(error.code().value())) {
    case ERROR_WINHTTP_TIMEOUT:  // the connect, stall or total limit
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_RESEND_REQUEST:
        return true;
    default:
        return false;
    }
}

Result<int> httpGet(const HttpRequest& request, BodySink& sink) {
    Request exchange(request);
    const UrlParts url = TRY(splitUrl(request.url));
    std::wstring agent;
    std::wstring extraHeaders;
    for (const auto& [name, value] : request.headers) {
        if (_stricmp(name.c_str(), "User-Agent") == 0) agent = widen(value);
        else extraHeaders += widen(name) + L": " + widen(value) + L"\r\n";
    }
    if (request.resumeFrom > 0) extraHeaders += L"Range: bytes=" + std::to_wstring(request.resumeFrom) + L"-\r\n";

    TRY(exchange.open(url, agent));
    TRY(exchange.send(extraHeaders));
    const DWORD status = TRY(exchange.receiveStatus());
    const bool continues = status == 206 && request.resumeFrom > 0 &&
                           contentRangeStart(exchange.header(WINHTTP_QUERY_CONTENT_RANGE)) == request.resumeFrom;
    if (status != 200 && !continues) {
        if (auto after = retryAfterDelay(exchange.header(WINHTTP_QUERY_RETRY_AFTER))) sink.retryAfter(*after);
        return static_cast<int>(status);
    }

    std::uint64_t maxBody = request.maxBody;
    if (continues) {
        // The cap counts the whole resource, of which the first resumeFrom bytes are there.
        maxBody = maxBody > request.resumeFrom ? maxBody - request.resumeFrom : 0;
        TRY(sink.openAt(request.resumeFrom));
    } else {
        TRY(sink.open());
    }
    // WinHTTP ends a body whose connection closed early as if it were whole; its length tells.
    const std::string lengthText = exchange.header(WINHTTP_QUERY_CONTENT_LENGTH);
    std::optional<std::uint64_t> length;
    if (!lengthText.empty() && std::ranges::all_of(lengthText, [](char c) { return c >= '0' && c <= '9'; }) &&
        lengthText.size() < 20)
        length = std::stoull(lengthText);
    std::uint64_t received = 0;
    while (received < maxBody) {
        const std::span<const char> piece = TRY(exchange.read(maxBody - received));
        if (piece.empty()) break;  // end of the body
        TRY(sink.write(piece));
        received += piece.size();
    }
    if (length && received < *length && received < maxBody)
        return std::unexpected(Error(fmt::format("The connection closed after {} of {} bytes", received, *length),
                                     std::error_code(static_cast<int>(ERROR_WINHTTP_CONNECTION_ERROR), std::system_category())));
    return static_cast<int>(status);
}

}  // namespace orvex
