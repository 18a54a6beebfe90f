#!/usr/bin/env python3
"""Keeps the library folders' READMEs true to the sources they map.

Fails (exit 1, one line per finding) when
  - a library folder has no README.md;
  - a room (a subfolder, at any depth) is mapped neither by a README.md of its
    own nor by a row of its folder's README (a first cell naming `room/`);
  - a source standing directly in a folder, or in a room with a README of its
    own, is not named in that README;
  - a room row that names most of its room's units leaves one out (such a row
    is the room's list of units; a row naming few of them describes the room
    as one group, and the room's listing is its map);
  - a name a README gives does not exist: a unit, room or group of a table's
    unit or room column, a file name (`x.h`, `x.cpp`) or a path (`a/b/`);
  - the row of a library folder in the root README's Layout table leaves out
    one of the folder's rooms, or names a room (`room/`, or a room of a room
    as `room/inner/`) that the folder does not have. The row lists the
    folder's first-level rooms only; rooms of rooms are their rooms' READMEs'.

A unit is named by its stem (`files` names files.h and files.cpp), its file
name, a group (`fn_*`) or, after a named unit in the same row, the rest of a
longer stem (`quarlo_crypt`, `_cfb` names quarlo_crypt_cfb).

Usage: check_room_maps.py SOURCE_ROOT       check the tree
       check_room_maps.py --self-test       show that planted faults are found
"""
import fnmatch
import os
import re
import sys

# The library folders are the layering check's, in its order.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes import LAYERS as LIBRARIES  # noqa: E402
from tree_check import planted_faults_found, run_check  # noqa: E402

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
NAME = re.compile(r"`([^`\n]+)`")
# Table columns whose cells name units, rooms or groups (every name there must exist).
NAMING_COLUMNS = {"unit", "units", "room", "rooms"}
# A name of a unit, group or room as a README writes it (class and function
# names in prose are left alone unless they look like files or paths).
UNIT_LIKE = re.compile(r"^[A-Za-z0-9_.*]+$")


def stem(name):
    return name.rsplit(".", 1)[0] if name.endswith(SOURCE_SUFFIXES) else name


class Readme:
    """The names one README gives: everywhere, and per table row."""

    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8", errors="replace") as text:
            self.lines = text.read().splitlines()
        self.names = set()       # every backticked name
        self.rows = []           # (line number, names of the naming cells, all names of the row)
        self.room_rows = {}      # room path ("auth/ssl") -> [names of its rows]
        header = None
        for number, line in enumerate(self.lines, 1):
            found = NAME.findall(line)
            self.names.update(found)
            # Abbreviated stems: "`quarlo_crypt`, `_cfb`" names quarlo_crypt_cfb.
            last_full = None
            for name in found:
                if name.startswith("_") and last_full:
                    self.names.add(last_full + name)
                elif UNIT_LIKE.match(name):
                    last_full = stem(name)
            if not line.startswith("|"):
                header = None
                continue
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if header is None:
                header = [cell.lower() for cell in cells]
                continue
            if all(set(cell) <= set("-: ") for cell in cells):
                continue
            naming = [name for column, cell in zip(header, cells) if column in NAMING_COLUMNS
                      for name in NAME.findall(cell)]
            expanded = set(found)
            last_full = None
            for name in found:
                if name.startswith("_") and last_full:
                    expanded.add(last_full + name)
                elif UNIT_LIKE.match(name):
                    last_full = stem(name)
            self.rows.append((number, naming, expanded))
            for name in naming:
                if name.endswith("/"):
                    self.room_rows.setdefault(name.rstrip("/"), []).append(expanded)

    def names_unit(self, unit_stem, file_name, names=None):
        names = self.names if names is None else names
        if unit_stem in names or file_name in names:
            return True
        return any("*" in name and fnmatch.fnmatchcase(unit_stem, name) for name in names)


def sources_in(directory):
    return sorted(name for name in os.listdir(directory)
                  if name.endswith(SOURCE_SUFFIXES) and
                  os.path.isfile(os.path.join(directory, name)))


def rooms_in(directory):
    return sorted(name for name in os.listdir(directory)
                  if os.path.isdir(os.path.join(directory, name)))


