// A response body collected in memory, for tests that fetch with httpGet.
#pragma once

#include <span>
#include <string>

#include "platform/http.h"

namespace orvex::testing {

struct StringSink final : BodySink {
    bool opened = false;  // whether the client opened it (it does only for a 200)
    std::string body;

    Result<void> open() override {
        opened = true;
        return {};
    }
    Result<void> write(std::span<const char> bytes) override {
        body.append(bytes.data(), bytes.size());
        return {};
    }
};

}  // namespace orvex::testing
