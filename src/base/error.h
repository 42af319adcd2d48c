// Errors are values: every fallible operation returns Result<T>. An Error carries the text
// the user sees and, when it wraps another error, keeps that inner error reachable so callers
// can still ask what went wrong underneath ("could not reach Orvex CDN: HTTP 404 for …").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace orvex {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::error_code code = {})
        : message_(std::move(message)), code_(code) {}

    // "context: inner", with `inner` kept reachable through inner().
    static Error wrap(std::string_view context, Error inner);

    // "op path: system message", for file-system calls; the code stays testable.
    static Error file(std::string_view op, const std::filesystem::path& path, std::error_code code);
    static Error system(std::string_view op, std::error_code code);

    const std::string& message() const { return message_; }
    std::error_code code() const { return code_; }
    const Error* inner() const { return inner_.get(); }

    // True when this error, or any error it wraps, says that a file or folder does not exist.
    bool isNotFound() const;

private:
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const Error> inner_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> wrapf(std::string_view context, Error inner) {
    return std::unexpected(Error::wrap(context, std::move(inner)));
}


namespace detail {
template <class T>
T take(std::expected<T, Error>&& r) { return std::move(*r); }
inline void take(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace orvex

// Evaluates a Result; on error returns it from the enclosing function, else yields the value.
#define TRY(expr)                                                              \
    ({                                                                         \
        auto orvex_try_result_ = (expr);                                       \
        if (!orvex_try_result_)                                                \
            return std::unexpected(std::move(orvex_try_result_).error());     \
        ::orvex::detail::take(std::move(orvex_try_result_));                   \
    })

template <>
struct fmt::formatter<orvex::Error> : fmt::formatter<std::string_view> {
    auto format(const orvex::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
