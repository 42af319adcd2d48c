// The one JSON decoder's rules, which every document the launcher reads follows (settings file,
// manifests, server list, staged-files record), and the writer's escapes.
#include "base/jsondoc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex {
namespace {

struct Item {
    std::string name;
    bool operator==(const Item&) const = default;
};

struct Inner {
    std::int64_t n = 0;
    bool operator==(const Inner&) const = default;
};

// A document with a field of every kind, each with a value set before decoding, so a case shows
// what was left alone.
struct Doc {
    std::string text = "before";
    std::int64_t number = 7;
    bool flag = true;
    std::optional<std::vector<std::string>> tags;
    std::optional<Inner> inner;
    std::vector<Item> items = {Item{"kept"}};
    bool operator==(const Doc&) const = default;
};

Result<void> decodeItem(const json::Value& v, std::string_view path, Item& out) {
    return json::decodeObject(v, path, {json::text("name", out.name)});
}

Result<void> decodeInner(const json::Value& v, std::string_view path, Inner& out) {
    return json::decodeObject(v, path, {json::integer("n", out.n)});
}

Result<Doc> decode(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Doc d;
    TRY(json::decodeObject(v, "doc",
                           {json::text("text", d.text), json::integer("number", d.number), json::boolean("flag", d.flag),
                            json::textList("tags", d.tags), json::object<Inner>("inner", d.inner, decodeInner),
                            json::objectList<Item>("items", d.items, decodeItem)}));
    return d;
}

Doc with(auto change) {
    Doc d;
    change(d);
    return d;
}

TEST(JsonDecode, AcceptedDocuments) {
    const Doc untouched;
    struct Case {
        const char* name;
        const char* text;
        Doc want;
    };
    const Case cases[] = {
        {"empty object changes nothing", "{}", untouched},
        {"null document changes nothing", "null", untouched},
        {"every field", R"({"text":"t","number":-3,"flag":false,"tags":["a","b"],"inner":{"n":5},"items":[{"name":"x"}]})",
         with([](Doc& d) {
             d.text = "t", d.number = -3, d.flag = false, d.tags = std::vector<std::string>{"a", "b"};
             d.inner = Inner{5}, d.items = {Item{"x"}};
         })},
        {"keys in any letter case", R"({"TEXT":"t","Number":1,"fLaG":false})",
         with([](Doc& d) { d.text = "t", d.number = 1, d.flag = false; })},
        {"unknown keys ignored, whatever they hold", R"({"other":[1,{"x":null}],"text2":"no"})", untouched},
        {"null leaves every field as it was",
         R"({"text":null,"number":null,"flag":null,"tags":null,"inner":null,"items":null})", untouched},
        {"an empty list is a list", R"({"tags":[],"items":[]})",
         with([](Doc& d) { d.tags = std::vector<std::string>{}, d.items.clear(); })},
        {"the last of two keys for one field wins", R"({"text":"a","TEXT":"b"})", with([](Doc& d) { d.text = "b"; })},
        {"64-bit limits", R"({"number":9223372036854775807})", with([](Doc& d) { d.number = INT64_MAX; })},
        {"64-bit limits, negative", R"({"number":-9223372036854775808})", with([](Doc& d) { d.number = INT64_MIN; })},
        {"escapes and UTF-8 in texts", R"({"text":"\u00e9\n\"é\""})", with([](Doc& d) { d.text = "é\n\"é\""; })},
        {"white space around the value", " \t\r\n{}\n\n", untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decode(c.text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(JsonDecode, RefusedDocuments) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;  // the whole message; nullptr: the parser's own words after "json: "
    };
    const Case cases[] = {
        {"number for a text", R"({"text":7})", "json: cannot decode number into doc.text (string expected)"},
        {"text for a number", R"({"number":"7"})", "json: cannot decode string into doc.number (integer expected)"},
        {"fraction", R"({"number":1.5})", "json: cannot decode number 1.5 into doc.number (integer expected)"},
        {"exponent", R"({"number":1e3})", "json: cannot decode number 1000.0 into doc.number (integer expected)"},
        {"beyond 64 bits", R"({"number":9223372036854775808})",
         "json: number 9223372036854775808 out of range for doc.number (64-bit integer expected)"},
        {"below 64 bits", R"({"number":-9223372036854775809})", nullptr},
        {"number for a truth value", R"({"flag":1})", "json: cannot decode number into doc.flag (true or false expected)"},
        {"text for a list", R"({"tags":"a"})", "json: cannot decode string into doc.tags (array expected)"},
        {"wrong item in a list", R"({"tags":["a",2]})", "json: cannot decode number into doc.tags[1] (string expected)"},
        {"list for an object", R"({"inner":[]})", "json: cannot decode array into doc.inner (object expected)"},
        {"wrong field deep inside", R"({"items":[{"name":"a"},{"name":false}]})",
         "json: cannot decode boolean into doc.items[1].name (string expected)"},
        {"not an object", R"(["text"])", "json: cannot decode array into doc (object expected)"},
        {"syntax error", R"({"text":"a",})", nullptr},
        {"something after the value", R"({} x)", nullptr},
        {"two values", "{}{}", nullptr},
        {"a comment", "{} // note", nullptr},
        {"empty text", "", nullptr},
        {"cut short", R"({"text":"a)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decode(c.text);
        ASSERT_FALSE(got);
        if (c.want) EXPECT_EQ(got.error().message(), c.want);
        else EXPECT_TRUE(got.error().message().starts_with("json: ")) << got.error().message();
        EXPECT_FALSE(got.error().message().starts_with("json: [json.exception")) << got.error().message();
    }
}

