// Puts the named environment variables back as they were when the guard goes.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys.h"

namespace orvex::testing {

class EnvGuard {
public:
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* n : names) saved_.emplace_back(n, sys::getEnv(n));
    }
    explicit EnvGuard(const std::vector<std::string>& names) {
        for (const std::string& n : names) saved_.emplace_back(n, sys::getEnv(n.c_str()));
    }
    ~EnvGuard() {
        for (const auto& [n, v] : saved_) {
            if (v) sys::setEnv(n.c_str(), *v);
            else sys::unsetEnv(n.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvex::testing
