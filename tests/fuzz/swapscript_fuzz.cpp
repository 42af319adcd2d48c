// The swap scripts, for any path of the running executable: the script parses, by the quoting
// rules of its interpreter, into exactly the commands of the script for a plain path, with the
// path words standing for the path itself: no expansion, no quote break-out, no extra command.
// The check parses the script with small tokenizers of the sh and cmd rules written here; it
// never compares script text.
//
// Input: four bytes of process id, then the path after its root ("/" on Linux, "C:\" on
// Windows). The path is what the system can report: a Linux path has no NUL; a Windows path
// has no control characters and none of < > : " / | ? * in its names.
#include <cstring>
#include <optional>

#include "buildinfo.h"
#include "fuzz_support.h"
#include "update/selfupdate.h"

using namespace orvex;

namespace {

struct Token {
    enum class Kind { Word, Operator, LineEnd };
    Kind kind = Kind::Word;
    std::string raw;     // as written
    std::string value;   // after quote and escape removal; expansions kept as written
    bool expands = false;  // holds an expansion or an unquoted pattern character

    bool operator==(const Token&) const = default;
};

std::string describe(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        if (t.kind == Token::Kind::LineEnd) out += "⏎\n";
        else out += fmt::format("[{}{}] ", t.raw, t.expands ? " $" : "");
    }
    return out;
}

// ---- sh (POSIX shell command language, the parts a script can use) ---------------------------

// The length of the expansion at s[i] ("$…" or "`…`"); 0 when the "$" is literal.
std::size_t shExpansion(std::string_view s, std::size_t i) {
    if (s[i] == '`') {
        for (std::size_t j = i + 1; j < s.size(); ++j) {
            if (s[j] == '\\') ++j;
            else if (s[j] == '`') return j - i + 1;
        }
        return s.size() - i;
    }
    if (i + 1 >= s.size()) return 0;
    const char next = s[i + 1];
    if (next == '{' || next == '(') {
        const char open = next, close = next == '{' ? '}' : ')';
        int depth = 0;
        for (std::size_t j = i + 1; j < s.size(); ++j) {
            if (s[j] == open) ++depth;
            else if (s[j] == close && --depth == 0) return j - i + 1;
        }
        return s.size() - i;
    }
    if (std::isalpha(static_cast<unsigned char>(next)) || next == '_') {
        std::size_t j = i + 1;
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
        return j - i;
    }
    if (std::isdigit(static_cast<unsigned char>(next)) || std::strchr("@*#?-$!", next)) return 2;
    return 0;
}

std::optional<std::vector<Token>> shTokens(std::string_view s) {
    std::vector<Token> out;
    Token word;
    bool inWord = false;
    auto flush = [&] {
        if (inWord) out.push_back(word);
        word = {};
        inWord = false;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            flush();
            out.push_back({Token::Kind::LineEnd, "\n", "\n", false});
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t') {
            flush();
            ++i;
            continue;
        }
        if (c == '#' && !inWord) {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (std::strchr(";&|()<>", c)) {
            flush();
            std::string op(1, c);
            for (const char* two : {";;", "&&", "||", ">>", "<<", ">&", "<&", "<>", ">|"})
                if (s.substr(i, 2) == two) op = two;
            out.push_back({Token::Kind::Operator, op, op, false});
            i += op.size();
            continue;
        }
        inWord = true;
        if (c == '\\') {
            if (i + 1 < s.size() && s[i + 1] == '\n') {  // a continued line
                i += 2;
                continue;
            }
            word.raw += s.substr(i, 2);
            if (i + 1 < s.size()) word.value += s[i + 1];
            i += 2;
            continue;
        }
        if (c == '\'') {
            const std::size_t close = s.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.raw += s.substr(i, close - i + 1);
            word.value += s.substr(i + 1, close - i - 1);
            i = close + 1;
            continue;
        }
        if (c == '"') {
            word.raw += c;
            ++i;
            while (i < s.size() && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < s.size() && std::strchr("$`\"\\\n", s[i + 1])) {
                    word.raw += s.substr(i, 2);
                    if (s[i + 1] != '\n') word.value += s[i + 1];
                    i += 2;
                } else if (const std::size_t n = (s[i] == '$' || s[i] == '`') ? shExpansion(s, i) : 0; n > 0) {
                    word.raw += s.substr(i, n);
                    word.value += s.substr(i, n);
                    word.expands = true;
                    i += n;
                } else {
                    word.raw += s[i];
                    word.value += s[i];
                    ++i;
                }
            }
            if (i >= s.size()) return std::nullopt;
            word.raw += '"';
            ++i;
            continue;
        }
        if (const std::size_t n = (c == '$' || c == '`') ? shExpansion(s, i) : 0; n > 0) {
            word.raw += s.substr(i, n);
            word.value += s.substr(i, n);
            word.expands = true;
            i += n;
            continue;
        }
        if (c == '*' || c == '?' || c == '[' || (c == '~' && word.raw.empty())) word.expands = true;
        word.raw += c;
        word.value += c;
        ++i;
    }
    flush();
    return out;
}

