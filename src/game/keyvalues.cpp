#include "game/keyvalues.h"

#include <utility>

#include "base/text.h"

namespace orvex {

namespace {

// The line of the first byte that does not belong to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the whole text is well formed. Paths from the
// file become filesystem paths, and on Windows that conversion rejects malformed UTF-8.
int firstMalformedUtf8Line(std::string_view s) {
    int line = 1;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceAt(s, i);
        if (n == 0) return line;
        if (s[i] == '\n') ++line;
        i += n;
    }
    return 0;
}

}  // namespace

std::string shownInMessage(std::string_view s, std::size_t most) {
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < most; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        out += c < 0x20 || c == 0x7F ? '?' : s[i];
    }
    if (s.size() > most) {
        // Cut on a character boundary.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
        out += "…";
    }
    return out;
}

namespace {

class Reader {
public:
    Reader(std::string_view text, const KeyValuesLimits& limits) : s_(text), limits_(limits) {}

    Result<std::vector<KeyValue>> readAll() {
        // A byte order mark is no part of the format, but editors add one.
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        std::vector<KeyValue> top;
        TRY(readBlock(top, 0, 0));
        return top;
    }

private:
    enum class Kind { End, Open, Close, Text };
    struct Token {
        Kind kind = Kind::End;
        std::string text;
        int line = 0;
    };

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

    void skipSpaceAndComments() {
        for (;;) {
            while (pos_ < s_.size() && isSpace(s_[pos_])) {
                if (s_[pos_] == '\n') ++line_;
                ++pos_;
            }
            if (s_.substr(pos_).starts_with("//")) {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
                continue;
            }
            return;
        }
    }

    Result<Token> next() {
        skipSpaceAndComments();
        Token t;
        t.line = line_;
        if (pos_ == s_.size()) return t;
        switch (s_[pos_]) {
        case '{':
            ++pos_;
            t.kind = Kind::Open;
            return t;
        case '}':
            ++pos_;
            t.kind = Kind::Close;
            return t;
        case '"':
            t.kind = Kind::Text;
            t.text = TRY(readQuoted());
            return t;
        default: {
            // Steam quotes every key and value it writes; an unquoted word ("#include", a
            // [$WIN32] condition, a stray character) means the file is not one of Steam's.
            std::size_t end = pos_;
            while (end < s_.size() && !isSpace(s_[end]) && s_[end] != '"' && s_[end] != '{' && s_[end] != '}') ++end;
            return failf("line {}: unquoted text \"{}\" where a quoted text, \"{{\" or \"}}\" was expected", line_,
                         shownInMessage(s_.substr(pos_, end - pos_)));
        }
        }
    }

    Result<std::string> readQuoted() {
        const int opened = line_;
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ == s_.size()) return failf("line {}: the text ends inside a quoted text begun here", opened);
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c == '\n' || c == '\r')
                return failf("line {}: a quoted text is not closed before the end of the line", opened);
            if (c == '\\') {
                if (pos_ == s_.size()) return failf("line {}: the text ends inside a quoted text begun here", opened);
                const char e = s_[pos_++];
                switch (e) {
                case '\\': out += '\\'; break;
                case '"': out += '"'; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                default:
                    if (e > 0x20 && e < 0x7F) return failf("line {}: unknown escape \"\\{}\" in a quoted text", line_, e);
                    return failf("line {}: a backslash in a quoted text is not followed by \\, \", n or t", line_);
                }
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                return failf("line {}: a control character in a quoted text", line_);
            out += c;
        }
    }

    // The entries up to the "}" that closes a block opened on line `openedAt` (or, at depth 0, up
    // to the end of the text).
    Result<void> readBlock(std::vector<KeyValue>& into, int depth, int openedAt) {
        for (;;) {
            Token t = TRY(next());
            switch (t.kind) {
            case Kind::End:
                if (depth == 0) return {};
                return failf("line {}: the text ends inside the block opened on line {}", t.line, openedAt);
            case Kind::Close:
                if (depth == 0) return failf("line {}: \"}}\" without a matching \"{{\"", t.line);
                return {};
            case Kind::Open:
                return failf("line {}: \"{{\" where a key was expected", t.line);
            case Kind::Text:
                break;
            }
            if (++entries_ > limits_.maxEntries) return failf("line {}: more than {} keys", t.line, limits_.maxEntries);
            KeyValue kv;
            kv.key = std::move(t.text);
            kv.line = t.line;
            Token v = TRY(next());
            switch (v.kind) {
            case Kind::Text:
                kv.text = std::move(v.text);
                break;
            case Kind::Open:
                if (depth + 1 > limits_.maxDepth)
                    return failf("line {}: blocks nested more than {} deep", v.line, limits_.maxDepth);
                kv.isBlock = true;
                TRY(readBlock(kv.entries, depth + 1, v.line));
                break;
            case Kind::End:
                return failf("line {}: the text ends before the value of \"{}\"", v.line, shownInMessage(kv.key));
            case Kind::Close:
                return failf("line {}: \"{}\" has no value before \"}}\"", v.line, shownInMessage(kv.key));
            }
            into.push_back(std::move(kv));
        }
    }

    std::string_view s_;
    KeyValuesLimits limits_;
    std::size_t pos_ = 0;
    int line_ = 1;
    std::size_t entries_ = 0;
};

}  // namespace

const KeyValue* KeyValue::find(std::string_view name) const {
    for (const KeyValue& e : entries)
        if (equalsIgnoringAsciiCase(e.key, name)) return &e;
    return nullptr;
}

const KeyValue* findBlock(const std::vector<KeyValue>& top, std::string_view name) {
    for (const KeyValue& e : top)
        if (equalsIgnoringAsciiCase(e.key, name)) return e.isBlock ? &e : nullptr;
    return nullptr;
}

Result<std::vector<KeyValue>> parseKeyValues(std::string_view text, const KeyValuesLimits& limits) {
    if (text.size() > limits.maxBytes) return failf("larger than {} bytes", limits.maxBytes);
    if (const int line = firstMalformedUtf8Line(text)) return failf("line {}: not UTF-8 text", line);
    return Reader(text, limits).readAll();
}

}  // namespace orvex
