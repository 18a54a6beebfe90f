#!/usr/bin/env python3
"""Keeps the rooms of a library in the order its README lists them.

For each library in ORDERED, the room table of its README.md (the rows whose
first cell names `room/`) lists the rooms lowest first. Fails (exit 1, one
line per finding) when
  - a source of a room includes a header of a room listed after it;
  - a room of the library is missing from the list, or a source includes a
    header of a room that is not listed;
  - the library has no README.md to list its rooms.

Usage: check_room_order.py SOURCE_ROOT           check the tree
       check_room_order.py --self-test           show that planted faults are found
       check_room_order.py --knots SOURCE_ROOT LIBRARY
                                                 print the include graph's cycles
                                                 among the library's rooms
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_check import plant, run_check  # noqa: E402

# Libraries whose README lists their rooms lowest first: every library that
# keeps its units in rooms. (The others are flat folders of a few units.) A
# room with rooms of its own that its README lists lowest first is held the
# same way.
ORDERED = ["quarlo_daemon_core.V6", "quarlo_platform", "quarlo_utils", "quarlo_io",
           "quarlo_daemon_client", "rlb", "jovalin", "quarlo_utils/files"]

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
ROOM_ROW = re.compile(r"^\|\s*`([A-Za-z0-9_.]+)/`\s*\|")


def room_order(readme):
    """The rooms the README's table rows name, in the order of the rows."""
    order = []
    with open(readme, encoding="utf-8", errors="replace") as text:
        for line in text:
            match = ROOM_ROW.match(line)
            if match and match.group(1) not in order:
                order.append(match.group(1))
    return order


def room_includes(root, library):
    """(room, relative path, line number, header, included room) of every
    include of another room of the library, in a stable order."""
    include = re.compile(r'^\s*#\s*include\s*"' + re.escape(library) + r'/([^/"]+)/[^"]*"')
    folder = os.path.join(root, library)
    found = []
    for room in sorted(os.listdir(folder)):
        if not os.path.isdir(os.path.join(folder, room)):
            continue
        for directory, _, names in sorted(os.walk(os.path.join(folder, room))):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = include.match(line)
                        if match and match.group(1) != room:
                            header = line.split('"')[1]
                            found.append((room, os.path.relpath(path, root), number, header,
                                          match.group(1)))
    return found


def rooms_of(root, library):
    folder = os.path.join(root, library)
    return sorted(name for name in os.listdir(folder)
                  if os.path.isdir(os.path.join(folder, name)))


def check(root):
    findings = []
    for library in ORDERED:
        if not os.path.isdir(os.path.join(root, library)):
            continue
        readme = os.path.join(root, library, "README.md")
        if not os.path.exists(readme):
            findings.append(f"{library}/README.md: missing; it lists the library's rooms "
                            f"lowest first")
            continue
        order = room_order(readme)
        for room in rooms_of(root, library):
            if room not in order:
                findings.append(f"{library}/{room}/: not in the order of rooms of "
                                f"{library}/README.md")
        for room, relative, number, header, target in room_includes(root, library):
            if room not in order or target not in order:
                if target not in order and target not in rooms_of(root, library):
                    findings.append(f"{relative}:{number}: includes \"{header}\" from "
                                    f"{target}/, which is not a room of {library}/")
                continue
            if order.index(target) > order.index(room):
                findings.append(f"{relative}:{number}: {room}/ includes \"{header}\" from "
                                f"{target}/, above it in the order of {library}/README.md")
    return findings


def knots(root, library):
    """The include graph's strongly connected parts of more than one room,
    and the pairs of rooms that include each other."""
    edges = {}
    for room, _, _, _, target in room_includes(root, library):
        edges.setdefault(room, set()).add(target)
    index, low, stack, on_stack, parts = {}, {}, [], set(), []

    def visit(room):
        index[room] = low[room] = len(index)
        stack.append(room)
        on_stack.add(room)
        for target in sorted(edges.get(room, ())):
            if target not in index:
                visit(target)
                low[room] = min(low[room], low[target])
            elif target in on_stack:
                low[room] = min(low[room], index[target])
        if low[room] == index[room]:
            part = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                part.append(member)
                if member == room:
                    break
            if len(part) > 1:
                parts.append(sorted(part))

    for room in rooms_of(root, library):
        if room not in index:
            visit(room)
    pairs = sorted({tuple(sorted((a, b))) for a in edges for b in edges[a]
                    if a in edges.get(b, ())})
    return parts, pairs


