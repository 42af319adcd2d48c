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
#include <memory>
#include <optional>
#include <span>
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
// How keys are matched: exactly or, failing that, without regard to letter case (the rule
// above), or exactly only (a signed payload, whose keys are not a person's to spell).
enum class Keys { foldCase, exact };
Result<void> decodeObject(const Value& v, std::string_view path, std::span<const Field> fields,
                          Keys keys = Keys::foldCase);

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

// ---- field tables ----------------------------------------------------------------------------
// A struct's JSON form is one table of members, in document order, which drives both the
// decoder (by the rules above) and the encoder (keys in table order), so a key is spelled once:
//
//     const json::Table<LauncherExe> exeTable{json::text("url", &LauncherExe::URL), ...};
//     TRY(json::decode(v, "manifest.exe", exeTable, exe));
//     json::Value o = json::encode(exe, exeTable);

template <class T>
struct Member {
    // The key bound to one object's field for decoding, and a step run once the whole object is
    // decoded (for a member that depends on the others, or on keys in any order).
    struct Bound {
        Field field;
        std::function<Result<void>()> finish;
    };
    std::string_view key;
    std::function<Bound(T&)> bind;
    // Adds the key to `out`, or leaves it out (a member whose empty value is not written).
    std::function<void(const T&, Value& out)> put;
};

template <class T>
using Table = std::vector<Member<T>>;

// Whether a member's empty value ("", 0, false) is written or the key left out.
enum class Empty { write, omit };

template <class T>
Result<void> decode(const Value& v, std::string_view path, const Table<T>& table, T& out, Keys keys = Keys::foldCase) {
    std::vector<Field> fields;
    std::vector<std::function<Result<void>()>> finishes;
    fields.reserve(table.size());
    for (const Member<T>& m : table) {
        typename Member<T>::Bound b = m.bind(out);
        fields.push_back(std::move(b.field));
        if (b.finish) finishes.push_back(std::move(b.finish));
    }
    TRY(decodeObject(v, path, std::span<const Field>(fields), keys));
    for (const auto& finish : finishes) TRY(finish());
    return {};
}

// A member the document must hold, and not as null.
template <class T>
Member<T> required(Member<T> m) {
    auto bind = std::move(m.bind);
    m.bind = [bind, key = m.key](T& obj) -> typename Member<T>::Bound {
        typename Member<T>::Bound b = bind(obj);
        auto seen = std::make_shared<bool>(false);
        auto decodeOne = std::move(b.field.decode);
        b.field.decode = [decodeOne, seen](const Value& v, std::string_view path) -> Result<void> {
            if (v.is_null()) return failf("json: {} is null (a value expected)", path);
            *seen = true;
            return decodeOne(v, path);
        };
        b.finish = [finish = std::move(b.finish), seen, key]() -> Result<void> {
            if (!*seen) return failf("json: no {} (a required key)", key);
            return finish ? finish() : Result<void>{};
        };
        return b;
    };
    return m;
}

template <class T>
Value encode(const T& in, const Table<T>& table) {
    Value o = Value::object();
    for (const Member<T>& m : table) m.put(in, o);
    return o;
}

namespace detail {

// A member read by one of the reference binders above and written as the plain JSON value, or
// left out when it holds its type's empty value and `empty` says so.
template <class T, class V, class Binder>
Member<T> plain(std::string_view key, V T::*field, Empty empty, Binder binder) {
    return {key,
            [key, field, binder](T& obj) -> typename Member<T>::Bound { return {binder(key, obj.*field), {}}; },
            [key, field, empty](const T& obj, Value& out) {
                if (empty == Empty::omit && obj.*field == V{}) return;
                out[std::string(key)] = obj.*field;
            }};
}

}  // namespace detail

template <class T>
Member<T> text(std::string_view key, std::string T::*field, Empty empty = Empty::write) {
    return detail::plain(key, field, empty, [](std::string_view k, std::string& f) { return text(k, f); });
}

template <class T>
Member<T> integer(std::string_view key, std::int64_t T::*field, Empty empty = Empty::write) {
    return detail::plain(key, field, empty, [](std::string_view k, std::int64_t& f) { return integer(k, f); });
}

template <class T>
Member<T> boolean(std::string_view key, bool T::*field, Empty empty = Empty::write) {
    return detail::plain(key, field, empty, [](std::string_view k, bool& f) { return boolean(k, f); });
}

