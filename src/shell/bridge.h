// The bridge between the page and the service, as every window shell shares it: what the page
// sends, what is sent back and in which order, and the page's side of it (bridge.js). A platform
// shell supplies only the transport: a function the page posts its messages to, a way to run a
// script in the page on the window's thread, and a way to wake that thread.
//
// Page to shell, one JSON text per message:
//   {"kind":"call","id":"<opaque>","op":"GetStatus","args":[…]}  a call by operation name
//   {"kind":"minimise"}  {"kind":"quit"}                          window operations
//   {"kind":"drag"}      the primary button went down on the drag region (the page decides which
//                        press qualifies; the shell starts the move from the press it saw)
// Shell to page, one script per item, evaluated in the page one at a time and in production
// order: resultScript, failureScript, eventScript.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/app.h"
#include "base/error.h"
#include "base/jsondoc.h"

namespace orvex::bridge {

struct Call {
    std::string id;  // chosen by the page, echoed in the answer
    std::string op;
    json::Value args;  // the positional arguments, a list
};

enum class WindowRequest { Minimise, Quit, StartDrag };

using PageMessage = std::variant<Call, WindowRequest>;

// Reads one message from the page; a clear error for anything that is not one.
Result<PageMessage> parsePageMessage(std::string_view text);

// Scripts that hand one item to the page. They do nothing in a document without the bridge (a
// page still loading), which is how an event nobody can have subscribed to yet is lost.
std::string resultScript(std::string_view id, const json::Value& value);
std::string failureScript(std::string_view id, std::string_view message);
std::string eventScript(std::string_view name, const json::Value& args);

// The page's side, ready to run at document start: defines window.orvex.app (one method per
// operation name), window.orvex.runtime and the drag region's press handler, posting every
// message through `transport`, a JavaScript expression that evaluates to a function of one text.
std::string pageScript(std::string_view transport, std::span<const std::string_view> operations);

// Whether `url` lies inside `origin` ("orvex://app"): same scheme, same host, no other port and
// no user part. Both compared without regard to letter case.
bool isInsideOrigin(std::string_view url, std::string_view origin);

// The page's Content-Security-Policy: everything from the page's own origin, nothing from
// anywhere else, no plug-ins, forms or base address changes.
std::string_view contentSecurityPolicy();

// The items for the page, in the order they were produced. Any thread pushes; the window's
// thread drains. `wake` asks the window's thread to drain soon; it is called from the pushing
// thread, once for each time the queue goes from empty to not empty, never after close().
class DeliveryQueue {
public:
    explicit DeliveryQueue(std::function<void()> wake);
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    void push(std::string script);
    // Hands every queued script to `deliver`, oldest first, each on its own; items pushed
    // meanwhile wait for the next drain.
    void drain(const std::function<void(const std::string&)>& deliver);
    // From now on items are dropped: the page is gone.
    void close();

private:
    std::function<void()> wake_;
    std::mutex m_;
    std::deque<std::string> items_;  // guarded by m_
    bool waking_ = false;            // guarded by m_: a wake is on its way and no drain has run since
    bool closed_ = false;            // guarded by m_
};

// Carries the page's calls to the service and the service's answers and events back: each call
// on a thread of its own, with no time limit; results, failures and events through one
// DeliveryQueue. Shared with every call still running, so it may outlive the window.
class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    using CallFunction = std::function<CallResult(std::string_view op, const json::Value& args)>;

    Bridge(CallFunction call, std::function<void()> wake);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // A message from the page. Calls are started here; a window request is returned for the
    // shell to carry out; anything else is logged and dropped.
    std::optional<WindowRequest> receive(std::string_view text);

    // An event for the page's subscribers, from any thread: its name and its argument list.
    void emit(std::string_view name, const json::Value& args);

    DeliveryQueue& queue() { return queue_; }

    // Blocks until every call started so far has answered. The shell never waits for calls (a
    // Play may run for minutes); tests do.
    void waitForCalls();

private:
    void run(Call call);

    CallFunction call_;
    DeliveryQueue queue_;
    std::mutex m_;
    std::condition_variable idle_;
    int running_ = 0;  // guarded by m_
};

}  // namespace orvex::bridge
