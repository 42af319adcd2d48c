// The settings view, the account forms, the outside links and the update dialog.
#include "harness.h"

#include <array>

namespace orvex::pagetest {
namespace {

const char* const kReady = "Ready. Pick a server or enter one manually.";

class SettingsTest : public PageTest {
protected:
    Value settingsView() {
        return page().eval(R"JS(() => {
          const checked = document.querySelector('input[name="channel"]:checked');
          const path = document.getElementById("install-path");
          return {
            channel: checked ? checked.value : null,
            path: path.value,
            placeholder: path.placeholder,
            cache: document.getElementById("cache-size").textContent,
            about: document.getElementById("about-lede").textContent,
          };
        })JS");
    }
    void openSettings(int n) {
        page().click(".nav[data-nav=\"settings\"]");
        page().waitFor("(k) => window.fakeBridge.settledCount('GetSettings') === k", Value::array({n}),
                       "GetSettings #" + std::to_string(n));
        page().settleTasks();
    }
    Value argsOf(const std::string& op) {
        Value out = Value::array();
        for (const Value& c : page().calls(op)) out.push_back(c["args"]);
        return out;
    }
    void waitSettled(const std::string& op, int n) {
        page().waitFor("(o, k) => window.fakeBridge.settledCount(o) === k", Value::array({op, n}), op);
    }
};

TEST_F(SettingsTest, TheSettingsViewLoadsTheSnapshotEachTimeItIsShown) {
    Value noCache = settings();
    noCache.erase("cache_bytes");
    const Value cases = Value::array({
        Value{{"snap", settings()},
              {"want", merged(J(R"({"channel": "release", "path": "", "cache": "700.0 MB", "about": "Orvex Launcher v0.1.0"})"),
                              Value{{"placeholder", kGameRoot}})}},
        Value{{"snap", merged(settings(), J(R"({"channel": "dev", "install_path": "D:/Games/HL", "game_root": "D:/Games/HL",
                                                "launcher_version": "0.2.0"})"))},
              {"want", J(R"({"channel": "dev", "path": "D:/Games/HL", "placeholder": "D:/Games/HL", "about": "Orvex Launcher v0.2.0"})")}},
        // empty channel means release; no game folder known gives the hint text
        Value{{"snap", J(R"({"channel": "", "install_path": "", "cache_bytes": 0, "launcher_version": "", "game_root": ""})")},
              {"want", J(R"({"channel": "release", "placeholder": "auto-detected from Steam", "cache": "0 B",
                             "about": "Orvex Launcher v0.1.0"})")}},
        Value{{"snap", merged(settings(), J(R"({"channel": "staging"})"))}, {"want", J(R"({"channel": "staging"})")}},
        // a channel none of the choices has leaves the selection as it was
        Value{{"snap", merged(settings(), J(R"({"channel": "nightly"})"))}, {"want", J(R"({"channel": "staging"})")}},
        Value{{"snap", noCache}, {"want", J(R"({"cache": "0 B"})")}},
    });
    Value queue = Value::array();
    for (const Value& c : cases) queue.push_back(ok(c["snap"]));
    page().load(baseline(Value{{"queues", Value{{"GetSettings", queue}}}}));
    EXPECT_EQ(page().text("#cache-size"), "—") << "nothing is loaded before the view is shown";
    for (size_t i = 0; i < cases.size(); ++i) {
        // unsaved text in the field goes when the view is shown again
        if (i > 0) page().type("#install-path", "unsaved text");
        page().click(".nav[data-nav=\"play\"]");
        openSettings(static_cast<int>(i + 1));
        const Value got = settingsView();
        const Value& want = cases[i]["want"];
        Value picked = Value::object();
        for (auto it = want.begin(); it != want.end(); ++it) picked[it.key()] = got[it.key()];
        EXPECT_JSON(picked, want) << cases[i]["snap"].dump();
        EXPECT_NE(got["path"], "unsaved text");
    }
    EXPECT_EQ(page().calls("SetChannel").size(), 0u) << "loading a channel does not set it";
}

TEST_F(SettingsTest, AFailedGetSettingsOnlyWarnsInTheConsole) {
    page().load(baseline(Value{{"queues", Value{{"GetSettings", Value::array({ok(settings()), fail("settings unavailable")})}}}}));
    openSettings(1);
    const Value before = settingsView();
    page().click(".nav[data-nav=\"play\"]");
    openSettings(2);
    EXPECT_JSON(settingsView(), before);
    const Value warnings = page().fake("warnings");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].get<std::string>().starts_with("GetSettings: settings unavailable")) << warnings[0];
    page().expect(Value{{"status", kReady}, {"statusError", false}});
}

TEST_F(SettingsTest, HumanBytesSizesInUnitsOf1024RoundedHalfUp) {
    const std::vector<std::pair<long long, std::string>> cases{
        {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},          {1536, "1.5 KB"},
        {2304, "2.3 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},       {123456789, "117.7 MB"},
        {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5905580032, "5.50 GB"}, {1084479242, "1.01 GB"}};
    Value queue = Value::array();
    for (const auto& [n, _] : cases) queue.push_back(ok(merged(settings(), Value{{"cache_bytes", n}})));
    page().load(baseline(Value{{"queues", Value{{"GetSettings", queue}}}}));
    for (size_t i = 0; i < cases.size(); ++i) {
        page().click(".nav[data-nav=\"play\"]");
        openSettings(static_cast<int>(i + 1));
        EXPECT_EQ(page().text("#cache-size"), cases[i].second) << cases[i].first << " bytes";
    }
}

TEST_F(SettingsTest, ChannelChoiceSwitchAndARefusedSwitch) {
    Value setChannel{{"events", Value::array({Value::array({"status", merged(statusReady(), J(R"({"channel": "staging"})"))})})},
                     {"value", nullptr}};
    page().load(baseline(Value{{"answers", Value{{"SetChannel", setChannel}}}}));
    openSettings(1);
    page().click(".channel:has(input[value=\"staging\"])");
    waitSettled("SetChannel", 1);
    page().settleTasks();
    EXPECT_JSON(argsOf("SetChannel"), J(R"([["staging"]])"));
    page().expect(J(R"({"badge": "staging", "status": "Channel switched to staging.", "statusError": false})"));

    page().answer("SetChannel", fail("unknown channel — try release, staging or dev"));
    page().click(".channel:has(input[value=\"dev\"])");
    waitSettled("SetChannel", 2);
    page().settleTasks();
    page().expect(J(R"({"badge": "staging", "status": "unknown channel — try release, staging or dev", "statusError": true})"));
    EXPECT_EQ(settingsView()["channel"], "dev") << "the choice stays on the new value";
}

TEST_F(SettingsTest, ClearCacheAndSaveInstallPath) {
    page().load(baseline(Value{
        {"queues", Value{{"GetSettings", Value::array({ok(settings()), ok(merged(settings(), J(R"({"cache_bytes": 0})"))),
                                                       ok(merged(settings(), J(R"({"install_path": "  /games/Hogwarts Legacy  "})")))})}}}}));
    openSettings(1);
    page().click("#btn-clear-cache");
    page().waitFor("() => window.fakeBridge.settledCount('GetSettings') === 2", Value::array(), "the reload after clearing");
    page().settleTasks();
    page().expect(J(R"({"status": "Cache cleared.", "statusError": false})"));
    EXPECT_EQ(page().text("#cache-size"), "0 B");

    // The path goes to the service exactly as typed.
    page().type("#install-path", "  /games/Hogwarts Legacy  ");
    page().click("#btn-save-path");
    page().waitFor("() => window.fakeBridge.settledCount('GetSettings') === 3", Value::array(), "the reload after saving");
    page().settleTasks();
    page().expect(J(R"({"status": "Install path saved.", "statusError": false})"));
    page().type("#install-path", "");
    page().click("#btn-save-path");
    waitSettled("SetInstallPath", 2);
    EXPECT_JSON(argsOf("SetInstallPath"), J(R"([["  /games/Hogwarts Legacy  "], [""]])"));

    page().answer("ClearCache", fail("remove /data/Orvex/cache: permission denied"));
    page().answer("SetInstallPath", fail("path doesn't exist: /nope"));
    const std::vector<std::array<std::string, 3>> cases{
        {"#btn-clear-cache", "ClearCache", "remove /data/Orvex/cache: permission denied"},
        {"#btn-save-path", "SetInstallPath", "path doesn't exist: /nope"}};
    for (const auto& [button, op, message] : cases) {
        const size_t loads = page().calls("GetSettings").size();
        const int n = static_cast<int>(page().calls(op).size());
        page().click(button);
        waitSettled(op, n + 1);
        page().settleTasks();
        page().expect(Value{{"status", message}, {"statusError", true}}, op);
        EXPECT_EQ(page().calls("GetSettings").size(), loads) << "no reload after a failed " << op;
    }
}

TEST_F(SettingsTest, AccountFormFillSaveADisplayNameRefuseABlankOne) {
    const Value shownProfile = merged(profile(), J(R"({"discord_id": "81234", "avatar_seed": "seed-1"})"));
    page().load(baseline(Value{{"answers", Value{{"GetProfile", ok(shownProfile)}}}}));
    page().click(".nav[data-nav=\"account\"]");
    EXPECT_JSON(Value::array({page().value("#acct-name"), page().value("#acct-discord")}),
                Value::array({profile()["display_name"], profile()["discord_handle"]}));

    for (const std::string blank : {"", "    "}) {
        page().type("#acct-name", blank);
        page().click("#btn-save-name");
        page().expect(J(R"({"status": "Display name cannot be empty.", "statusError": true})"));
    }
    EXPECT_JSON(page().calls("SaveProfile"), Value::array());

    // Every other key of the shown profile goes along, the handle included.
    page().type("#acct-name", "  Nova Quill ");
    page().type("#acct-discord", "@not-saved-here");
    page().click("#btn-save-name");
    waitSettled("SaveProfile", 1);
    page().settleTasks();
    EXPECT_JSON(page().calls("SaveProfile")[0]["args"],
                Value::array({merged(shownProfile, J(R"({"display_name": "Nova Quill"})"))}));
    page().expect(J(R"({"status": "Display name saved.", "statusError": false, "chipName": "Nova Quill",
                        "profileName": "Nova Quill"})"));

    page().answer("SaveProfile", fail("could not save settings: read-only file system"));
    page().type("#acct-name", "Other");
    page().click("#btn-save-name");
    waitSettled("SaveProfile", 2);
    page().settleTasks();
    page().expect(J(R"({"status": "could not save settings: read-only file system", "statusError": true,
                        "chipName": "Nova Quill"})"));

    // Showing the view again refills the form from the shown profile.
    page().click(".nav[data-nav=\"play\"]");
    page().click("#userchip");
    EXPECT_JSON(Value::array({page().value("#acct-name"), page().value("#acct-discord")}),
                Value::array({"Nova Quill", profile()["discord_handle"]}));
}

TEST_F(SettingsTest, DiscordButtonSaveTheHandleOpenTheLinkAFailureSkipsTheLaterSteps) {
    const Value handle = profile()["discord_handle"];
    const Value cases = Value::array({
        Value{{"what", "empty handle: only the link opens"}, {"profile", profile()}, {"typed", "  "},
              {"answers", Value::object()}, {"ops", J(R"(["OpenDiscordOAuth"])")},
              {"want", Value{{"chipSub", handle}, {"status", kReady}}}},
        Value{{"what", "a handle is saved, then the link opens"}, {"profile", J(R"({"display_name": "Ada", "signed_in_at": "x"})")},
              {"typed", " @ada_l "}, {"answers", Value::object()}, {"ops", J(R"(["SaveProfile", "OpenDiscordOAuth"])")},
              {"saved", J(R"({"display_name": "Ada", "signed_in_at": "x", "discord_handle": "@ada_l"})")},
              {"want", J(R"({"chipSub": "@ada_l", "profileSub": "Linked to Discord · @ada_l", "chipLetter": "a",
                             "status": "Discord handle saved.", "statusError": false})")}},
        Value{{"what", "no display name: Wizard"}, {"profile", Value::object()}, {"typed", "@owl"},
              {"answers", Value::object()}, {"ops", J(R"(["SaveProfile", "OpenDiscordOAuth"])")},
              {"saved", J(R"({"display_name": "Wizard", "discord_handle": "@owl"})")},
              {"want", J(R"({"chipName": "Wizard", "status": "Discord handle saved."})")}},
        Value{{"what", "save fails: the link does not open"}, {"profile", profile()}, {"typed", "@new"},
              {"answers", Value{{"SaveProfile", fail("disk full")}}}, {"ops", J(R"(["SaveProfile"])")},
              {"want", Value{{"chipSub", handle}, {"status", "disk full"}, {"statusError", true}}}},
        Value{{"what", "opening fails: the profile is not shown changed"}, {"profile", profile()}, {"typed", "@new"},
              {"answers", Value{{"OpenDiscordOAuth", fail("no handler for https")}}},
              {"ops", J(R"(["SaveProfile", "OpenDiscordOAuth"])")},
              {"want", Value{{"chipSub", handle}, {"status", "no handler for https"}, {"statusError", true}}}},
    });
    for (const Value& c : cases) {
        const std::string what = c["what"].get<std::string>();
        page().load(baseline(Value{{"answers", merged(Value{{"GetProfile", ok(c["profile"])}}, c["answers"])}}));
        // The overlay covers a page without a display name; sign in to reach the form.
        if (!c["profile"].contains("display_name"))
            page().eval("() => { document.getElementById('login-modal').hidden = true; }");
        page().click(".nav[data-nav=\"account\"]");
        page().type("#acct-discord", c["typed"].get<std::string>());
        const size_t before = page().ops().size();
        page().click("#btn-discord");
        page().waitFor("(n, k) => window.fakeBridge.calls().slice(n).filter((x) => x.settled).length === k",
                       Value::array({before, c["ops"].size()}), what);
        page().settleTasks();
        const Value all = page().fake("calls");
        Value after = Value::array();
        for (size_t i = before; i < all.size(); ++i) after.push_back(all[i]);
        Value ops = Value::array();
        Value openArgs = Value::array();
        for (const Value& x : after) {
            ops.push_back(x["op"]);
            if (x["op"] == "OpenDiscordOAuth" && openArgs.empty()) openArgs = x["args"];
        }
        EXPECT_JSON(ops, c["ops"]) << what;
        if (c.contains("saved") && !after.empty()) {
            EXPECT_JSON(after[0]["args"], Value::array({c["saved"]})) << what;
        }
        EXPECT_JSON(openArgs, Value::array()) << what;
        page().expect(c["want"], what);
    }
}

TEST_F(SettingsTest, SignOutBackToTheOverlayAFailureKeepsTheProfile) {
    const Value name = profile()["display_name"];
    page().load(baseline(Value{{"answers", Value{{"SignOut", fail("could not save settings: disk full")}}}}));
    page().click("#userchip");
    page().click("#btn-signout");
    waitSettled("SignOut", 1);
    page().settleTasks();
    page().expect(merged(J(R"({"status": "could not save settings: disk full", "statusError": true, "login": false})"),
                         Value{{"chipName", name}}));

    page().answer("SignOut", ok(nullptr));
    page().click("#btn-signout");
    page().waitFor("() => !document.getElementById('login-modal').hidden", Value::array(), "the overlay");
    page().expect(merged(J(R"({"status": "Signed out.", "statusError": false, "chipName": "Guest", "chipSub": "Not signed in",
                               "chipLetter": "W", "profileName": "Guest", "profileSub": "Local profile · not signed in"})"),
                         Value{{"name", name}}));
    EXPECT_JSON(page().calls("SignOut")[1]["args"], Value::array());
}

TEST_F(SettingsTest, TheAboutLinksOpenTheCommunityLinkAndNeverNavigate) {
    page().load(baseline(Value{{"answers", Value{{"OpenDiscordOAuth", fail("no browser")}}}}));
    openSettings(1);
    const Value links = page().eval(R"JS(() =>
      Array.from(document.querySelectorAll("[data-open]")).map((a) => ({ text: a.textContent, open: a.getAttribute("data-open"), cls: a.className })))JS");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1]["text"], "Discord");
    const Value href = page().eval("() => location.href");
    for (size_t i = 1; i <= links.size(); ++i) {
        page().click(".lnk:nth-of-type(" + std::to_string(i) + ")");
        page().waitFor("(k) => window.fakeBridge.settledCount('OpenDiscordOAuth') === k", Value::array({i}),
                       "link " + std::to_string(i));
    }
    page().settleTasks();
    EXPECT_JSON(argsOf("OpenDiscordOAuth"), J("[[], []]"));
    EXPECT_EQ(page().eval("() => location.href"), href);
    page().expect(Value{{"status", kReady}, {"statusError", false}}, "failures are not shown");
}

TEST_F(SettingsTest, UpdateDialogNotesLaterUpdateNowDisabledAfterSuccessAndUsableAfterFailure) {
    page().load(baseline());
    page().expect(J(R"({"update": false})"));
    const Value cases = Value::array({
        Value::array({merged(update(), J(R"({"Notes": ""})")), "A new version is available."}),
        Value::array({merged(update(), J(R"({"Notes": "<b>Bold</b> & fixes"})")), "<b>Bold</b> & fixes"}),
        Value::array({merged(update(), J(R"({"Mandatory": true, "Version": "1.0.0"})")), update()["Notes"]}),
    });
    for (const Value& c : cases) {
        page().emit("update-available", c[0]);
        page().expect(J(R"({"update": true})"));
        EXPECT_EQ(page().text("#update-title"), "Orvex " + c[0]["Version"].get<std::string>());
        EXPECT_EQ(page().text("#update-notes"), c[1]);
        EXPECT_EQ(page().eval("() => document.querySelector('#update-notes b')"), nullptr);
        page().click("#update-later");
        page().expect(J(R"({"update": false})"), "Later puts off any update, mandatory or not");
    }

    // An install the launcher cannot replace: the dialog says who updates it and offers no button
    // that would only fail; the next ordinary offer has its button back.
    const auto buttons = [&] {
        return page().eval(
            "() => [document.getElementById('update-now').hidden, document.getElementById('update-later').textContent]");
    };
    page().emit("update-available", merged(update(), J(R"({"SelfUpdate": false, "Notes": ""})")));
    page().expect(J(R"({"update": true})"));
    EXPECT_EQ(page().text("#update-notes"),
              "A new version is available. This copy of Orvex is updated by your system's package manager (for example, "
              "sudo apt upgrade).");
    EXPECT_JSON(buttons(), J(R"([true, "Close"])"));
    page().click("#update-later");
    page().expect(J(R"({"update": false})"));
    page().emit("update-available", update());
    EXPECT_JSON(buttons(), J(R"([false, "Later"])"));
    page().click("#update-later");

    page().answer("ApplyUpdate", hold());
    page().emit("update-available", update());
    page().click("#update-now");
    page().expect(J(R"({"status": "Updating launcher…", "statusError": false})"));
    EXPECT_EQ(page().eval("() => document.getElementById('update-now').disabled"), true);
    page().settle("ApplyUpdate", J(R"({"events": [["progress", {"percent": 40, "status": "Downloading Orvex 0.2.0…"}],
                                                 ["progress", {"percent": 100, "status": "Update staged. Restart to apply."}]],
                                      "value": null})"));
    waitSettled("ApplyUpdate", 1);
    page().settleTasks();
    page().expect(J(R"({"update": true, "status": "Update staged. Restart to apply.", "statusError": false, "progress": "100%"})"));
    EXPECT_EQ(page().eval("() => document.getElementById('update-now').disabled"), true) << "spent after success";

    page().load(baseline(Value{{"answers", Value{{"ApplyUpdate", fail("downloaded launcher failed verification: sha256 mismatch")}}}}));
    page().emit("update-available", update());
    page().click("#update-now");
    waitSettled("ApplyUpdate", 1);
    page().settleTasks();
    page().expect(J(R"({"update": true, "status": "downloaded launcher failed verification: sha256 mismatch", "statusError": true})"));
    EXPECT_EQ(page().eval("() => document.getElementById('update-now').disabled"), false) << "usable again after failure";
}

}  // namespace
}  // namespace orvex::pagetest
