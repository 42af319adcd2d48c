#include "base/error.h"

#include "base/ostext.h"

namespace orvex {

Error Error::wrap(std::string_view context, Error inner) {
    Error e(fmt::format("{}: {}", context, inner.message()), inner.code());
    e.inner_ = std::make_shared<const Error>(std::move(inner));
    return e;
}

Error Error::file(std::string_view op, const std::filesystem::path& path, std::error_code code) {
    return Error(fmt::format("{} {}: {}", op, sys::toUtf8(path), sys::errorText(code)), code);
}

Error Error::system(std::string_view op, std::error_code code) {
    return Error(fmt::format("{}: {}", op, sys::errorText(code)), code);
}

bool Error::isNotFound() const {
    for (const Error* e = this; e; e = e->inner())
        if (sys::isNotFound(e->code_)) return true;
    return false;
}

}  // namespace orvex
