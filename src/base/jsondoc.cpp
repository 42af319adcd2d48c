#include "base/jsondoc.h"

#include <limits>

#include "base/text.h"

namespace orvex::json {

namespace {

std::string cleanParseMessage(std::string what) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; the user needs only the rest.
    if (!what.empty() && what.front() == '[') {
        const auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return "json: " + what;
}

void writeValue(std::string& out, const Value& v, int indent, int depth) {
    auto newline = [&](int d) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case Value::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                out += quote(it.key());
                out += indent > 0 ? ": " : ":";
                writeValue(out, it.value(), indent, depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        case Value::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                writeValue(out, item, indent, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case Value::value_t::string:
            out += quote(v.get_ref<const std::string&>());
            return;
        default:
            out += v.dump();
            return;
    }
}

}  // namespace

Result<Value> parse(std::string_view text) {
    try {
        return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Value::exception& e) {
        return fail(cleanParseMessage(e.what()));
    }
}

Result<void> decodeObject(const Value& v, std::string_view path, std::initializer_list<Field> fields) {
    return decodeObject(v, path, std::span<const Field>(fields.begin(), fields.size()));
}

Result<void> decodeObject(const Value& v, std::string_view path, std::span<const Field> fields, Keys keys) {
    if (v.is_null()) return {};
    if (!v.is_object()) return failf("json: cannot decode {} into {} (object expected)", v.type_name(), path);
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const Field* match = nullptr;
        for (const Field& f : fields)
            if (f.key == key) match = &f;
        if (!match && keys == Keys::foldCase)
            for (const Field& f : fields)
                if (equalsIgnoringAsciiCase(f.key, key)) {
                    match = &f;
                    break;
                }
        if (!match) continue;
        TRY(match->decode(it.value(), fmt::format("{}.{}", path, match->key)));
    }
    return {};
}

Result<std::string> asText(const Value& v, std::string_view path) {
    if (!v.is_string()) return failf("json: cannot decode {} into {} (string expected)", v.type_name(), path);
    return v.get<std::string>();
}

Result<std::int64_t> asInteger(const Value& v, std::string_view path) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        return failf("json: number {} out of range for {} (64-bit integer expected)", u, path);
    }
    if (v.is_number_float())
        return failf("json: cannot decode number {} into {} (integer expected)", v.dump(), path);
    return failf("json: cannot decode {} into {} (integer expected)", v.type_name(), path);
}

Result<bool> asBoolean(const Value& v, std::string_view path) {
    if (!v.is_boolean()) return failf("json: cannot decode {} into {} (true or false expected)", v.type_name(), path);
    return v.get<bool>();
}

Field text(std::string_view key, std::string& out) {
    return {key, [&out](const Value& v, std::string_view path) -> Result<void> {
                if (v.is_null()) return {};
                out = TRY(asText(v, path));
                return {};
            }};
}

Field integer(std::string_view key, std::int64_t& out) {
    return {key, [&out](const Value& v, std::string_view path) -> Result<void> {
                if (v.is_null()) return {};
                out = TRY(asInteger(v, path));
                return {};
            }};
}

Field boolean(std::string_view key, bool& out) {
    return {key, [&out](const Value& v, std::string_view path) -> Result<void> {
                if (v.is_null()) return {};
                out = TRY(asBoolean(v, path));
                return {};
            }};
}

Field textList(std::string_view key, std::optional<std::vector<std::string>>& out) {
    return {key, [&out](const Value& v, std::string_view path) -> Result<void> {
                if (v.is_null()) return {};
                if (!v.is_array())
                    return failf("json: cannot decode {} into {} (array expected)", v.type_name(), path);
                std::vector<std::string> items;
                for (size_t i = 0; i < v.size(); ++i) items.push_back(TRY(asText(v[i], fmt::format("{}[{}]", path, i))));
                out = std::move(items);
                return {};
            }};
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '<': case '>': case '&':
                out += "\\u00" + hexEncode(s.substr(i, 1));
                continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00" + hexEncode(s.substr(i, 1));
            continue;
        }
        const size_t n = utf8SequenceAt(s, i);
        if (n == 0) {
            // A reader rejects the whole file for one ill-formed byte; each becomes U+FFFD.
            out += "\\ufffd";
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out.append(s.substr(i, n));
        i += n - 1;
    }
    out += '"';
    return out;
}

std::string write(const Value& v, int indent) {
    std::string out;
    writeValue(out, v, indent, 0);
    return out;
}

}  // namespace orvex::json
