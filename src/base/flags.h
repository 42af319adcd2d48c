// The command-line switches: a small parser with exactly the launcher's syntax. A switch is
// its name after one or two dashes; a text switch takes its value after "=" or as the next
// argument; a boolean is set by its name alone or by "=true" / "=false". Parsing stops at the
// first argument that is not a switch, or after a lone "--".
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvex {

class FlagSet {
public:
    enum class Kind { Text, Boolean };

    struct Switch {
        std::string name;
        Kind kind;
        std::string defaultValue;  // "false" for booleans
        std::string help;
    };

    enum class Outcome { Ok, Help, Error };
    struct ParseResult {
        Outcome outcome;
        std::string error;  // the parser's message when outcome is Error
    };

    explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

    void addText(std::string name, std::string defaultValue, std::string help);
    void addBool(std::string name, std::string help);

    // Parses the arguments that follow the program name. Values of the switches are replaced
    // only on success.
    ParseResult parse(const std::vector<std::string>& args);

    // Every switch in name order with its help text and any default that is neither empty
    // nor false.
    std::string usage() const;

    bool isSet(const std::string& name) const { return set_.contains(name); }
    const std::string& text(const std::string& name) const;
    bool boolean(const std::string& name) const { return text(name) == "true"; }

private:
    std::string program_;
    std::map<std::string, Switch> switches_;
    std::map<std::string, std::string> values_;
    std::set<std::string> set_;
};

// The launcher's process-wide switches: config, channel, sync-only, verify, dry-run, headless,
// debug and post-update.
FlagSet& launcherFlags();

// Whether the switch was given on the command line in any form, also with its default value.
bool isFlagSet(const std::string& name);

}  // namespace orvex
