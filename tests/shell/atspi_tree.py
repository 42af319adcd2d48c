#!/usr/bin/python3
"""Reads a window's accessibility tree over AT-SPI, as a screen reader does, and waits until it
holds what the caller looks for.

    atspi_tree.py --frame Orvex --want 'push button=Play' --want 'status bar:Ready.' [--limit 60]

Each --want is a role (AT-SPI's role name) and either '=NAME' (the accessible name), '^=START'
(a name that begins so) or ':TEXT' (the text it holds), optionally followed by '[state,state]'
(states it must have). The tree is read again whenever the application reports a change
(children, names, states, text, a loaded document), and once a second besides in case a change
came before our listeners were known to the application. Prints the tree as JSON lines (depth,
role, name, states, attributes, and text and value where it has them) and exits 0 once every want
is met, or 1 with the last tree when --limit seconds pass first. Runs against the session bus in
DBUS_SESSION_BUS_ADDRESS, whose accessibility bus it asks for.
"""
import argparse
import json
import re
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# The interface getters this Debian ships are marked deprecated in favour of names it lacks.
warnings.filterwarnings("ignore", category=DeprecationWarning)

EVENTS = [
    "object:children-changed",
    "object:property-change:accessible-name",
    "object:state-changed",
    "object:text-changed",
    "object:selection-changed",
    "focus:",
    "document:load-complete",
]

WANT = re.compile(r"^(?P<role>[a-z ]+)(?:(?P<prefix>\^?)=(?P<name>[^\[]*)|:(?P<text>[^\[]*))(?:\[(?P<states>[a-z ,_-]+)\])?$")

# A web page's tree is a few hundred nodes; a runaway tree (a loop through a broken parent link)
# must not hang the reader.
MAX_NODES = 5000


def parse_want(spec):
    m = WANT.match(spec)
    if not m:
        raise SystemExit(f"atspi_tree: bad --want {spec!r}: ROLE=NAME or ROLE:TEXT, then [states]")
    states = [s.strip() for s in (m.group("states") or "").split(",") if s.strip()]
    return {"spec": spec, "role": m.group("role"), "name": m.group("name"), "prefix": m.group("prefix") == "^",
            "text": m.group("text"), "states": states}


def node_of(acc, depth):
    node = {"depth": depth, "role": acc.get_role_name() or "", "name": acc.get_name() or ""}
    states = acc.get_state_set()
    node["states"] = sorted(Atspi.StateType(s).value_nick for s in states.get_states())
    node["attributes"] = dict(acc.get_attributes() or {})
    text = acc.get_text_iface()
    if text is not None:
        count = Atspi.Text.get_character_count(text)
        node["text"] = Atspi.Text.get_text(text, 0, count) if count > 0 else ""
    value = acc.get_value_iface()
    if value is not None:
        node["value"] = [Atspi.Value.get_minimum_value(value), Atspi.Value.get_current_value(value),
                         Atspi.Value.get_maximum_value(value)]
    return node


def flatten(root):
    out = []
    stack = [(root, 0)]
    while stack and len(out) < MAX_NODES:
        acc, depth = stack.pop()
        try:
            out.append(node_of(acc, depth))
            children = [acc.get_child_at_index(i) for i in range(acc.get_child_count())]
        except GLib.Error:
            continue  # gone while we looked: the next change reads it again
        stack.extend((c, depth + 1) for c in reversed(children) if c is not None)
    return out


def matches(node, want):
    if node["role"] != want["role"]:
        return False
    if want["name"] is not None:
        if want["prefix"] and not node["name"].startswith(want["name"]):
            return False
        if not want["prefix"] and node["name"] != want["name"]:
            return False
    if want["text"] is not None and node.get("text", "").strip() != want["text"]:
        return False
    return all(s in node["states"] for s in want["states"])


def frame_app(frame_name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            for j in range(app.get_child_count()):
                child = app.get_child_at_index(j)
                if child is not None and child.get_role() == Atspi.Role.FRAME and child.get_name() == frame_name:
                    return app
        except GLib.Error:
            continue
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frame", required=True, help="the name of the window's frame")
    ap.add_argument("--want", action="append", default=[], type=parse_want)
    ap.add_argument("--limit", type=float, default=60)
    args = ap.parse_args()

    if Atspi.init() not in (0, 1):
        print("atspi_tree: cannot reach the accessibility bus", file=sys.stderr)
        return 2
    loop = GLib.MainLoop()
    state = {"tree": [], "met": False, "pending": False}

    def scan():
        state["pending"] = False
        app = frame_app(args.frame)
        if app is None:
            state["tree"] = []
            return False
        # What the library cached may be older than the change that woke us.
        app.clear_cache()
        state["tree"] = flatten(app)
        if all(any(matches(n, w) for n in state["tree"]) for w in args.want):
            state["met"] = True
            loop.quit()
        return False

    def soon(_event=None):
        if not state["pending"]:
            state["pending"] = True
            GLib.idle_add(scan)

    listener = Atspi.EventListener.new(soon)
    for kind in EVENTS:
        listener.register(kind)
    GLib.timeout_add(1000, lambda: (soon(), True)[1])
    GLib.timeout_add(int(args.limit * 1000), lambda: (loop.quit(), False)[1])
    soon()
    loop.run()

    for node in state["tree"]:
        print(json.dumps(node, ensure_ascii=False))
    if not state["met"]:
        missing = [w["spec"] for w in args.want if not any(matches(n, w) for n in state["tree"])]
        print("atspi_tree: not found within %g s: %s" % (args.limit, "; ".join(missing)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