// A list of texts that is null when unset.
template <class T>
Member<T> textList(std::string_view key, std::optional<std::vector<std::string>> T::*field) {
    return {key,
            [key, field](T& obj) -> typename Member<T>::Bound { return {textList(key, obj.*field), {}}; },
            [key, field](const T& obj, Value& out) {
                out[std::string(key)] = obj.*field ? Value(*(obj.*field)) : Value(nullptr);
            }};
}

// A list of texts that is always written, [] when empty; null or a missing key leaves it as it is.
template <class T>
Member<T> textList(std::string_view key, std::vector<std::string> T::*field) {
    return {key,
            [key, field](T& obj) -> typename Member<T>::Bound {
                return {{key, [key, &obj, field](const Value& v, std::string_view path) -> Result<void> {
                             std::optional<std::vector<std::string>> list;
                             TRY(textList(key, list).decode(v, path));
                             if (list) obj.*field = std::move(*list);
                             return {};
                         }},
                        {}};
            },
            [key, field](const T& obj, Value& out) {
                Value list = Value::array();
                for (const std::string& s : obj.*field) list.push_back(s);
                out[std::string(key)] = std::move(list);
            }};
}

namespace detail {

// Whether a member holds nothing worth writing: an empty list, an unset optional, an object
// that says it is empty or equals a fresh one.
template <class V>
bool isEmpty(const V& v) {
    if constexpr (requires { v.empty(); }) return v.empty();
    else if constexpr (requires { v.has_value(); }) return !v.has_value();
    else return v == V{};
}

}  // namespace detail

// An object decoded into a fresh U (null leaves the field as it is); written always, or with
// Empty::omit only when it holds something.
template <class T, class U>
Member<T> object(std::string_view key, U T::*field, const Table<U>& table, Empty empty = Empty::write) {
    const Table<U>* t = &table;
    return {key,
            [key, field, t](T& obj) -> typename Member<T>::Bound {
                return {{key, [&obj, field, t](const Value& v, std::string_view path) -> Result<void> {
                             if (v.is_null()) return {};
                             U item{};
                             TRY(decode(v, path, *t, item));
                             obj.*field = std::move(item);
                             return {};
                         }},
                        {}};
            },
            [key, field, t, empty](const T& obj, Value& out) {
                if (empty == Empty::omit && detail::isEmpty(obj.*field)) return;
                out[std::string(key)] = encode(obj.*field, *t);
            }};
}

// An object that is null when unset.
template <class T, class U>
Member<T> object(std::string_view key, std::optional<U> T::*field, const Table<U>& table) {
    const Table<U>* t = &table;
    return {key,
            [key, field, t](T& obj) -> typename Member<T>::Bound {
                return {object<U>(key, obj.*field,
                                  [t](const Value& v, std::string_view path, U& item) { return decode(v, path, *t, item); }),
                        {}};
            },
            [key, field, t](const T& obj, Value& out) {
                out[std::string(key)] = obj.*field ? encode(*(obj.*field), *t) : Value(nullptr);
            }};
}

namespace detail {

template <class U>
Value encodeList(const std::vector<U>& items, const Table<U>& table) {
    Value list = Value::array();
    for (const U& item : items) list.push_back(encode(item, table));
    return list;
}

template <class U>
Value encodeList(const std::optional<std::vector<U>>& items, const Table<U>& table) {
    return items ? encodeList(*items, table) : Value(nullptr);
}

}  // namespace detail

// A list of objects: a std::vector is written ([] when empty), a std::optional one is null when
// unset, and with Empty::omit neither is written when it holds none; null leaves either as it is.
template <class T, class List, class U>
Member<T> objectList(std::string_view key, List T::*field, const Table<U>& table, Empty empty = Empty::write) {
    const Table<U>* t = &table;
    return {key,
            [key, field, t](T& obj) -> typename Member<T>::Bound {
                return {objectList<U>(key, obj.*field,
                                      [t](const Value& v, std::string_view path, U& item) { return decode(v, path, *t, item); }),
                        {}};
            },
            [key, field, t, empty](const T& obj, Value& out) {
                if (empty == Empty::omit && detail::isEmpty(obj.*field)) return;
                out[std::string(key)] = detail::encodeList(obj.*field, *t);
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