// ---- cmd (a batch file, delayed expansion off as cmd starts by default) -----------------------

std::optional<std::vector<Token>> cmdTokens(std::string_view script) {
    std::vector<Token> out;
    for (std::string_view line : fuzz::split(script, '\n', std::string_view::npos)) {
        // Phase 1: "%%" is a literal "%"; "%0".."%9", "%*", "%~…N" and "%NAME%" expand; a "%"
        // with no partner is dropped. Each character remembers whether an expansion made it.
        std::string text;
        std::vector<bool> expanded;
        auto put = [&](std::string_view part, bool fromExpansion) {
            text += part;
            expanded.insert(expanded.end(), part.size(), fromExpansion);
        };
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] != '%') {
                put(line.substr(i, 1), false);
                ++i;
                continue;
            }
            if (i + 1 < line.size() && line[i + 1] == '%') {
                put("%", false);
                i += 2;
            } else if (i + 1 < line.size() && (std::isdigit(static_cast<unsigned char>(line[i + 1])) || line[i + 1] == '*')) {
                put(line.substr(i, 2), true);
                i += 2;
            } else if (i + 1 < line.size() && line[i + 1] == '~') {
                std::size_t j = i + 2;
                while (j < line.size() && std::isalpha(static_cast<unsigned char>(line[j]))) ++j;
                if (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) {
                    put(line.substr(i, j + 1 - i), true);
                    i = j + 1;
                } else {
                    ++i;  // not an argument reference: the lone "%" is dropped
                }
            } else if (const std::size_t close = line.find('%', i + 1); close != std::string_view::npos) {
                put(line.substr(i, close + 1 - i), true);
                i = close + 1;
            } else {
                ++i;
            }
        }
        // Phase 1.5: carriage returns go.
        for (std::size_t i = text.size(); i-- > 0;)
            if (text[i] == '\r') {
                text.erase(i, 1);
                expanded.erase(expanded.begin() + static_cast<std::ptrdiff_t>(i));
            }
        // Phase 2: quotes toggle; outside them "^" escapes, the specials split commands, and
        // blanks, commas, semicolons and equals signs separate words.
        Token word;
        bool inWord = false, quoted = false;
        auto flush = [&] {
            if (inWord) out.push_back(word);
            word = {};
            inWord = false;
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                quoted = !quoted;
                inWord = true;
                word.raw += c;
                word.expands = word.expands || expanded[i];
                continue;
            }
            if (!quoted) {
                if (std::strchr(" \t,;=\x0b\x0c", c)) {
                    flush();
                    continue;
                }
                if (std::strchr("&|<>()", c)) {
                    flush();
                    std::string op(1, c);
                    for (const char* two : {"&&", "||", ">>"})
                        if (std::string_view(text).substr(i, 2) == two) op = two;
                    out.push_back({Token::Kind::Operator, op, op, expanded[i]});
                    i += op.size() - 1;
                    continue;
                }
                if (c == '^') {
                    if (i + 1 >= text.size()) return std::nullopt;  // a continued line: not ours
                    inWord = true;
                    word.raw += text.substr(i, 2);
                    word.value += text[i + 1];
                    word.expands = word.expands || expanded[i] || expanded[i + 1];
                    ++i;
                    continue;
                }
            }
            inWord = true;
            word.raw += c;
            word.value += c;
            word.expands = word.expands || expanded[i];
        }
        if (quoted) return std::nullopt;  // a quote left open runs into the next line's meaning
        flush();
        out.push_back({Token::Kind::LineEnd, "\n", "\n", false});
    }
    return out;
}

