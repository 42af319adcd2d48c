// The web engines that the page tests run in. An engine is a WebDriver server program, the
// capabilities that make it start a browser, and whether it needs an X display. The suite picks
// one by name from ORVEX_PAGE_ENGINE (default chromium).
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProcess, stopProcess, delay } from "./webdriver.mjs";

function firstExisting(paths) {
  return paths.find((p) => p && existsSync(p)) || paths[paths.length - 1];
}

export const engines = {
  chromium: {
    name: "chromium",
    needsDisplay: false,
    driver: () => process.env.ORVEX_CHROMEDRIVER || "/usr/bin/chromedriver",
    driverArgs: [],
    capabilities: ({ scratch }) => ({
      capabilities: {
        alwaysMatch: {
          "goog:chromeOptions": {
            binary: process.env.ORVEX_CHROMIUM || "/usr/bin/chromium",
            args: [
              "--headless=new",
              "--no-sandbox",
              "--disable-gpu",
              "--no-first-run",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--window-size=1100,720",
              `--user-data-dir=${join(scratch, "profile")}`,
            ],
          },
        },
      },
    }),
  },

  // WebKitGTK through WebKitWebDriver. The browser program must allow automation; Debian's
  // libwebkit2gtk-4.1-0 ships MiniBrowser, which does with --automation. Another WebKitGTK host
  // that serves the same purpose can be named with ORVEX_WEBKIT_BROWSER (and its arguments,
  // separated by blanks, with ORVEX_WEBKIT_BROWSER_ARGS).
  webkitgtk: {
    name: "webkitgtk",
    needsDisplay: true,
    driver: () => process.env.ORVEX_WEBKITWEBDRIVER || "/usr/bin/WebKitWebDriver",
    driverArgs: [],
    capabilities: () => ({
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": {
            binary:
              process.env.ORVEX_WEBKIT_BROWSER ||
              firstExisting([
                "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                "/usr/libexec/webkit2gtk-4.1/MiniBrowser",
              ]),
            args: process.env.ORVEX_WEBKIT_BROWSER
              ? (process.env.ORVEX_WEBKIT_BROWSER_ARGS || "").split(" ").filter(Boolean)
              : ["--automation"],
          },
        },
      },
    }),
  },
};

export function engineByName(name) {
  const engine = engines[name];
  if (!engine) throw new Error(`unknown page test engine '${name}' (known: ${Object.keys(engines).join(", ")})`);
  return engine;
}

// A private X server on a free display number, chosen by Xvfb itself (-displayfd).
export async function startXvfb({ logPath, limitMs = 15_000 } = {}) {
  const proc = startProcess(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp", "-noreset"],
    { logPath, extraStdio: ["pipe"] },
  );
  const pipe = proc.child.stdio[3];
  const display = await Promise.race([
    new Promise((resolve) => {
      let buf = "";
      pipe.on("data", (chunk) => {
        buf += chunk;
        if (buf.includes("\n")) resolve(buf.trim());
      });
    }),
    proc.exited.then((how) => Promise.reject(new Error(`Xvfb exited at start (${JSON.stringify(how)})`))),
    delay(limitMs).then(() => Promise.reject(new Error(`Xvfb gave no display within ${limitMs} ms`))),
  ]).catch(async (err) => {
    await stopProcess(proc);
    throw err;
  });
  pipe.destroy();
  return { proc, display: `:${display}` };
}

export function scratchDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
