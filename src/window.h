// The window as the launcher service sees it: a way to push named events to the page and to
// hand an address to the system browser. The window shell implements it; tests record it.
#pragma once

#include <string>
#include <string_view>

#include "jsondoc.h"

namespace orvex {

class WindowContext {
public:
    virtual ~WindowContext() = default;

    // Sends the event `name` with its one payload to the page's subscribers. Must not wait for
    // the page, and may be called from any thread; events reach the page in the order emitted.
    virtual void emit(std::string_view name, const json::Value& payload) = 0;

    // Opens the address in the user's default browser. The shell logs its own failures.
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace orvex
