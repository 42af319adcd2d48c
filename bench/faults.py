#!/usr/bin/env python3
"""Staging over a player's line with faults: a seeded series of cold headless sessions
(`--headless --sync-only`) through bench/shapedproxy.py's FaultyLine, each meeting random faults
(a 60 s stall mid-body, a cut after half a body, a connection reset, a 2 KiB/s trickle, a 503 with
Retry-After), beside the same line without faults. Prints one table: sessions completed, bytes
fetched over bytes needed, time against the faultless line. A benchmark, never a test.

  faults.py --launcher EXE --publish EXE --pki DIR --port PORT --work DIR
            [--sessions 50] [--seed 1] [--max-faults 2] [--baseline 3] [--scale 1]
            [--rtt-ms 50] [--rate-mbit 100] [--stall 60] [--trickle 20] [--limit 900]
"""
import argparse
import asyncio
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shapedproxy import FAULTS, FaultyLine  # noqa: E402
from stagingtool import write_bytes  # noqa: E402

MIB = 1 << 20
KIB = 1 << 10
MOD_DIR = "Phoenix/Binaries/Win64/Mods/Orvex"


def layout(scale):
    """A client of the realistic shape, a tenth of its size: one big archive, a few medium
    ones, data and scripts."""
    groups = [(1, 20 * MIB, "OrvexClient", ".pak"), (4, 4 * MIB, "paks/content", ".pak"),
              (20, 256 * KIB, "data/chunk", ".bin"), (60, 8 * KIB, "scripts/script", ".lua")]
    return [(f"{MOD_DIR}/{stem}{i:03d}{ext}", max(1024, int(size * scale)))
            for count, size, stem, ext in groups for i in range(count)]


