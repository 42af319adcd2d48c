// The settings view, the account forms, the outside links and the update dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, T } from "./lib/harness.mjs";
import { baseline, ok, fail, hold, PROFILE, SETTINGS, UPDATE, STATUS_READY, GAME_ROOT } from "./lib/fixtures.mjs";

const suite = pageSuite(import.meta.url);

function settingsView(page) {
  return page.eval(() => {
    const checked = document.querySelector('input[name="channel"]:checked');
    const path = document.getElementById("install-path");
    return {
      channel: checked ? checked.value : null,
      path: path.value,
      placeholder: path.placeholder,
      cache: document.getElementById("cache-size").textContent,
      about: document.getElementById("about-lede").textContent,
    };
  });
}

async function openSettings(page, n) {
  await page.click('.nav[data-nav="settings"]');
  await page.waitFor((k) => window.fakeBridge.settledCount("GetSettings") === k, [n], `GetSettings #${n}`);
  await page.settleTasks();
}

test("the settings view loads the snapshot each time it is shown", T, async () => {
  const page = suite.page;
  const cases = [
    { snap: SETTINGS, want: { channel: "release", path: "", placeholder: GAME_ROOT, cache: "700.0 MB", about: "Orvex Launcher v0.1.0" } },
    { snap: { ...SETTINGS, channel: "dev", install_path: "D:/Games/HL", game_root: "D:/Games/HL", launcher_version: "0.2.0" },
      want: { channel: "dev", path: "D:/Games/HL", placeholder: "D:/Games/HL", about: "Orvex Launcher v0.2.0" } },
    // empty channel means release; no game folder known gives the hint text
    { snap: { channel: "", install_path: "", cache_bytes: 0, launcher_version: "", game_root: "" },
      want: { channel: "release", placeholder: "auto-detected from Steam", cache: "0 B", about: "Orvex Launcher v0.1.0" } },
    { snap: { ...SETTINGS, channel: "staging" }, want: { channel: "staging" } },
    // a channel none of the choices has leaves the selection as it was
    { snap: { ...SETTINGS, channel: "nightly" }, want: { channel: "staging" } },
    { snap: { ...SETTINGS, cache_bytes: undefined }, want: { cache: "0 B" } },
  ];
  await page.load(baseline({ queues: { GetSettings: cases.map((c) => ok(c.snap)) } }));
  assert.equal(await page.text("#cache-size"), "—", "nothing is loaded before the view is shown");
  for (let i = 0; i < cases.length; i++) {
    // unsaved text in the field goes when the view is shown again
    if (i > 0) await page.type("#install-path", "unsaved text");
    await page.click('.nav[data-nav="play"]');
    await openSettings(page, i + 1);
    const got = await settingsView(page);
    const want = cases[i].want;
    const picked = {};
    for (const k of Object.keys(want)) picked[k] = got[k];
    assert.deepEqual(picked, want, JSON.stringify(cases[i].snap));
    assert.notEqual(got.path, "unsaved text");
  }
  assert.equal((await page.fake.calls("SetChannel")).length, 0, "loading a channel does not set it");
});

test("a failed GetSettings only warns in the console", T, async () => {
  const page = suite.page;
  await page.load(baseline({ queues: { GetSettings: [ok(SETTINGS), fail("settings unavailable")] } }));
  await openSettings(page, 1);
  const before = await settingsView(page);
  await page.click('.nav[data-nav="play"]');
  await openSettings(page, 2);
  assert.deepEqual(await settingsView(page), before);
  const warnings = await page.fake.warnings();
  assert.equal(warnings.length, 1);
  assert.match(warnings[0], /^GetSettings: settings unavailable/);
  await page.expect({ status: "Ready. Pick a server or enter one manually.", statusError: false });
});

