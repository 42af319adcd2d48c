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
//   {"kind":"ready"}     a document with the bridge has started and can take items
// Shell to page, one script per item, evaluated in the page one at a time and in production
// order: resultScript, failureScript, eventScript. Items wait in the shell while no document with
// the bridge is there to take them (the page still loading, or loading again), and bridge.js keeps
// each event until its name has a subscriber: nothing the service says is lost to a late listener.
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

// The page's document has the bridge in place.
struct PageReady {};

using PageMessage = std::variant<Call, WindowRequest, PageReady>;

// How deeply a page message may nest its arrays and objects. The page's own need three levels; a
// deeper text is refused before anything is built from it, as a value that deep would overflow the
// stack of any recursive walk over it.
inline constexpr int kMaxMessageDepth = 32;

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

// Whether going from the address `from` to `to` stays in the same document: the same address but
// for a fragment that `to` has.
bool isSameDocument(std::string_view from, std::string_view to);

// The page's Content-Security-Policy: everything from the page's own origin, nothing from
// anywhere else, no plug-ins, forms or base address changes.
std::string_view contentSecurityPolicy();

// The items for the page, in the order they were produced. Any thread pushes; the window's
// thread drains. Items are held while no document with the bridge is there to take them: from the
// start until pageReady(), and again from pageLeft() (a new document is on its way) until the next
// pageReady(). `wake` asks the window's thread to drain soon; it is called from the pushing or
// readying thread, once for each time there come to be items a ready page can take, never after
// close().
class DeliveryQueue {
public:
    explicit DeliveryQueue(std::function<void()> wake);
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    void push(std::string script);
    // Hands every queued script to `deliver`, oldest first, each on its own; items pushed
    // meanwhile wait for the next drain. Hands over nothing while the page is not ready.
    void drain(const std::function<void(const std::string&)>& deliver);
    // A document with the bridge has started: what waits goes to it.
    void pageReady();
    // The document is being replaced: items wait for the next one's pageReady().
    void pageLeft();
    // Items a drain handed over that the shell had not yet given to the page when it left: they go
    // back in front of the waiting ones, in their order, for the next document. Dropped after close().
    void putBack(std::deque<std::string> items);
    // From now on items are dropped: the page is gone.
    void close();

private:
    void wakeIfDue();  // caller holds m_

    std::function<void()> wake_;
    std::mutex m_;
    std::deque<std::string> items_;  // guarded by m_
    bool waking_ = false;            // guarded by m_: a wake is on its way and no drain has run since
    bool ready_ = false;             // guarded by m_: a document with the bridge takes items
    bool closed_ = false;            // guarded by m_
};

// Carries the page's calls to the service and the service's answers and events back: results,
// failures and events through one DeliveryQueue. Shared with every call still running, so it may
// outlive the window.
//
// Calls start in the order the page made them, each on a thread of its own with no time limit. A
// call holds the page's next call back until it has made its effect on the service's state, which
// the call function reports through `admitted` (at the latest by returning): so two quick changes
// land in the page's order, while a long call (a play session, an update) lets the next call in
// as soon as it has claimed what it needs and goes on beside it.
class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    using CallFunction = std::function<CallResult(std::string_view op, const json::Value& args,
                                                  const std::function<void()>& admitted)>;

    Bridge(CallFunction call, std::function<void()> wake);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // A message from the page. Calls are started here (or queued behind the call before them);
    // the page's readiness goes to the queue; a window request is returned for the shell to carry
    // out; anything else is logged and dropped.
    std::optional<WindowRequest> receive(std::string_view text);

    // The window's view starts loading a new document: items wait for its bridge to be ready.
    void pageLeft() { queue_.pageLeft(); }
    // That load failed before it replaced the document: the document before takes items again.
    void pageStayed() { queue_.pageReady(); }

    // An event for the page's subscribers, from any thread: its name and its argument list.
    void emit(std::string_view name, const json::Value& args);

    DeliveryQueue& queue() { return queue_; }

    // Blocks until every call started so far has answered. The shell never waits for calls (a
    // Play may run for minutes); tests do.
    void waitForCalls();

private:
    void admitNext();
    void run(Call call);
    void ended();

    CallFunction call_;
    DeliveryQueue queue_;
    std::mutex m_;
    std::condition_variable idle_;
    int running_ = 0;           // guarded by m_: calls received and not answered yet
    std::deque<Call> waiting_;  // guarded by m_: calls not started yet, oldest first
    bool admitting_ = false;    // guarded by m_: a started call has not made its effect yet
};

}  // namespace orvex::bridge
