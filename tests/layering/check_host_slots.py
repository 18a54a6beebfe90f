#!/usr/bin/env python3
"""Keeps the daemon core's host interfaces for calls up the order of rooms.

A room of an ordered library (ORDERED in check_room_order.py) asks the rooms
above it through its host interface: a class named `...Host` of pure virtual
members, which the library's facade, `DaemonCore` (loop/daemon_core.h),
answers. A call down the order goes to the lower room's object itself,
handed to the room at construction. Fails (exit 1, one line per finding)
when the facade's answer to a host slot only forwards to an object of a room
listed at or before the host's own: `{ return member.call(...); }`,
`{ member.call(...); }`, `{ return member; }` or `{ return member.get(); }`,
where `member` is a data member of the facade whose class a header of that
room defines (only the interfaces the facade derives from count). Such a
slot is a call down in disguise, or a round trip back
into the room that asked. KEPT names the slots kept on purpose, with why.

Usage: check_host_slots.py SOURCE_ROOT      check the tree
       check_host_slots.py --self-test      show that planted faults are found
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_room_order import ORDERED, room_order  # noqa: E402
from tree_check import planted_faults_found, run_check  # noqa: E402

FACADE = ("loop/daemon_core.h", "DaemonCore")

# (host interface, slot): why the round trip stays.
KEPT = {
    ("SignalDeliveryHost", "Send_Signal"):
        "a core a test derives overrides it and counts every signal a shutdown sends",
}

HOST_CLASS = re.compile(r"^class\s+(\w+Host)\s*\{(.*?)^\};", re.M | re.S)
PURE_SLOT = re.compile(r"virtual\s[^;{}]*?\b(\w+)\s*\([^;]*?\)\s*(?:const\s*)?=\s*0\s*;", re.S)
DEFINITION = re.compile(r"^(?:class|struct)\s+(\w+)\b[^;]*?\{", re.M)
MEMBER = re.compile(
    r"^\s+(?:const\s+)?(?:std::unique_ptr<)?([A-Z]\w*)>?\s*&?\s+(\w+)\s*(?:\{[^;]*?\})?;", re.M)
FORWARD = re.compile(r"^(?:return\s+)?\*?(\w+)\s*(?:\.|->)\s*\w+\s*\([^;]*\)\s*;$", re.S)
HANDS_OUT = re.compile(r"^return\s+\*?(\w+)\s*;$")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


def sources(root, library, suffixes):
    for directory, _, names in sorted(os.walk(os.path.join(root, library))):
        for name in sorted(names):
            if name.endswith(suffixes):
                path = os.path.join(directory, name)
                room = os.path.relpath(path, os.path.join(root, library)).split(os.sep)[0]
                yield room, path


def answers(text, slot, qualifier):
    """The bodies without inner braces given for slot, inline or out of line."""
    pattern = re.compile(qualifier + r"\b" + re.escape(slot) +
                         r"\s*\([^;{]*?\)\s*(?:const\s*)?(?:override\s*|final\s*)*\{([^{}]*)\}",
                         re.S)
    return [" ".join(body.split()) for body in pattern.findall(text)]


def forwarded_member(body):
    match = FORWARD.match(body) or HANDS_OUT.match(body)
    return match.group(1) if match else None


def check(root):
    findings = []
    for library in ORDERED:
        facade = os.path.join(root, library, FACADE[0])
        readme = os.path.join(root, library, "README.md")
        if not os.path.exists(facade) or not os.path.exists(readme):
            continue
        order = room_order(readme)
        room_of_class = {}
        hosts = []
        for room, path in sources(root, library, (".h",)):
            text = read(path)
            for name in DEFINITION.findall(text):
                room_of_class.setdefault(name, room)
            for host, body in HOST_CLASS.findall(text):
                hosts.append((room, os.path.relpath(path, root), host, PURE_SLOT.findall(body)))
        facade_text = read(facade)
        bases = re.search(r"class\s+" + FACADE[1] + r"\s*:([^{]*)\{", facade_text)
        answered = set(re.findall(r"\b(\w+Host)\b", bases.group(1))) if bases else set()
        member_types = {name: kind for kind, name in MEMBER.findall(facade_text)}
        out_of_line = "".join(read(path) for room, path in sources(root, library, (".cpp",))
                              if room == FACADE[0].split("/")[0])
        for room, relative, host, slots in hosts:
            if room not in order or host not in answered:
                continue
            for slot in sorted(set(slots)):
                if (host, slot) in KEPT:
                    continue
                bodies = (answers(facade_text, slot, r"(?<![:\w])") +
                          answers(out_of_line, slot, FACADE[1] + r"::"))
                for body in bodies:
                    member = forwarded_member(body)
                    target = room_of_class.get(member_types.get(member, ""))
                    if target not in order or order.index(target) > order.index(room):
                        continue
                    where = "in" if target == room else "below"
                    findings.append(
                        f"{relative}: {host}::{slot} only forwards to {FACADE[1]}::{member} "
                        f"({member_types[member]}, {target}/), {where} {room}/: hand {room}/ "
                        f"the object at construction")
                    break
    return findings


def self_test():
    """Plants forwarding slots in a small tree and expects each found, and
    the kept one, a slot up the order and one answered by the facade itself
    passed over."""
    library = ORDERED[0]
    planted = {
        f"{library}/README.md":
            "| room | holds |\n|---|---|\n| `stats/` | s |\n| `table/` | t |\n"
            "| `later/` | l |\n| `loop/` | the loop |\n",
        f"{library}/stats/stats.h": "class Stats {\n public:\n  int count(int kind);\n};\n",
        f"{library}/later/later.h": "class Later {\n public:\n  int up();\n};\n",
        f"{library}/table/table.h":
            "class Stats;\n"
            "class TableHost {\n public:\n  virtual Stats& stats() = 0;\n"
            "  virtual int probe(int kind) const = 0;\n  virtual int rows() const = 0;\n"
            "  virtual int upward() = 0;\n  virtual bool wake() = 0;\n};\n"
            "class SignalDeliveryHost {\n public:\n  virtual bool Send_Signal(int pid,\n"
            "                           int number) = 0;\n};\n"
            "class Table {\n public:\n  int count() const;\n};\n",
        f"{library}/loop/daemon_core.h":
            "class DaemonCore : public TableHost, public SignalDeliveryHost {\n public:\n"
            "  Stats& stats() override { return stats_; }\n"
            "  int rows() const override { return table_.count(); }\n"
            "  int upward() override { return later_.up(); }\n"
            "  bool wake() override { return wakeLoop(); }\n"
            "  bool Send_Signal(int pid, int number) override { return table_.send(pid); }\n"
            " private:\n  Stats stats_;\n  Table table_{*this,\n               stats_};\n"
            "  std::unique_ptr<Later> later_;\n};\n",
        f"{library}/loop/daemon_core.cpp":
            "int DaemonCore::probe(int kind) const {\n  return stats_.count(kind);\n}\n",
    }
    head = f"{library}/table/table.h: TableHost::"
    tail = ": hand table/ the object at construction"
    expected = [
        head + "probe only forwards to DaemonCore::stats_ (Stats, stats/), below table/" + tail,
        head + "rows only forwards to DaemonCore::table_ (Table, table/), in table/" + tail,
        head + "stats only forwards to DaemonCore::stats_ (Stats, stats/), below table/" + tail,
    ]
    return planted_faults_found(__file__, planted, expected)


if __name__ == "__main__":
    sys.exit(run_check(sys.argv, __doc__, check, self_test))
