#include "base/flags.h"

#include <optional>

#include <fmt/format.h>

namespace orvex {

void FlagSet::addText(std::string name, std::string defaultValue, std::string help) {
    values_[name] = defaultValue;
    switches_[name] = {name, Kind::Text, std::move(defaultValue), std::move(help)};
}

void FlagSet::addBool(std::string name, std::string help) {
    values_[name] = "false";
    switches_[name] = {name, Kind::Boolean, "false", std::move(help)};
}

const std::string& FlagSet::text(const std::string& name) const {
    static const std::string none;
    const auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
    std::map<std::string, std::string> values = values_;
    std::set<std::string> given;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and plain words end the switches
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the switches and is consumed
        }
        std::string body = arg.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return {Outcome::Error, fmt::format("bad flag syntax: {}", arg)};

        std::string name = body;
        std::optional<std::string> value;
        if (const auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }

        const auto sw = switches_.find(name);
        if (sw == switches_.end()) {
            if (name == "h" || name == "help") return {Outcome::Help, {}};
            return {Outcome::Error, fmt::format("flag provided but not defined: -{}", name)};
        }

        if (sw->second.kind == Kind::Boolean) {
            if (value && *value != "true" && *value != "false")
                return {Outcome::Error, fmt::format("invalid boolean value \"{}\" for -{}: use true or false", *value, name)};
            values[name] = value.value_or("true");
        } else {
            if (!value) {
                if (i + 1 >= args.size()) return {Outcome::Error, fmt::format("flag needs an argument: -{}", name)};
                value = args[++i];
            }
            values[name] = *value;
        }
        given.insert(name);
    }

    values_ = std::move(values);
    set_ = std::move(given);
    return {Outcome::Ok, {}};
}

std::string FlagSet::usage() const {
    std::string out = fmt::format("Usage of {}:\n", program_);
    for (const auto& [name, sw] : switches_) {
        out += fmt::format("  -{}{}\n    \t{}", name, sw.kind == Kind::Text ? " string" : "", sw.help);
        if (sw.kind == Kind::Text && !sw.defaultValue.empty()) out += fmt::format(" (default \"{}\")", sw.defaultValue);
        out += '\n';
    }
    return out;
}

FlagSet& launcherFlags() {
    static FlagSet* flags = [] {
        auto* f = new FlagSet("orvex-launcher");
        f->addText("config", "orvex-launcher.json", "path to config file");
        f->addText("channel", "release", "update channel (dev, staging, release)");
        f->addBool("sync-only", "(headless) stage client files but don't launch HL");
        f->addBool("verify", "(headless) re-hash every cached blob, ignore the cache");
        f->addBool("dry-run", "(headless) show what would be downloaded without doing it");
        f->addBool("headless", "run in CLI mode without opening the GUI");
        f->addBool("debug", "open WebView2 DevTools on startup");
        f->addText("post-update", "", "(internal) version we just self-updated from");
        return f;
    }();
    return *flags;
}

bool isFlagSet(const std::string& name) { return launcherFlags().isSet(name); }

}  // namespace orvex
