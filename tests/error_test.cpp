// Errors as values: the text a wrapped error renders, what stays reachable beneath it, and
// whether "not found" is still seen through the layers.
#include "base/error.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::TempDir;

const std::error_code notFound = std::make_error_code(std::errc::no_such_file_or_directory);
const std::error_code denied = std::make_error_code(std::errc::permission_denied);

TEST(ErrorWrap, RendersContextColonInnerAndKeepsEveryLayerReachable) {
    const Error inner("HTTP 404 for https://cdn.example.org/client/dev/manifest.json");
    const Error once = Error::wrap("could not reach Orvex CDN", inner);
    EXPECT_EQ(once.message(), "could not reach Orvex CDN: HTTP 404 for https://cdn.example.org/client/dev/manifest.json");
    ASSERT_NE(once.inner(), nullptr);
    EXPECT_EQ(once.inner()->message(), inner.message());
    EXPECT_EQ(once.inner()->inner(), nullptr);

    const Error twice = Error::wrap("play", once);
    EXPECT_EQ(twice.message(), "play: could not reach Orvex CDN: HTTP 404 for https://cdn.example.org/client/dev/manifest.json");
    ASSERT_NE(twice.inner(), nullptr);
    ASSERT_NE(twice.inner()->inner(), nullptr);
    EXPECT_EQ(twice.inner()->inner()->message(), inner.message());
    EXPECT_EQ(fmt::format("<{}>", twice), "<" + twice.message() + ">") << "formatted as its message";

    // The wrapped error is a copy: the original going away changes nothing.
    Error held = [] { return Error::wrap("outer", Error("short-lived", denied)); }();
    EXPECT_EQ(held.inner()->message(), "short-lived");
    EXPECT_EQ(held.code(), denied) << "the code of the error underneath";
}

TEST(ErrorWrap, HelpersBuildTheSameTexts) {
    const auto wrapped = [] { return Result<int>(wrapf("settings", Error("disk full"))); }();
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "settings: disk full");
    ASSERT_NE(wrapped.error().inner(), nullptr);
    EXPECT_EQ(failf("{} of {}", 3, "4").error().message(), "3 of 4");
    EXPECT_EQ(fail("plain").error().inner(), nullptr);

    const Error file = Error::file("open", fs::path("dir") / "f.json", denied);
    EXPECT_TRUE(file.message().starts_with("open " + sys::toUtf8(fs::path("dir") / "f.json") + ": ")) << file.message();
    EXPECT_GT(file.message().size(), ("open " + sys::toUtf8(fs::path("dir") / "f.json") + ": ").size())
        << "the system's words follow";
    EXPECT_EQ(file.code(), denied);
    EXPECT_TRUE(Error::system("flush", denied).message().starts_with("flush: "));
}

// TRY hands an error up unchanged and yields the value otherwise.
Result<int> twiceOf(Result<int> r) {
    const int v = TRY(std::move(r));
    return 2 * v;
}
Result<void> passOn(Result<void> r) {
    TRY(std::move(r));
    return {};
}

TEST(ErrorTry, PassesErrorsUpUnchanged) {
    EXPECT_EQ(twiceOf(21).value(), 42);
    const Result<int> failed = twiceOf(std::unexpected(Error::wrap("a", Error("b", notFound))));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "a: b");
    EXPECT_TRUE(failed.error().isNotFound());
    EXPECT_TRUE(passOn({}));
    EXPECT_EQ(passOn(fail("no")).error().message(), "no");
}

TEST(ErrorIsNotFound, SeenThroughEveryLayer) {
    struct Case {
        const char* name;
        Error error;
        bool want;
    };
    const Case cases[] = {
        {"plain text", Error("no such file"), false},
        {"not found", Error("x", notFound), true},
        {"another code", Error("x", denied), false},
        {"wrapped once", Error::wrap("settings", Error("x", notFound)), true},
        {"wrapped twice", Error::wrap("a", Error::wrap("b", Error("x", notFound))), true},
        {"wrapped, another code", Error::wrap("a", Error::wrap("b", Error("x", denied))), false},
        {"wrapped plain text", Error::wrap("a", Error("not found")), false},
        {"file error", Error::file("open", "f", notFound), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.isNotFound(), c.want) << c.name;
}

TEST(ErrorIsNotFound, TheFileSystemsOwnErrors) {
    TempDir tmp;
    const fs::path folder = tmp / "a-folder";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        fs::path path;
        bool want;
    };
    const Case cases[] = {
        {"missing file", tmp / "missing.json", true},
        {"missing folder on the way", tmp / "no/such/folder/f.json", true},
        {"a folder, not a file", folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = sys::readFile(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().isNotFound(), c.want) << r.error().message();
        EXPECT_EQ(Error::wrap("settings file", r.error()).isNotFound(), c.want);
    }
}

}  // namespace
}  // namespace orvex
