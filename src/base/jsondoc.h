// One JSON decoder for everything the launcher reads (settings file, remote documents,
// staged-files record), with one set of rules: a key matches its field exactly or, failing
// that, without regard to letter case; unknown keys are ignored; null or a missing key leaves
// the field as it is; a value of the wrong JSON type, an integer given a fraction, an exponent
// or a number beyond the 64-bit range, a syntax error anywhere, or anything but white space
// after the value fails the whole decode.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orvex::json {

using Value = nlohmann::ordered_json;

// Parses one JSON value; only white space may follow it.
Result<Value> parse(std::string_view text);

// Binds a JSON key to a destination. Build with the helpers below.
struct Field {
    std::string_view key;
    std::function<Result<void>(const Value&, std::string_view path)> decode;
};

// Decodes an object (or null, which changes nothing) into the bound fields. `path` names the
// value in error messages ("manifest.files[2]").
Result<void> decodeObject(const Value& v, std::string_view path, std::initializer_list<Field> fields);

Field text(std::string_view key, std::string& out);
Field integer(std::string_view key, std::int64_t& out);
Field boolean(std::string_view key, bool& out);
// An array of texts; null leaves it unset (std::nullopt), [] gives an empty list.
Field textList(std::string_view key, std::optional<std::vector<std::string>>& out);

Result<std::string> asText(const Value& v, std::string_view path);
Result<std::int64_t> asInteger(const Value& v, std::string_view path);
Result<bool> asBoolean(const Value& v, std::string_view path);

// An object field decoded by `decodeOne` into a fresh T; null leaves it unset.
template <class T, class F>
Field object(std::string_view key, std::optional<T>& out, F decodeOne) {
    return {key, [&out, decodeOne](const Value& v, std::string_view path) -> Result<void> {
                if (v.is_null()) return {};
                T item{};
                TRY(decodeOne(v, path, item));
                out = std::move(item);
                return {};
            }};
}

namespace detail {

template <class T, class F>
Result<std::vector<T>> decodeObjects(const Value& v, std::string_view path, const F& decodeOne) {
    if (!v.is_array()) return failf("json: cannot decode {} into {} (array expected)", v.type_name(), path);
    std::vector<T> items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        T item{};
        TRY(decodeOne(v[i], fmt::format("{}[{}]", path, i), item));
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace detail

// An array of objects, each decoded by `decodeOne`; null leaves the list as it is.
template <class T, class F>
Field objectList(std::string_view key, std::vector<T>& out, F decodeOne) {
    return {key, [&out, decodeOne](const Value& v, std::string_view path) -> Result<void> {
                if (v.is_null()) return {};
                out = TRY(detail::decodeObjects<T>(v, path, decodeOne));
                return {};
            }};
}

// The same into an optional list, which tells a missing or null array (unset) from [] (empty).
template <class T, class F>
Field objectList(std::string_view key, std::optional<std::vector<T>>& out, F decodeOne) {
    return {key, [&out, decodeOne](const Value& v, std::string_view path) -> Result<void> {
                if (v.is_null()) return {};
                out = TRY(detail::decodeObjects<T>(v, path, decodeOne));
                return {};
            }};
}

// JSON text of a string with the escapes of Go's encoder: besides what JSON requires,
// "<", ">" and "&" become \u003c, \u003e and \u0026, and U+2028/U+2029 are escaped. Bytes
// that are not part of well-formed UTF-8 are each written as \ufffd, so the text always parses.
std::string quote(std::string_view s);

// Serialises `v` indented by `indent` spaces per level (0: compact), keys in stored order,
// strings through quote(). Empty objects and arrays are written as "{}" and "[]".
std::string write(const Value& v, int indent);

}  // namespace orvex::json