def main():
    ap = argparse.ArgumentParser()
    for name in ("--launcher", "--publish", "--pki", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--sessions", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--max-faults", type=int, default=2)
    ap.add_argument("--baseline", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1)
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--rate-mbit", type=float, default=100)
    ap.add_argument("--stall", type=float, default=60)
    ap.add_argument("--trickle", type=float, default=20)
    ap.add_argument("--limit", type=float, default=900, help="seconds a session may take before it counts as failed")
    a = ap.parse_args()

    work = os.path.abspath(a.work)
    files = layout(a.scale)
    src, content = os.path.join(work, "src"), os.path.join(work, "content")
    stamp = f"scale={a.scale} port={a.port}"
    if not os.path.exists(os.path.join(work, "stamp")) or open(os.path.join(work, "stamp")).read() != stamp:
        shutil.rmtree(work, ignore_errors=True)
        for n, (dest, size) in enumerate(files):
            write_bytes(os.path.join(src, dest), size, f"faults/{n}/{dest}")
        subprocess.run([a.publish, "client", "--from", src, "--out", content, "--channel", "release", "--version",
                        "bench-faults", "--base-url", f"https://localhost:{a.port}"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(work, "stamp"), "w") as f:
            f.write(stamp)
    needed = sum(size for _, size in files)
    # Which URL serves which file: the published manifest says.
    import json
    with open(os.path.join(content, "client", "release", "manifest.json")) as f:
        manifest = json.load(f)
    targets = [(e["url"].split(f"localhost:{a.port}", 1)[1], e["size"]) for e in manifest["files"]]

    home = os.path.join(work, "home")
    game = os.path.join(home, ".steam/steam/steamapps/common/Hogwarts Legacy")
    os.makedirs(os.path.join(game, "Phoenix/Binaries/Win64"), exist_ok=True)
    with open(os.path.join(game, "Phoenix/Binaries/Win64/HogwartsLegacy-Win64-Shipping.exe"), "w") as f:
        f.write("stand-in for the game executable\n")
    run = os.path.join(work, "run")
    os.makedirs(run, exist_ok=True)

    line = FaultyLine(content, os.path.join(a.pki, "server.pem"), os.path.join(a.pki, "server.key"),
                      a.rtt_ms, a.rate_mbit, a.stall, a.trickle)
    loop = asyncio.new_event_loop()
    started = threading.Event()

    def serve():
        asyncio.set_event_loop(loop)
        loop.run_until_complete(line.start(a.port))
        started.set()
        loop.run_forever()

    threading.Thread(target=serve, daemon=True).start()
    started.wait(30)

    def on_line(f):
        done = threading.Event()
        out = []
        loop.call_soon_threadsafe(lambda: (out.append(f()), done.set()))
        done.wait()
        return out[0]

    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(HOME=home, LOCALAPPDATA=os.path.join(work, "appdata"), XDG_DATA_HOME=os.path.join(work, "xdg"),
               XDG_CONFIG_HOME=os.path.join(work, "xdg"))

    def session(plan):
        for d in (os.path.join(work, "appdata/Orvex/cache"), os.path.join(work, "appdata/Orvex/state"),
                  os.path.join(game, "Phoenix/Binaries/Win64/Mods")):
            shutil.rmtree(d, ignore_errors=True)
        on_line(lambda: line.reset(plan))
        t0 = time.monotonic()
        try:
            r = subprocess.run([a.launcher, "--headless", "--sync-only"], cwd=run, env=env, timeout=a.limit,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            ok, err = r.returncode == 0, r.stderr.strip().splitlines()[-1:] if r.returncode else []
        except subprocess.TimeoutExpired:
            ok, err = False, ["timed out"]
        took = time.monotonic() - t0
        sent, met, asked = on_line(lambda: (line.sent, list(line.met), line.requests))
        return ok, took, sent, met, err + [f"({asked} file requests)"]

    print(f"client: {len(files)} files, {needed / 1e6:.1f} MB; line: +{a.rtt_ms:g} ms, {a.rate_mbit:g} Mbit/s",
          file=sys.stderr)
    base = []
    for i in range(a.baseline):
        ok, took, sent, _, err = session({})
        if not ok:
            sys.exit(f"the faultless line failed: {' '.join(err)}")
        base.append(took)
        print(f"  faultless {i + 1}: {took:.1f} s, {sent / needed:.3f} of the bytes ({sent} of {needed}) {' '.join(err)}", file=sys.stderr)
    baseline = statistics.median(base)

    rng = random.Random(a.seed)
    weights = [size for _, size in targets]
    rows = []
    for i in range(a.sessions):
        plan = {}
        for _ in range(rng.randint(1, a.max_faults)):
            # A fault hits the file in flight at a random moment: a big one more often.
            target = rng.choices(targets, weights)[0][0]
            plan[target] = rng.choice(FAULTS)
        ok, took, sent, met, err = session(plan)
        rows.append((ok, took / baseline, sent / needed, [k for _, k in met]))
        print(f"  session {i + 1}: {'ok' if ok else 'FAILED'} {took:.1f} s, {sent / needed:.3f} of the bytes, "
              f"faults {','.join(k for _, k in met) or 'none met'} {' '.join(err)}", file=sys.stderr)

    def row(name, picked):
        if not picked:
            return f"| {name} | 0 | – | – | – |"
        done = sum(1 for r in picked if r[0])
        ratio = [r[2] for r in picked]
        times = [r[1] for r in picked]
        return (f"| {name} | {len(picked)} | {done}/{len(picked)} ({100 * done / len(picked):.0f} %) | "
                f"{statistics.median(ratio):.3f} (max {max(ratio):.3f}) | "
                f"{statistics.median(times):.2f}× (max {max(times):.2f}×) |")

    print()
    print(f"Seed {a.seed}, {a.sessions} sessions of 1–{a.max_faults} faults; faultless line "
          f"{baseline:.1f} s (median of {a.baseline}).")
    print()
    print("| faults met | sessions | completed | bytes fetched ÷ needed, median | time ÷ faultless, median |")
    print("|---|---|---|---|---|")
    for kind in FAULTS:
        print(row(kind, [r for r in rows if kind in r[3]]))
    print(row("all sessions", rows))


if __name__ == "__main__":
    main()