test("humanBytes: sizes in units of 1024, rounded half up", T, async () => {
  const page = suite.page;
  const cases = [
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [2304, "2.3 KB"], [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"], [123456789, "117.7 MB"], [1073741823, "1024.0 MB"], [1073741824, "1.00 GB"],
    [5905580032, "5.50 GB"], [1084479242, "1.01 GB"],
  ];
  await page.load(baseline({ queues: { GetSettings: cases.map(([n]) => ok({ ...SETTINGS, cache_bytes: n })) } }));
  for (let i = 0; i < cases.length; i++) {
    await page.click('.nav[data-nav="play"]');
    await openSettings(page, i + 1);
    assert.equal(await page.text("#cache-size"), cases[i][1], `${cases[i][0]} bytes`);
  }
});

test("channel choice: switch, and a refused switch", T, async () => {
  const page = suite.page;
  await page.load(baseline({
    answers: { SetChannel: { events: [["status", { ...STATUS_READY, channel: "staging" }]], value: null } },
  }));
  await openSettings(page, 1);
  await page.click('.channel:has(input[value="staging"])');
  await page.waitFor(() => window.fakeBridge.settledCount("SetChannel") === 1, [], "SetChannel");
  await page.settleTasks();
  assert.deepEqual((await page.fake.calls("SetChannel")).map((c) => c.args), [["staging"]]);
  await page.expect({ badge: "staging", status: "Channel switched to staging.", statusError: false });

  await page.fake.answer("SetChannel", fail("unknown channel — try release, staging or dev"));
  await page.click('.channel:has(input[value="dev"])');
  await page.waitFor(() => window.fakeBridge.settledCount("SetChannel") === 2, [], "SetChannel");
  await page.settleTasks();
  await page.expect({ badge: "staging", status: "unknown channel — try release, staging or dev", statusError: true });
  assert.equal((await settingsView(page)).channel, "dev", "the choice stays on the new value");
});

test("clear cache and save install path", T, async () => {
  const page = suite.page;
  await page.load(baseline({
    queues: { GetSettings: [ok(SETTINGS), ok({ ...SETTINGS, cache_bytes: 0 }), ok({ ...SETTINGS, install_path: "  /games/Hogwarts Legacy  " })] },
  }));
  await openSettings(page, 1);
  await page.click("#btn-clear-cache");
  await page.waitFor(() => window.fakeBridge.settledCount("GetSettings") === 2, [], "the reload after clearing");
  await page.settleTasks();
  await page.expect({ status: "Cache cleared.", statusError: false });
  assert.equal(await page.text("#cache-size"), "0 B");

  // The path goes to the service exactly as typed.
  await page.type("#install-path", "  /games/Hogwarts Legacy  ");
  await page.click("#btn-save-path");
  await page.waitFor(() => window.fakeBridge.settledCount("GetSettings") === 3, [], "the reload after saving");
  await page.settleTasks();
  await page.expect({ status: "Install path saved.", statusError: false });
  await page.type("#install-path", "");
  await page.click("#btn-save-path");
  await page.waitFor(() => window.fakeBridge.settledCount("SetInstallPath") === 2, [], "SetInstallPath");
  assert.deepEqual((await page.fake.calls("SetInstallPath")).map((c) => c.args), [["  /games/Hogwarts Legacy  "], [""]]);

  await page.fake.answer("ClearCache", fail("remove /data/Orvex/cache: permission denied"));
  await page.fake.answer("SetInstallPath", fail("path doesn't exist: /nope"));
  const cases = [
    ["#btn-clear-cache", "ClearCache", "remove /data/Orvex/cache: permission denied"],
    ["#btn-save-path", "SetInstallPath", "path doesn't exist: /nope"],
  ];
  for (const [button, op, message] of cases) {
    const loads = (await page.fake.calls("GetSettings")).length;
    const n = (await page.fake.calls(op)).length;
    await page.click(button);
    await page.waitFor((o, k) => window.fakeBridge.settledCount(o) === k, [op, n + 1], op);
    await page.settleTasks();
    await page.expect({ status: message, statusError: true }, op);
    assert.equal((await page.fake.calls("GetSettings")).length, loads, `no reload after a failed ${op}`);
  }
});

test("account form: fill, save a display name, refuse a blank one", T, async () => {
  const page = suite.page;
  const profile = { ...PROFILE, discord_id: "81234", avatar_seed: "seed-1" };
  await page.load(baseline({ answers: { GetProfile: ok(profile) } }));
  await page.click('.nav[data-nav="account"]');
  assert.deepEqual([await page.value("#acct-name"), await page.value("#acct-discord")], [PROFILE.display_name, PROFILE.discord_handle]);

  for (const blank of ["", "    "]) {
    await page.type("#acct-name", blank);
    await page.click("#btn-save-name");
    await page.expect({ status: "Display name cannot be empty.", statusError: true });
  }
  assert.deepEqual(await page.fake.calls("SaveProfile"), []);

  // Every other key of the shown profile goes along, the handle included.
  await page.type("#acct-name", "  Nova Quill ");
  await page.type("#acct-discord", "@not-saved-here");
  await page.click("#btn-save-name");
  await page.waitFor(() => window.fakeBridge.settledCount("SaveProfile") === 1, [], "SaveProfile");
  await page.settleTasks();
  assert.deepEqual((await page.fake.calls("SaveProfile"))[0].args, [{ ...profile, display_name: "Nova Quill" }]);
  await page.expect({ status: "Display name saved.", statusError: false, chipName: "Nova Quill", profileName: "Nova Quill" });

  await page.fake.answer("SaveProfile", fail("could not save settings: read-only file system"));
  await page.type("#acct-name", "Other");
  await page.click("#btn-save-name");
  await page.waitFor(() => window.fakeBridge.settledCount("SaveProfile") === 2, [], "SaveProfile");
  await page.settleTasks();
  await page.expect({ status: "could not save settings: read-only file system", statusError: true, chipName: "Nova Quill" });

  // Showing the view again refills the form from the shown profile.
  await page.click('.nav[data-nav="play"]');
  await page.click("#userchip");
  assert.deepEqual([await page.value("#acct-name"), await page.value("#acct-discord")], ["Nova Quill", PROFILE.discord_handle]);
});

test("Discord button: save the handle, open the link; a failure skips the later steps", T, async () => {
  const page = suite.page;
  const cases = [
    { what: "empty handle: only the link opens", profile: PROFILE, typed: "  ", answers: {},
      ops: ["OpenDiscordOAuth"], want: { chipSub: PROFILE.discord_handle, status: "Ready. Pick a server or enter one manually." } },
    { what: "a handle is saved, then the link opens", profile: { display_name: "Ada", signed_in_at: "x" }, typed: " @ada_l ", answers: {},
      ops: ["SaveProfile", "OpenDiscordOAuth"], saved: { display_name: "Ada", signed_in_at: "x", discord_handle: "@ada_l" },
      want: { chipSub: "@ada_l", profileSub: "Linked to Discord · @ada_l", chipLetter: "a", status: "Discord handle saved.", statusError: false } },
    { what: "no display name: Wizard", profile: {}, typed: "@owl", answers: {},
      ops: ["SaveProfile", "OpenDiscordOAuth"], saved: { display_name: "Wizard", discord_handle: "@owl" },
      want: { chipName: "Wizard", status: "Discord handle saved." } },
    { what: "save fails: the link does not open", profile: PROFILE, typed: "@new", answers: { SaveProfile: fail("disk full") },
      ops: ["SaveProfile"], want: { chipSub: PROFILE.discord_handle, status: "disk full", statusError: true } },
    { what: "opening fails: the profile is not shown changed", profile: PROFILE, typed: "@new", answers: { OpenDiscordOAuth: fail("no handler for https") },
      ops: ["SaveProfile", "OpenDiscordOAuth"], want: { chipSub: PROFILE.discord_handle, status: "no handler for https", statusError: true } },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: { GetProfile: ok(c.profile), ...c.answers } }));
    // The overlay covers a page without a display name; sign in to reach the form.
    if (!c.profile.display_name) await page.eval(() => { document.getElementById("login-modal").hidden = true; });
    await page.click('.nav[data-nav="account"]');
    await page.type("#acct-discord", c.typed);
    const before = (await page.fake.ops()).length;
    await page.click("#btn-discord");
    await page.waitFor((n, k) => window.fakeBridge.calls().slice(n).filter((x) => x.settled).length === k,
      [before, c.ops.length], c.what);
    await page.settleTasks();
    const after = (await page.fake.calls()).slice(before);
    assert.deepEqual(after.map((x) => x.op), c.ops, c.what);
    if (c.saved) assert.deepEqual(after[0].args, [c.saved], c.what);
    assert.deepEqual(after.find((x) => x.op === "OpenDiscordOAuth")?.args ?? [], [], c.what);
    await page.expect(c.want, c.what);
  }
});