def check_names_exist(root, library, readme, findings):
    """Every unit, room or group a naming column gives, and every file or path, exists."""
    folder = os.path.join(root, library)
    all_stems = {}
    for directory, _, names in os.walk(folder):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                all_stems.setdefault(stem(name), []).append(os.path.join(directory, name))
    relative_readme = os.path.relpath(readme.path, root)
    reported = set()

    def report(name, number):
        if name not in reported:
            reported.add(name)
            findings.append(f"{relative_readme}:{number}: names `{name}`, which does not exist")

    for number, line in enumerate(readme.lines, 1):
        for name in NAME.findall(line):
            if "/" in name and UNIT_LIKE.match(name.replace("/", "").replace("<", "")
                                              .replace(">", "")) and "<" not in name:
                base = os.path.dirname(readme.path)
                if not any(os.path.exists(os.path.join(place, name))
                           for place in (base, folder, root)):
                    report(name, number)
            elif name.endswith(SOURCE_SUFFIXES) and "/" not in name:
                if not any(os.path.basename(path) == name
                           for paths in all_stems.values() for path in paths):
                    report(name, number)
    for number, naming, _ in readme.rows:
        for name in naming:
            if name.endswith("/") or name.endswith(SOURCE_SUFFIXES) or name.startswith("_"):
                continue  # rooms and files were checked above, abbreviations in their rows
            if not UNIT_LIKE.match(name):
                continue
            if "*" in name:
                if not any(fnmatch.fnmatchcase(unit, name) for unit in all_stems):
                    report(name, number)
            elif name not in all_stems:
                report(name, number)


def check_directory(root, directory, readme, findings):
    """The sources standing directly in `directory` are all named in `readme`."""
    for name in sources_in(directory):
        if not readme.names_unit(stem(name), name):
            relative = os.path.relpath(os.path.join(directory, name), root)
            findings.append(f"{relative}: not named in "
                            f"{os.path.relpath(readme.path, root)}")


def check_rooms(root, library, directory, readme, findings):
    """Each room below `directory` is mapped by its own README or a row of `readme`."""
    folder = os.path.join(root, library)
    for room in rooms_in(directory):
        path = os.path.join(directory, room)
        own = os.path.join(path, "README.md")
        if os.path.exists(own):
            room_readme = Readme(own)
            check_names_exist(root, library, room_readme, findings)
            check_directory(root, path, room_readme, findings)
            check_rooms(root, library, path, room_readme, findings)
            continue
        relative_room = os.path.relpath(path, os.path.dirname(readme.path))
        rows = readme.room_rows.get(relative_room)
        if rows is None:
            # Written from the library folder, as a nested room often is ("auth/ssl/").
            rows = readme.room_rows.get(os.path.relpath(path, folder))
        if rows is None:
            findings.append(f"{os.path.relpath(path, root)}/: a room with no README and no row "
                            f"in {os.path.relpath(readme.path, root)}")
        else:
            names = set().union(*rows)
            units = {stem(name): name for name in sources_in(path)}
            named = [unit for unit, name in units.items() if readme.names_unit(unit, name, names)]
            if len(named) * 2 > len(units):
                for unit, name in sorted(units.items()):
                    if unit not in named:
                        findings.append(f"{os.path.relpath(os.path.join(path, name), root)}: "
                                        f"left out of its room's row in "
                                        f"{os.path.relpath(readme.path, root)}")
        check_rooms(root, library, path, readme, findings)


def layout_rows(path):
    """{library: (line number, room names of its row)} of the Layout table of the root README."""
    rows = {}
    in_layout = False
    with open(path, encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text.read().splitlines(), 1):
            if line.startswith("## "):
                in_layout = line.strip() == "## Layout"
                continue
            if not in_layout or not line.startswith("|"):
                continue
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            folder = re.fullmatch(r"`([^`/]+)/`", cells[0])
            if folder:
                rooms = [name.rstrip("/") for cell in cells[1:] for name in NAME.findall(cell)
                         if name.endswith("/")]
                rows[folder.group(1)] = (number, rooms)
    return rows


def check_root_rows(root, findings):
    """Each library folder's row in the root README names exactly its first-level rooms."""
    path = os.path.join(root, "README.md")
    if not os.path.exists(path):
        findings.append("README.md: missing (its Layout table maps the library folders)")
        return
    rows = layout_rows(path)
    for library in LIBRARIES:
        folder = os.path.join(root, library)
        if not os.path.isdir(folder):
            continue
        if library not in rows:
            findings.append(f"README.md: no row for `{library}/` in the Layout table")
            continue
        number, named = rows[library]
        for room in rooms_in(folder):
            if room not in named:
                findings.append(f"README.md:{number}: the `{library}/` row leaves out its "
                                f"room `{room}/`")
        for room in named:
            if not os.path.isdir(os.path.join(folder, room)):
                findings.append(f"README.md:{number}: the `{library}/` row names `{room}/`, "
                                f"which is not a room of {library}/")


