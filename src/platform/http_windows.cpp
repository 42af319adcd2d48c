// The HTTP layer on WinHTTP. The handles run in asynchronous mode so that one deadline bounds
// the whole exchange: WinHTTP's own time-outs apply per step, and under Wine the wait for a
// response is not bounded by them at all.
#include "platform/http.h"

#include "base/utf16.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace orvex {

namespace {

using Clock = std::chrono::steady_clock;
using sys::narrow;
using sys::widen;

// WinHTTP's own text for one of its error codes (they live in winhttp.dll, not the system table).
std::string winhttpErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                     nullptr);
    std::string text = n ? narrow(std::wstring_view(buf, n)) : "";
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "WinHTTP error " + std::to_string(code);
    return text;
}

std::unexpected<Error> winhttpFailure(DWORD code) {
    return std::unexpected(Error(winhttpErrorText(code), std::error_code(static_cast<int>(code), std::system_category())));
}

struct InternetHandle {
    HINTERNET h = nullptr;
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET handle) : h(handle) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (h) ::WinHttpCloseHandle(h);
    }
    HINTERNET release() {
        HINTERNET out = h;
        h = nullptr;
        return out;
    }
};

// What the status callback hands to the waiting thread. Events are auto-reset.
struct Exchange {
    HANDLE step = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);     // one asynchronous step ended
    HANDLE closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);    // the request handle is gone
    DWORD error = 0;                                                  // of the last step; 0: success
    DWORD bytesRead = 0;

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (step) ::CloseHandle(step);
        if (closed) ::CloseHandle(closed);
    }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
    auto* x = reinterpret_cast<Exchange*>(context);
    if (!x) return;  // the session and connection handles carry no exchange
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        x->error = 0;
        ::SetEvent(x->step);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x->error = 0;
        x->bytesRead = infoLength;
        ::SetEvent(x->step);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        x->error = result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        if (x->error == 0) x->error = ERROR_WINHTTP_INTERNAL_ERROR;
        ::SetEvent(x->step);
        break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        ::SetEvent(x->closed);
        break;
    default:
        break;
    }
}

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : end_(Clock::now() + limit) {}
    DWORD remainingMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
    }

private:
    Clock::time_point end_;
};

}  // namespace

Result<int> httpGet(const HttpRequest& request, BodySink& sink) {
    const Deadline deadline(request.timeout);

    std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        return winhttpFailure(url.empty() ? ERROR_WINHTTP_INVALID_URL : ::GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return winhttpFailure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    std::wstring agent;
    std::wstring extraHeaders;
    for (const auto& [name, value] : request.headers) {
        if (_stricmp(name.c_str(), "User-Agent") == 0) agent = widen(value);
        else extraHeaders += widen(name) + L": " + widen(value) + L"\r\n";
    }

    InternetHandle session(::WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session.h) return winhttpFailure(::GetLastError());
    if (::WinHttpSetStatusCallback(session.h, onStatus,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return winhttpFailure(::GetLastError());
    InternetHandle connection(::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connection.h) return winhttpFailure(::GetLastError());

    // Heap-held: should WinHTTP never confirm the close, it is left behind rather than freed
    // under a callback that may still come.
    auto exchange = std::make_unique<Exchange>();
    Exchange& x = *exchange;
    if (!x.step || !x.closed) return fail("could not create an HTTP client");
    InternetHandle req(::WinHttpOpenRequest(connection.h, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!req.h) return winhttpFailure(::GetLastError());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&x);
    if (!::WinHttpSetOption(req.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)))
        return winhttpFailure(::GetLastError());

    // From here the callback may touch `x`: every way out closes the request handle and waits
    // until WinHTTP says it is gone before `x` goes.
    auto finish = [&](auto result) {
        if (HINTERNET h = req.release()) {
            ::WinHttpCloseHandle(h);
            // Wine confirms the close of a request stuck in a receive only when the receive
            // ends; past the deadline the exchange is left to the callback instead.
            if (::WaitForSingleObject(x.closed, std::max<DWORD>(deadline.remainingMs(), 1000)) != WAIT_OBJECT_0)
                exchange.release();
        }
        return result;
    };
    auto waitStep = [&]() -> DWORD {
        const DWORD left = deadline.remainingMs();
        if (left == 0 || ::WaitForSingleObject(x.step, left) != WAIT_OBJECT_0) return ERROR_WINHTTP_TIMEOUT;
        return x.error;
    };

    DWORD feature = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
    DWORD redirects = 10;
    ::WinHttpSetOption(req.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects));
    // The per-step limits as a second guard; the deadline is what bounds the exchange.
    const int step = static_cast<int>(std::max<DWORD>(deadline.remainingMs(), 1));
    ::WinHttpSetTimeouts(req.h, step, step, step, step);

    if (!::WinHttpSendRequest(req.h, extraHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extraHeaders.c_str(),
                              extraHeaders.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
                              reinterpret_cast<DWORD_PTR>(&x)))
        return finish(winhttpFailure(::GetLastError()));
    if (DWORD e = waitStep()) return finish(winhttpFailure(e));

    if (!::WinHttpReceiveResponse(req.h, nullptr)) return finish(winhttpFailure(::GetLastError()));
    if (DWORD e = waitStep()) return finish(winhttpFailure(e));

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &size, WINHTTP_NO_HEADER_INDEX))
        return finish(winhttpFailure(::GetLastError()));
    if (status != 200) return finish(Result<int>(static_cast<int>(status)));

    if (auto opened = sink.open(); !opened) return finish(Result<int>(std::unexpected(std::move(opened).error())));
    std::vector<char> buffer(256 * 1024);
    std::uint64_t received = 0;
    while (received < request.maxBody) {
        const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), request.maxBody - received));
        if (!::WinHttpReadData(req.h, buffer.data(), want, nullptr)) return finish(winhttpFailure(::GetLastError()));
        if (DWORD e = waitStep()) return finish(winhttpFailure(e));
        if (x.bytesRead == 0) break;  // end of the body
        if (auto written = sink.write(std::span<const char>(buffer.data(), x.bytesRead)); !written)
            return finish(Result<int>(std::unexpected(std::move(written).error())));
        received += x.bytesRead;
    }
    return finish(Result<int>(200));
}

}  // namespace orvex