// ---- the property ---------------------------------------------------------------------------

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// `got` must be `want` (the script for the template path) with every word that stood for a path
// now standing for the real one, literally.
void compare(const std::vector<Token>& want, const std::vector<Token>& got,
             const std::vector<std::pair<std::string, std::string>>& substitutions, std::string_view path) {
    FUZZ_CHECK(want.size() == got.size(), "path {:?}: {} tokens instead of {}\n{}", path, got.size(), want.size(),
               describe(got));
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Token &w = want[i], &g = got[i];
        FUZZ_CHECK(w.kind == g.kind, "path {:?}: token {} changed kind\n{}", path, i, describe(got));
        if (w.kind != Token::Kind::Word || w.expands) {
            FUZZ_CHECK(w == g, "path {:?}: token {} is {} instead of {}", path, i, g.raw, w.raw);
            continue;
        }
        // Placeholders first, so that a path holding a template text is not replaced twice.
        std::string expected = w.value;
        for (std::size_t k = 0; k < substitutions.size(); ++k)
            expected = replaceAll(expected, substitutions[k].first, fmt::format("\x01{}\x02", k));
        for (std::size_t k = 0; k < substitutions.size(); ++k)
            expected = replaceAll(expected, fmt::format("\x01{}\x02", k), substitutions[k].second);
        FUZZ_CHECK(!g.expands, "path {:?}: word {} expands: {}", path, i, g.raw);
        FUZZ_CHECK(g.value == expected, "path {:?}: word {} reads {:?} instead of {:?}", path, i, g.value, expected);
    }
}

bool windowsPathOk(std::string_view path) {
    if (path.size() < 4 || !std::isalpha(static_cast<unsigned char>(path[0])) || path.substr(1, 2) != ":\\")
        return false;
    for (std::string_view name : fuzz::split(path.substr(3), '\\', std::string_view::npos)) {
        if (name.empty()) return false;
        for (char c : name)
            if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"/|?*", c)) return false;
    }
    return true;
}

std::string_view windowsBaseName(std::string_view path) { return path.substr(path.rfind('\\') + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t pid;
    std::memcpy(&pid, data, 4);
    const std::string_view body = fuzz::asText(data + 4, size - 4);
    const std::string_view version = launcherVersion;

    if (body.find('\0') == std::string_view::npos) {
        const std::string exe = "/" + std::string(body), plain = "/opt/ZZdirZZ/ZZexeZZ";
        const auto want = shTokens(composeSwapSh(plain, plain + ".new", pid, version, plain + ".log"));
        FUZZ_CHECK(want.has_value(), "the template sh script does not parse");
        const std::string script = composeSwapSh(exe, exe + ".new", pid, version, exe + ".log");
        const auto got = shTokens(script);
        FUZZ_CHECK(got.has_value(), "path {:?}: the sh script does not parse\n{}", exe, script);
        compare(*want, *got, {{plain, exe}}, exe);
    }

    const std::string exe = "C:\\" + std::string(body);
    if (windowsPathOk(exe)) {
        const std::string plain = "C:\\ZZdirZZ\\ZZexeZZ.exe";
        const auto want = cmdTokens(composeSwapBat(plain, plain + ".new", pid, version));
        FUZZ_CHECK(want.has_value(), "the template batch script does not parse");
        const std::string script = composeSwapBat(exe, exe + ".new", pid, version);
        const auto got = cmdTokens(script);
        FUZZ_CHECK(got.has_value(), "path {:?}: the batch script does not parse\n{}", exe, script);
        compare(*want, *got, {{plain, exe}, {std::string(windowsBaseName(plain)), std::string(windowsBaseName(exe))}},
                exe);
    }
    return 0;
}