def check(root):
    findings = []
    check_root_rows(root, findings)
    for library in LIBRARIES:
        folder = os.path.join(root, library)
        if not os.path.isdir(folder):
            continue
        path = os.path.join(folder, "README.md")
        if not os.path.exists(path):
            findings.append(f"{library}/: a library folder with no README.md")
            continue
        readme = Readme(path)
        check_names_exist(root, library, readme, findings)
        check_directory(root, folder, readme, findings)
        check_rooms(root, library, folder, readme, findings)
    return findings


def self_test():
    """Plants one fault of each kind in a small tree and expects each found."""
    planted = {
        # A flat folder: units, a group, an abbreviation; one unit left out,
        # one name that is gone.
        "quarlo_platform/README.md":
            "| units | hold |\n|---|---|\n| `files`, `fn_*` | files |\n"
            "| `crypt`, `_cfb` | ciphers |\n| `gone` | no more |\n",
        "quarlo_platform/files.h": "", "quarlo_platform/files.cpp": "",
        "quarlo_platform/fn_math.cpp": "", "quarlo_platform/crypt.cpp": "",
        "quarlo_platform/crypt_cfb.cpp": "", "quarlo_platform/console.cpp": "",
        # Rooms: one mapped as a group, one whose row lists its units and
        # leaves one out, one with no row, one with a README of its own.
        "quarlo_utils/README.md":
            "| room | holds |\n|---|---|\n| `strings/` | strings (`MyString`) |\n"
            "| `server/` | the server (`server`, `server_io`, `stats`) and `server.h` |\n"
            "| `gone/` | nothing |\n",
        "quarlo_utils/strings/MyString.cpp": "", "quarlo_utils/strings/base64.cpp": "",
        "quarlo_utils/strings/serial_text.cpp": "",
        "quarlo_utils/server/server.cpp": "", "quarlo_utils/server/server.h": "",
        "quarlo_utils/server/server_io.cpp": "", "quarlo_utils/server/stats.cpp": "",
        "quarlo_utils/server/arrivals.cpp": "",
        "quarlo_utils/stats/probe.cpp": "",
        "quarlo_utils/secrets/README.md": "Units: `cred_name`, `missing.h`.\n",
        "quarlo_utils/secrets/cred_name.cpp": "", "quarlo_utils/secrets/cred_file.cpp": "",
        # A folder with no README.
        "quarlo_procd/killfamily.cpp": "",
        # The root README's Layout rows: one that leaves out a room and names
        # one that is gone, one naming a room of a room, one folder with no row.
        "README.md":
            "| layer | folder |\n|---|---|\n| `quarlo_platform/` | `gone/` (outside Layout) |\n"
            "## Layout\n\n| folder | what |\n|---|---|\n"
            "| `quarlo_platform/` | flat, but names `inner/` |\n"
            "| `quarlo_utils/` | rooms: `strings/`, `strings/inner/`, `server/`, `secrets/`, "
            "`gone/` |\n"
            "## Next\n\n| folder | what |\n|---|---|\n| `quarlo_procd/` | not the Layout |\n",
        "quarlo_utils/strings/inner/README.md": "Units: `deep`.\n",
        "quarlo_utils/strings/inner/deep.cpp": "",
    }
    expected = [
        "quarlo_platform/README.md:5: names `gone`, which does not exist",
        "quarlo_platform/console.cpp: not named in quarlo_platform/README.md",
        "quarlo_utils/README.md:5: names `gone/`, which does not exist",
        "quarlo_utils/server/arrivals.cpp: left out of its room's row in quarlo_utils/README.md",
        "quarlo_utils/stats/: a room with no README and no row in quarlo_utils/README.md",
        "quarlo_utils/secrets/README.md:1: names `missing.h`, which does not exist",
        "quarlo_utils/secrets/cred_file.cpp: not named in quarlo_utils/secrets/README.md",
        "quarlo_procd/: a library folder with no README.md",
        "README.md:8: the `quarlo_platform/` row names `inner/`, which is not a room of "
        "quarlo_platform/",
        "README.md:9: the `quarlo_utils/` row leaves out its room `stats/`",
        "README.md:9: the `quarlo_utils/` row names `gone/`, which is not a room of quarlo_utils/",
        "README.md: no row for `quarlo_procd/` in the Layout table",
    ]
    return planted_faults_found(__file__, planted, expected)


def main(argv):
    return run_check(argv, __doc__, check, self_test)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