test("sign out: back to the overlay; a failure keeps the profile", T, async () => {
  const page = suite.page;
  await page.load(baseline({ answers: { SignOut: fail("could not save settings: disk full") } }));
  await page.click("#userchip");
  await page.click("#btn-signout");
  await page.waitFor(() => window.fakeBridge.settledCount("SignOut") === 1, [], "SignOut");
  await page.settleTasks();
  await page.expect({ status: "could not save settings: disk full", statusError: true, login: false, chipName: PROFILE.display_name });

  await page.fake.answer("SignOut", ok(null));
  await page.click("#btn-signout");
  await page.waitFor(() => !document.getElementById("login-modal").hidden, [], "the overlay");
  await page.expect({
    status: "Signed out.", statusError: false, chipName: "Guest", chipSub: "Not signed in", chipLetter: "W",
    profileName: "Guest", profileSub: "Local profile · not signed in", name: PROFILE.display_name,
  });
  assert.deepEqual((await page.fake.calls("SignOut"))[1].args, []);
});

test("the About links open the community link and never navigate", T, async () => {
  const page = suite.page;
  await page.load(baseline({ answers: { OpenDiscordOAuth: fail("no browser") } }));
  await openSettings(page, 1);
  const links = await page.eval(() =>
    Array.from(document.querySelectorAll("[data-open]")).map((a) => ({ text: a.textContent, open: a.getAttribute("data-open"), cls: a.className })));
  assert.equal(links.length, 2);
  assert.equal(links[1].text, "Discord");
  const href = await page.eval(() => location.href);
  for (let i = 1; i <= links.length; i++) {
    await page.click(`.lnk:nth-of-type(${i})`);
    await page.waitFor((k) => window.fakeBridge.settledCount("OpenDiscordOAuth") === k, [i], `link ${i}`);
  }
  await page.settleTasks();
  assert.deepEqual((await page.fake.calls("OpenDiscordOAuth")).map((c) => c.args), [[], []]);
  assert.equal(await page.eval(() => location.href), href);
  await page.expect({ status: "Ready. Pick a server or enter one manually.", statusError: false }, "failures are not shown");
});

