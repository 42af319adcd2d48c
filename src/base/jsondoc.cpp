#include "base/jsondoc.h"

#include <cctype>
#include <limits>

namespace orvex::json {

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string cleanParseMessage(std::string what) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; the user needs only the rest.
    if (!what.empty() && what.front() == '[') {
        const auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return "json: " + what;
}

const char* hex = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none does there
// (a stray continuation byte, a cut, overlong or surrogate sequence, or one beyond U+10FFFF).
size_t utf8SequenceAt(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, low = 0xA0;
    else if (c == 0xED) n = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, low = 0x90;
    else if (c == 0xF4) n = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    if (s.size() - i < n || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return n;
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
    if (v.is_null()) return {};
    if (!v.is_object()) return failf("json: cannot decode {} into {} (object expected)", v.type_name(), path);
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const Field* match = nullptr;
        for (const Field& f : fields)
            if (f.key == key) match = &f;
        if (!match)
            for (const Field& f : fields)
                if (equalFoldAscii(f.key, key)) {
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
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
                continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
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

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8SequenceAt(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string write(const Value& v, int indent) {
    std::string out;
    writeValue(out, v, indent, 0);
    return out;
}

}  // namespace orvex::json
