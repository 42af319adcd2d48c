#!/usr/bin/env python3
"""Helpers of bench/staging.sh: makes the two client profiles, writes the naive pipeline's
scripts, and turns hyperfine's JSON files into the table of ratios.

  stagingtool.py generate WORK SCALE SCALE_SMALL
  stagingtool.py naive WORK PROFILE CA
  stagingtool.py table WORK
"""
import glob
import hashlib
import json
import os
import random
import shlex
import statistics
import subprocess
import sys

MIB = 1 << 20
KIB = 1 << 10
MOD_DIR = "Phoenix/Binaries/Win64/Mods/Orvex"

# profile -> (channel, description). The launcher picks a profile by its channel switch.
PROFILES = {"realistic": "release", "small": "staging"}


def layout(profile, scale):
    """[(dest, size)] of a profile, in manifest order."""
    files = []
    if profile == "realistic":
        # The shape of a real client: one big archive, a few medium ones, data and scripts.
        groups = [(1, 200 * MIB, "OrvexClient", ".pak"), (4, 40 * MIB, "paks/content", ".pak"),
                  (40, 1 * MIB, "data/chunk", ".bin"), (200, 8 * KIB, "scripts/script", ".lua")]
        for count, size, stem, ext in groups:
            for i in range(count):
                files.append((f"{MOD_DIR}/{stem}{i:03d}{ext}", max(1024, int(size * scale))))
    else:
        count = max(1, round(2000 * scale))
        for i in range(count):
            files.append((f"{MOD_DIR}/small/d{i // 100:02d}/f{i:04d}.bin", 4 * KIB))
    return files


def write_bytes(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if size <= 4 * MIB:
        with open(path, "wb") as f:
            f.write(random.Random(seed).randbytes(size))
        return
    # AES-CTR over zeros: deterministic, incompressible and far faster than Python's generator.
    key = hashlib.sha256(seed.encode()).hexdigest()[:32]
    with open(path, "wb") as f:
        openssl = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32,
                                    "-in", "/dev/zero"], stdout=subprocess.PIPE)
        left = size
        while left > 0:
            chunk = openssl.stdout.read(min(left, 4 * MIB))
            f.write(chunk)
            left -= len(chunk)
        openssl.kill()
        openssl.wait()


def generate(work, scale, scale_small):
    for profile in PROFILES:
        scale = scale_small if profile == "small" else scale
        src = os.path.join(work, "src", profile)
        for n, (dest, size) in enumerate(layout(profile, scale)):
            path = os.path.join(src, dest)
            if os.path.exists(path) and os.path.getsize(path) == size:
                continue
            write_bytes(path, size, f"{profile}/{n}/{dest}")


def manifest(work, profile):
    with open(os.path.join(work, "content", "client", PROFILES[profile], "manifest.json")) as f:
        return json.load(f)


def naive(work, profile, ca):
    """The same job by one tool per step and file: curl, stat, sha256sum, mv, cp."""
    m = manifest(work, profile)
    root = os.path.join(work, "naive", profile)
    lines = [
        "#!/usr/bin/env bash",
        "set -euo pipefail",
        f"cache={shlex.quote(root + '/cache')}",
        f"game={shlex.quote(root + '/game')}",
        f"ca={shlex.quote(ca)}",
        'mkdir -p "$cache"',
        "fetch() {  # sha256 size url",
        '  local c="$cache/$1"',
        '  [ -e "$c" ] && return 0',
        '  curl -sS --fail --cacert "$ca" -o "$c.partial" "$3"',
        '  [ "$(stat -c %s "$c.partial")" = "$2" ]',
        '  echo "$1  $c.partial" | sha256sum --quiet --strict -c -',
        '  mv "$c.partial" "$c"',
        "}",
        'made=""',
        "place() {  # sha256 dest",
        '  local d="$game/${2%/*}"',
        '  if [ "$d" != "$made" ]; then mkdir -p "$d"; made=$d; fi',
        '  cp "$cache/$1" "$game/$2"',
        "}",
    ]
    for f in m["files"]:
        lines.append(f"fetch {f['sha256']} {f['size']} {shlex.quote(f['url'])}")
    for f in m["files"]:
        lines.append(f"place {f['sha256']} {shlex.quote(f['dest'])}")
    path = os.path.join(work, "naive", f"{profile}.sh")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