TEST(JsonDecode, AnExactKeyBeatsOneThatDiffersInLetterCase) {
    std::string lower = "-", upper = "-";
    const auto decodeBoth = [&](const char* text) {
        lower = upper = "-";
        return json::decodeObject(*json::parse(text), "doc", {json::text("id", lower), json::text("ID", upper)});
    };
    ASSERT_TRUE(decodeBoth(R"({"ID":"u"})"));
    EXPECT_EQ(lower, "-");
    EXPECT_EQ(upper, "u");
    ASSERT_TRUE(decodeBoth(R"({"id":"l"})"));
    EXPECT_EQ(lower, "l");
    EXPECT_EQ(upper, "-");
    ASSERT_TRUE(decodeBoth(R"({"Id":"x"})")) << "no exact match: the first field that matches without case";
    EXPECT_EQ(lower, "x");
    EXPECT_EQ(upper, "-");
}

TEST(JsonWrite, EscapesLikeGosEncoder) {
    struct Case {
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
        {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
        {"\xe2\x80\xa8 and \xe2\x80\xa9", R"("\u2028 and \u2029")"},
        {"été ✓", "\"été ✓\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json::quote(c.in), c.want) << c.in;
}

TEST(JsonWrite, IndentedAndCompactFormsKeepTheKeyOrder) {
    const json::Value v{{"z", 1}, {"a", json::Value::array({true, nullptr})}, {"e", json::Value::object()},
                        {"l", json::Value::array()}};
    EXPECT_EQ(json::write(v, 0), R"({"z":1,"a":[true,null],"e":{},"l":[]})");
    EXPECT_EQ(json::write(v, 2), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": {},\n  \"l\": []\n}");
    EXPECT_EQ(*json::parse(json::write(v, 2)), v) << "what is written reads back";
}

// The same document described once by a field table, which both decodes and writes it.
struct Plain {
    std::string text;
    std::int64_t number = 0;
    bool flag = false;
    std::vector<std::string> names;
    Inner inner;
    std::vector<Item> items;
    bool operator==(const Plain&) const = default;
};

const json::Table<Item> itemTable{json::text("name", &Item::name)};
const json::Table<Inner> innerTable{json::integer("n", &Inner::n)};
const json::Table<Doc> docTable{
    json::text("text", &Doc::text),
    json::integer("number", &Doc::number),
    json::boolean("flag", &Doc::flag),
    json::textList("tags", &Doc::tags),
    json::object("inner", &Doc::inner, innerTable),
    json::objectList("items", &Doc::items, itemTable),
};
const json::Table<Plain> omittingTable{
    json::text("text", &Plain::text, json::Empty::omit),
    json::integer("number", &Plain::number, json::Empty::omit),
    json::boolean("flag", &Plain::flag, json::Empty::omit),
    json::textList("names", &Plain::names),
    json::object("inner", &Plain::inner, innerTable, json::Empty::omit),
    json::objectList("items", &Plain::items, itemTable, json::Empty::omit),
};

TEST(JsonTable, DecodesByTheSameRulesAsTheBoundFields) {
    const char* texts[] = {
        "{}", "null", R"({"text":"t","number":-3,"flag":false,"tags":["a","b"],"inner":{"n":5},"items":[{"name":"x"}]})",
        R"({"TEXT":"t","Number":1,"fLaG":false})", R"({"text":null,"tags":null,"inner":null,"items":null})",
        R"({"tags":[],"items":[]})", R"({"text":"a","TEXT":"b"})", R"({"number":1.5})", R"({"tags":["a",2]})",
        R"({"items":[{"name":"a"},{"name":false}]})", R"(["text"])", R"({"inner":[]})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto want = decode(text);
        Doc got;
        const auto decoded = json::decode(*json::parse(text), "doc", docTable, got);
        ASSERT_EQ(decoded.has_value(), want.has_value());
        if (want) EXPECT_EQ(got, *want);
        else EXPECT_EQ(decoded.error().message(), want.error().message());
    }
}

TEST(JsonTable, WritesInTableOrderAndReadsBack) {
    Doc d;
    EXPECT_EQ(json::write(json::encode(d, docTable), 0),
              R"({"text":"before","number":7,"flag":true,"tags":null,"inner":null,"items":[{"name":"kept"}]})");
    d.tags = std::vector<std::string>{}, d.inner = Inner{2}, d.items.clear();
    EXPECT_EQ(json::write(json::encode(d, docTable), 0),
              R"({"text":"before","number":7,"flag":true,"tags":[],"inner":{"n":2},"items":[]})");
    Doc back;
    ASSERT_TRUE(json::decode(json::encode(d, docTable), "doc", docTable, back));
    EXPECT_EQ(back, d);

    EXPECT_EQ(json::write(json::encode(Plain{}, omittingTable), 0), R"({"names":[]})") << "empty values left out";
    const Plain full{"t", 1, true, {"a"}, {2}, {Item{"x"}}};
    EXPECT_EQ(json::write(json::encode(full, omittingTable), 0),
              R"({"text":"t","number":1,"flag":true,"names":["a"],"inner":{"n":2},"items":[{"name":"x"}]})");
}

}  // namespace
}  // namespace orvex
