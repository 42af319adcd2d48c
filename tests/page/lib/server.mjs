// Serves the page on loopback the way the window shell does: the page folder as the origin's
// root, index.html at "/", and the bridge script added to the document's head before the page's
// own script. Here the bridge is the fake one, preceded by the test's scripted configuration,
// which travels in the document address (?fake=N) so that every load has its own.
import { createServer } from "node:http";
import { readFileSync, existsSync, mkdtempSync, mkdirSync, writeFileSync, copyFileSync, readdirSync, statSync } from "node:fs";
import { join, dirname, extname, resolve, sep, relative } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const fakeBridgePath = join(here, "..", "fake-bridge.js");
export const sourcePageDir = resolve(here, "..", "..", "..", "frontend", "dist");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// The build-time settings: the values a staged page should carry, when the caller knows them
// (CTest passes the build's), and the values this harness fills into the sources itself.
export const expectedSettings = {
  siteDomain: process.env.ORVEX_SITE_DOMAIN || "",
  inviteUrl: process.env.ORVEX_COMMUNITY_INVITE_URL || "",
};
const fillSettings = {
  siteDomain: process.env.ORVEX_SITE_DOMAIN || "orvex.test",
  inviteUrl: process.env.ORVEX_COMMUNITY_INVITE_URL || "https://discord.test/orvex",
  webFontUrl: process.env.ORVEX_WEB_FONT_URL || "fonts/fonts.css",
};

// The page folder under test: ORVEX_PAGE_DIR (a build's staged copy), or else the sources with
// their placeholders filled in here as the build would (then a temporary folder that the caller
// removes: { dir, temporary }).
export function resolvePageDir() {
  if (process.env.ORVEX_PAGE_DIR) {
    const dir = resolve(process.env.ORVEX_PAGE_DIR);
    if (!existsSync(join(dir, "index.html"))) throw new Error(`ORVEX_PAGE_DIR ${dir} holds no index.html`);
    return { dir, temporary: false };
  }
  const out = mkdtempSync(join(tmpdir(), "orvex-page-"));
  const fill = {
    "@ORVEX_SITE_DOMAIN@": fillSettings.siteDomain,
    "@ORVEX_COMMUNITY_INVITE_URL@": fillSettings.inviteUrl,
    "@ORVEX_WEB_FONT_URL@": fillSettings.webFontUrl,
  };
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const from = join(dir, name);
      const to = join(out, relative(sourcePageDir, from));
      if (statSync(from).isDirectory()) {
        mkdirSync(to, { recursive: true });
        walk(from);
      } else if ([".html", ".css", ".js"].includes(extname(name))) {
        let text = readFileSync(from, "utf8");
        for (const [k, v] of Object.entries(fill)) text = text.split(k).join(v);
        writeFileSync(to, text);
      } else {
        copyFileSync(from, to);
      }
    }
  };
  walk(sourcePageDir);
  return { dir: out, temporary: true };
}

function inlineScript(source) {
  // Nothing in the text may close the element early.
  return `<script>${source.replace(/<\/(script)/gi, "<\\/$1")}</script>`;
}

export async function startPageServer(pageDir) {
  const configs = new Map();
  let nextId = 1;
  const requests = [];

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let path = decodeURIComponent(url.pathname);
    if (path === "/") path = "/index.html";
    const file = resolve(pageDir, "." + path);
    const inside = file === pageDir || file.startsWith(pageDir + sep);
    if (req.method !== "GET" || !inside || !existsSync(file) || !statSync(file).isFile()) {
      requests.push({ path, status: 404 });
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
      return;
    }
    requests.push({ path, status: 200 });
    let body = readFileSync(file);
    if (path === "/index.html") {
      const config = configs.get(url.searchParams.get("fake")) || {};
      const bridge =
        inlineScript(`window.__orvexFakeConfig = ${JSON.stringify(config).replace(/</g, "\\u003c")};`) +
        inlineScript(readFileSync(fakeBridgePath, "utf8"));
      const html = body.toString("utf8");
      const at = html.search(/<head[^>]*>/i);
      if (at < 0) throw new Error("index.html has no head");
      const end = html.indexOf(">", at) + 1;
      body = Buffer.from(html.slice(0, end) + bridge + html.slice(end), "utf8");
    }
    res.writeHead(200, {
      "content-type": TYPES[extname(file)] || "application/octet-stream",
      "cache-control": "no-store",
    });
    res.end(body);
  });

  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requests,
    // Registers a scripted bridge configuration; returns the document address that loads it.
    urlFor(config) {
      const id = String(nextId++);
      configs.set(id, config);
      return `${origin}/?fake=${id}`;
    },
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(() => ok());
      }),
  };
}