# ---- the table ----------------------------------------------------------------------------------

def runs(work):
    """{command name: [seconds]} over every round's hyperfine JSON file."""
    out = {}
    for path in sorted(glob.glob(os.path.join(work, "results", "*-*.json"))):
        with open(path) as f:
            for r in json.load(f)["results"]:
                out.setdefault(r["command"], []).extend(r["times"])
    return out


def peak_kib(work, name):
    path = os.path.join(work, "results", f"rss-{name}.log")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        values = [int(line) for line in f if line.strip().isdigit()]
    return max(values) if values else None


def table(work):
    t = runs(work)
    with open(os.path.join(work, "results", "meta.json")) as f:
        meta = json.load(f)
    has_before = bool(meta.get("before"))

    def med(name):
        v = t.get(name)
        return statistics.median(v) if v else None

    def s(x):
        return f"{x:.2f} s" if x is not None else "—"

    def times(a, b):
        return f"{a / b:.1f}×" if a is not None and b is not None else "—"

    def over(a, b):
        return f"{a / b:.2f}" if a is not None and b is not None else "—"

    def row(cells, widths):
        return "| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))) + " |"

    def print_table(head, rows):
        widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
        print(row(head, widths))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in rows:
            print(row(r, widths))

    print()
    print(f"Staging benchmark — {meta['scale']}, {meta['rounds']} interleaved round(s), medians; load average "
          f"{meta['load_before']} before, {open('/proc/loadavg').read().split()[0]} after; {os.cpu_count()} cores")
    if has_before:
        print(f"before = {meta['before']}")
    print()
    head = ["profile", "naive"] + (["before"] if has_before else []) + ["launcher", "naive/launcher"] + \
        (["before/launcher"] if has_before else []) + ["cp -r + sync", "launcher/cp"]
    rows = []
    for profile, label in (("realistic", "realistic"), ("small", "many small")):
        info = meta["profiles"][profile]
        for mode in ("cold", "warm"):
            name = f"{label} {mode}" + (f" ({info['files']} files, {info['mib']:.0f} MiB)" if mode == "cold" else "")
            n, l, b = med(f"naive-{mode}-{profile}"), med(f"launcher-{mode}-{profile}"), med(f"before-{mode}-{profile}")
            cp = med(f"cp-{profile}") if mode == "warm" else None
            rows.append([name, s(n)] + ([s(b)] if has_before else []) + [s(l), times(n, l)] +
                        ([times(b, l)] if has_before else []) + [s(cp) if cp else "—", over(l, cp) if cp else "—"])
    print_table(head, rows)
    print()
    shaped = [p for p in ("realistic", "small") if t.get(f"shaped-{p}")]
    if shaped:
        print(f"Shaped line (proxy: +{meta['rtt_ms']:g} ms round trip, {meta['rate_mbit']:g} Mbit/s), cold:")
        print()
        head = ["profile", "bytes alone"] + (["before", "before/bytes"] if has_before else []) + \
            ["launcher", "launcher/bytes"]
        rows = []
        for p in shaped:
            info = meta["profiles"][p]
            alone = info["bytes"] * 8 / (meta["rate_mbit"] * 1e6)
            l, b = med(f"shaped-{p}"), med(f"before-shaped-{p}")
            label = "realistic" if p == "realistic" else "many small"
            rows.append([label, s(alone)] + ([s(b), over(b, alone)] if has_before else []) + [s(l), over(l, alone)])
        print_table(head, rows)
        if meta.get("line_check"):
            lc = meta["line_check"]
            print(f"\nline check: one curl of {lc['mib']:.0f} MiB through the proxy: {lc['seconds']:.2f} s, "
                  f"{lc['mbit']:.0f} Mbit/s including its connection set-up")
        print()
    print("every run (seconds):")
    for name in sorted(t):
        print(f"  {name:<26} " + " ".join(f"{x:.2f}" for x in t[name]))
    peaks = {name: peak_kib(work, name) for name in sorted(t) if not name.startswith(("naive", "cp"))}
    peaks = {k: v for k, v in peaks.items() if v}
    if peaks:
        print()
        print("peak memory (max RSS): " + ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in peaks.items()))


def main():
    cmd = sys.argv[1]
    if cmd == "generate":
        generate(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    elif cmd == "naive":
        naive(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "table":
        table(sys.argv[2])
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
