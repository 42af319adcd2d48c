// The page's tests: a real web engine, driven over WebDriver, against the staged page served on
// loopback with a scripted fake bridge (fake-bridge.js) in its head, the way the window shell
// places the real one.
//
// Environment:
//   ORVEX_PAGE_ENGINE     chromium (default) or webkitgtk
//   ORVEX_PAGE_DIR        the staged page of a build (default: this build's)
//   ORVEX_PAGE_ARTIFACTS  where screenshots and driver logs go, per engine
//   ORVEX_CHROMEDRIVER, ORVEX_CHROMIUM, ORVEX_WEBKITWEBDRIVER, ORVEX_WEBKIT_BROWSER (and its
//   arguments, separated by blanks, ORVEX_WEBKIT_BROWSER_ARGS): other programs than Debian's
//
// Every test file is one suite: one server, one engine, one session for all its tests.
//
//   TEST_F(StartupTest, TheRouterShowsOneView) {
//       page().load(baseline());
//       page().click(".nav[data-nav=\"settings\"]");
//       page().expect(J(R"({"view": "settings"})"));
//   }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsondoc.h"
#include "pageserver.h"
#include "support/webdriver_linux.h"

namespace orvex::pagetest {

inline constexpr int kWidth = 1100;
inline constexpr int kHeight = 720;

// WebDriver's keys, to type with press().
inline constexpr const char* kEnter = "\uE007";
inline constexpr const char* kEscape = "\uE00C";
inline constexpr const char* kTab = "\uE004";

// A JSON value written as text; a test's tables and expectations read best so.
Value J(std::string_view text);
// `base` with the keys of `over` put in (a shallow merge, as {...base, ...over}).
Value merged(Value base, const Value& over);
// The same JSON text whatever the order of an object's keys, for comparing and printing.
std::string canonical(const Value& v);

// Compares JSON values as values (an object's key order does not count).
#define EXPECT_JSON(got, want) EXPECT_EQ(::orvex::pagetest::canonical(got), ::orvex::pagetest::canonical(want))
#define ASSERT_JSON(got, want) ASSERT_EQ(::orvex::pagetest::canonical(got), ::orvex::pagetest::canonical(want))

// The build-time settings a staged page should carry, when CTest passes the build's.
struct ExpectedSettings {
    std::string siteDomain;
    std::string inviteUrl;
};
ExpectedSettings expectedSettings();

// The page in the engine, as a test drives it.
class Page {
public:
    Page(testing::WebDriverSession& wd, PageServer& server, fs::path artifacts)
        : wd_(wd), server_(server), artifacts_(std::move(artifacts)) {}

    testing::WebDriverSession& driver() { return wd_; }
    PageServer& server() { return server_; }

    // Makes the page's viewport exactly the launcher window's 1100 × 720, whatever the browser's
    // own frame (tool bar, headless chrome) takes.
    void fitViewport();
    // Makes the viewport width × height, on the page that is loaded now.
    void resizeViewport(int width, int height);

    // Loads the page with a fresh fake bridge; by default waits until boot has had its status.
    void load(const Value& config = Value::object(), bool waitForBoot = true);

    // Runs the JavaScript function `fn` (its source) in the page with `args`; its value comes back.
    Value eval(std::string_view fn, Value args = Value::array());
    // Waits in the page until fn(...args) is truthy, up to `limitMs`; returns its value. Throws
    // (failing the test) when the limit passes first.
    Value waitFor(std::string_view fn, Value args = Value::array(), const std::string& what = "condition",
                  int limitMs = 5000);
    // Lets every call answer and event already on its way reach the page: two rounds of the
    // page's task queue (the fake answers on the next task, the page reacts in microtasks).
    void settleTasks();

    // The test's handle on the fake bridge: window.fakeBridge[name](...args).
    Value fake(const std::string& name, Value args = Value::array());
    Value ops() { return fake("ops"); }
    Value calls(const std::string& op) { return fake("calls", Value::array({op})); }
    Value emit(const std::string& event, const Value& arg) { return fake("emit", Value::array({event, arg})); }
    Value settle(const std::string& op, const Value& answer) { return fake("settle", Value::array({op, answer})); }
    Value answer(const std::string& op, const Value& answer) { return fake("answer", Value::array({op, answer})); }

    // What a player sees of the page's state, in one look.
    Value snapshot();
    // Expects the listed parts of the snapshot.
    void expect(const Value& expected, const std::string& message = "");

    Value text(const std::string& css);
    Value value(const std::string& css);
    bool hasClass(const std::string& css, const std::string& cls);
    Value status();
    // Whether the element is rendered at all (it and no ancestor display: none / hidden).
    bool shown(const std::string& css);

    void click(const std::string& css);
    void dblclick(const std::string& css);
    void hover(const std::string& css);
    // Replaces the field's text as a user would: clear, then type.
    void type(const std::string& css, const std::string& text);
    void press(const std::string& css, const std::string& key);
    // A key pressed and released on whatever has the focus, as a keyboard does. Where the page
    // may redraw the focused element's node (the list's rows as it scrolls), this never holds a
    // reference to a node that a redraw has just replaced.
    void pressFocused(const std::string& key);

    // Brings the page to rest: the brand flame's flicker ends at once (as it would a few seconds
    // later by itself), then waits until no other animation or transition runs.
    void quiet();
    // The viewport at rest, saved under the engine's artifacts as <name>.png.
    fs::path screenshot(const std::string& name);

private:
    testing::WebDriverSession& wd_;
    PageServer& server_;
    fs::path artifacts_;
};

// The fixture of every page test: the suite's engine and page, set up once per test suite, and
// after each test the check that the page threw nothing.
class PageTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;
    static Page& page();
    static const std::string& engineName();
};

// ---- fixtures: realistic service answers -----------------------------------------------------

Value servers();  // four servers
Value profile();  // a signed-in profile
extern const char* const kGameRoot;
Value statusReady();
Value settings();
Value update();

inline Value ok(Value v) { return Value{{"value", std::move(v)}}; }
inline Value fail(const std::string& error) { return Value{{"error", error}}; }
inline Value hold() { return Value{{"hold", true}}; }

// A launcher that starts normally: profile, servers, a found game; `overrides` adds its own
// answers (over those), queues and flags.
Value baseline(const Value& overrides = Value::object());

}  // namespace orvex::pagetest