def self_test():
    """Plants one fault of each kind in a small tree and expects each found."""
    library = ORDERED[0]
    planted = {
        f"{library}/README.md":
            "| room | holds |\n|---|---|\n| `lock/` | the lock |\n| `loop/` | the loop |\n"
            "| `main/` | the entry |\n",
        f"{library}/lock/core_lock.h": f'#include "{library}/lock/other.h"\n',
        f"{library}/loop/daemon_core.h": f'#include "{library}/lock/core_lock.h"\n',
        f"{library}/lock/planted.cpp": f'#include "{library}/loop/daemon_core.h"\n',
        f"{library}/main/main.cpp":
            f'#include "{library}/loop/daemon_core.h"\n#include "{library}/lock/core_lock.h"\n',
        f"{library}/loop/planted.cpp": f'\n#include "{library}/main/daemon_main.h"\n',
        f"{library}/extra/stray.cpp": f'#include "{library}/lock/core_lock.h"\n',
        f"{library}/loop/gone.cpp": f'#include "{library}/gone/gone.h"\n',
    }
    expected = [
        f'{library}/lock/planted.cpp:1: lock/ includes "{library}/loop/daemon_core.h" from '
        f"loop/, above it in the order of {library}/README.md",
        f'{library}/loop/planted.cpp:2: loop/ includes "{library}/main/daemon_main.h" from '
        f"main/, above it in the order of {library}/README.md",
        f"{library}/extra/: not in the order of rooms of {library}/README.md",
        f'{library}/loop/gone.cpp:1: includes "{library}/gone/gone.h" from gone/, which is not '
        f"a room of {library}/",
    ]
    # One climb planted in every other ordered library, under its own name.
    for other in ORDERED[1:]:
        planted[f"{other}/README.md"] = "| room | holds |\n|---|---|\n| `low/` | a |\n| `high/` | b |\n"
        if "/" in other:  # a room with rooms: its library lists it
            parent, room = other.rsplit("/", 1)
            planted[f"{parent}/README.md"] += f"| `{room}/` | c |\n"
        planted[f"{other}/high/high.h"] = f'#include "{other}/low/low.h"\n'
        planted[f"{other}/low/low.h"] = "\n"
        planted[f"{other}/low/climb.cpp"] = f'#include "{other}/high/high.h"\n'
        expected.append(f'{other}/low/climb.cpp:1: low/ includes "{other}/high/high.h" from '
                        f"high/, above it in the order of {other}/README.md")
    with tempfile.TemporaryDirectory() as root:
        plant(root, planted)
        run = subprocess.run([sys.executable, __file__, root], capture_output=True, text=True)
        parts, pairs = knots(root, library)
    got = run.stdout.splitlines()
    failed = run.returncode != 1 or sorted(got) != sorted(expected)
    # lock/ and loop/ include each other, and so do loop/ and main/ (through
    # the planted faults): one knot of three rooms, two pairs.
    if parts != [["lock", "loop", "main"]] or pairs != [("lock", "loop"), ("loop", "main")]:
        print(f"self-test failed: knots {parts}, pairs {pairs}")
        failed = True
    if failed:
        print(f"self-test failed: exit {run.returncode}, findings:")
        print("\n".join(got) or "(none)")
        print(run.stderr, end="")
        return 1
    print("self-test: every planted fault found")
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--knots":
        parts, pairs = knots(argv[2], argv[3])
        print(f"rooms in knots: {sum(len(part) for part in parts)}")
        for part in parts:
            print("knot: " + " ".join(part))
        print(f"pairs including each other: {len(pairs)}")
        for a, b in pairs:
            print(f"pair: {a} {b}")
        return 0
    return run_check(argv, __doc__, check, self_test)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