test("update dialog: notes, Later, Update now disabled after success and usable after failure", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  await page.expect({ update: false });
  const cases = [
    [{ ...UPDATE, Notes: "" }, "A new version is available."],
    [{ ...UPDATE, Notes: "<b>Bold</b> & fixes" }, "<b>Bold</b> & fixes"],
    [{ ...UPDATE, Mandatory: true, Version: "1.0.0", Notes: UPDATE.Notes }, UPDATE.Notes],
  ];
  for (const [info, notes] of cases) {
    await page.fake.emit("update-available", info);
    await page.expect({ update: true });
    assert.equal(await page.text("#update-title"), `Orvex ${info.Version}`);
    assert.equal(await page.text("#update-notes"), notes);
    assert.equal(await page.eval(() => document.querySelector("#update-notes b")), null);
    await page.click("#update-later");
    await page.expect({ update: false }, "Later puts off any update, mandatory or not");
  }

  // An install the launcher cannot replace: the dialog says who updates it and offers no button
  // that would only fail; the next ordinary offer has its button back.
  const buttons = () => page.eval(() => [document.getElementById("update-now").hidden, document.getElementById("update-later").textContent]);
  await page.fake.emit("update-available", { ...UPDATE, SelfUpdate: false, Notes: "" });
  await page.expect({ update: true });
  assert.equal(await page.text("#update-notes"),
    "A new version is available. This copy of Orvex is updated by your system's package manager (for example, sudo apt upgrade).");
  assert.deepEqual(await buttons(), [true, "Close"]);
  await page.click("#update-later");
  await page.expect({ update: false });
  await page.fake.emit("update-available", UPDATE);
  assert.deepEqual(await buttons(), [false, "Later"]);
  await page.click("#update-later");

  await page.fake.answer("ApplyUpdate", hold);
  await page.fake.emit("update-available", UPDATE);
  await page.click("#update-now");
  await page.expect({ status: "Updating launcher…", statusError: false });
  assert.equal(await page.eval(() => document.getElementById("update-now").disabled), true);
  await page.fake.settle("ApplyUpdate", {
    events: [["progress", { percent: 40, status: "Downloading Orvex 0.2.0…" }], ["progress", { percent: 100, status: "Update staged. Restart to apply." }]],
    value: null,
  });
  await page.waitFor(() => window.fakeBridge.settledCount("ApplyUpdate") === 1, [], "ApplyUpdate");
  await page.settleTasks();
  await page.expect({ update: true, status: "Update staged. Restart to apply.", statusError: false, progress: "100%" });
  assert.equal(await page.eval(() => document.getElementById("update-now").disabled), true, "spent after success");

  await page.load(baseline({ answers: { ApplyUpdate: fail("downloaded launcher failed verification: sha256 mismatch") } }));
  await page.fake.emit("update-available", UPDATE);
  await page.click("#update-now");
  await page.waitFor(() => window.fakeBridge.settledCount("ApplyUpdate") === 1, [], "ApplyUpdate");
  await page.settleTasks();
  await page.expect({ update: true, status: "downloaded launcher failed verification: sha256 mismatch", statusError: true });
  assert.equal(await page.eval(() => document.getElementById("update-now").disabled), false, "usable again after failure");
});
