#!/usr/bin/env python3
"""Holds every read of a setting to a row of the settings table.

Every setting the programs of the tree read is a row of
quarlo_utils/config/defaults/default_knobs.table with its type, so that the
check of a configuration at start and at reload, which reads every typed row,
covers it. This scans the libraries and the plugin (not the tests) for calls
of the reading functions (READERS) and fails (exit 1, one line per finding)
when:
- a call names a setting by a literal (or a string constant of the same file)
  that has no row, neither by name nor by a pattern row ("<...>" parts);
- a typed reader reads a row of another type (config_int of a bool row, a
  text read of an int row);
- a reading function is called with a name built at run time, and neither a
  comment "// setting: ROW" on that line or in the comment right above names the row
  or pattern row it reads (each must be a row), nor "// setting: read by
  FUNCTION" says the call sits in a reading function, named in READERS, whose
  callers give the name, nor "// setting: any, ..." says a text read answers
  a name a client asks for.
The configuration room's own machinery (GENERIC) walks settings by name and is
not scanned for built names.

Usage: check_setting_reads.py SOURCE_ROOT      check the tree
       check_setting_reads.py --self-test      show that planted faults are found
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_check import planted_faults_found, run_check  # noqa: E402

TABLE = "quarlo_utils/config/defaults/default_knobs.table"
LIBRARIES = ("jovalin", "quarlo_daemon_client", "quarlo_daemon_core.V6",
             "quarlo_filetransfer_plugins", "quarlo_io", "quarlo_platform", "quarlo_procapi",
             "quarlo_procd", "quarlo_sysapi", "quarlo_utils", "rlb")

# The reading functions: name -> (the type of row it reads, the position of the
# name among its arguments). "text" reads a string row or a row without a
# default; "any" asks only whether a setting is there.
READERS = {
    # quarlo_utils/settings/param_lookup.h
    "config_string": ("text", 0),
    "config_string_for": ("text", 0),
    "config_lookup_raw": ("text", 0),
    "config_is_set_raw": ("any", 0),
    "config_is_defined": ("any", 0),
    "config_string_into": ("text", 0),
    "config_string_evaluated_into": ("text", 1),
    "config_string_required": ("text", 0),
    "config_list_into": ("text", 0),
    "config_into_name_set": ("text", 0),
    "config_system_program_path": ("text", 0),
    "config_bool": ("bool", 0),
    "config_bool_quick": ("bool", 0),
    "config_bool_int": ("bool", 0),
    "config_is_true": ("any", 0),   # whether it reads as true; no refusal
    "config_is_false": ("any", 0),
    "config_int_checked": ("int", 0),
    "config_int": ("int", 0),
    "config_int64": ("int64", 0),
    "config_double": ("double", 0),
    # quarlo_utils/config/lookup/kept_settings.h, constructed with the name
    "KeptIntSetting": ("int", 0),
    "KeptInt64Setting": ("int64", 0),
    "KeptBoolSetting": ("bool", 0),
    "KeptStringSetting": ("text", 0),
    # readers of their own, each over one of the above
    "port_setting": ("int", 0),              # quarlo_utils/addresses/port_range.cpp
    "protocol_setting_is": ("text", 0),      # quarlo_utils/addresses/address_settings.cpp
    "protocol_allowed": ("text", 0),         # quarlo_io/sockets/sock_connect.cpp
    "read_size_knob": ("text", 0),           # quarlo_utils/log_files/dprintf_setup.cpp
    "parse_knob_into": ("text", 0),          # quarlo_utils/log_files/dprintf_setup.cpp
    "knob": ("text", 0),                     # dprintf_setup.cpp, quarlo_procd/proc_family_proxy.cpp
    "knob_text": ("text", 0),                # quarlo_daemon_core.V6/address/own_command_address.cpp
    "knob_value": ("text", 0),               # quarlo_daemon_core.V6/main/log_directories.cpp
    "setting": ("text", 0),                  # quarlo_utils/records/maps/jovalin_usermap.cpp
    "set_default_domain": ("text", 0),       # quarlo_utils/config/load/config_load.cpp
    "central_manager_host": ("text", 0),     # quarlo_daemon_client/collectors/
    "list_history_files": ("text", 0),       # quarlo_utils/files/directories/historyFileFinder.cpp
    "evaluateShutdownExpression": ("text", 1),  # quarlo_daemon_core.V6/address/daemon_record.cpp
    # quarlo_io/security/security_knobs.cpp: a format whose "%s" is a permission level
    "securityKnobString": ("text", 0),
    "securityKnobInt": ("int", 0),
    "requirementSetting": ("text", 0),
}

# Files that walk settings by names they are given or find in the table: the
# readers themselves, the load, the dump and the checks of every row.
GENERIC = ("quarlo_utils/config/lookup/", "quarlo_utils/config/table/",
           "quarlo_utils/config/expansion/", "quarlo_utils/config/inspection/",
           "quarlo_utils/config/load/", "quarlo_utils/settings/")

TYPE_WORDS = ("string", "int", "bool", "double", "int64")
CALL = re.compile(r"(?<![\w.>:])(?:quarlo::)?(" + "|".join(sorted(READERS, key=len, reverse=True)) +
                  r")\b(\s+\w+)?\s*[({]")
CONSTANT = re.compile(
    r"\b(\w+)(?:\[\])?\s*=\s*\"([A-Za-z_][A-Za-z0-9_]*)\"\s*;")
NOTE = re.compile(r"//\s*setting:\s*(.*)$")
LITERAL = re.compile(r"\s*\"([^\"\\]*)\"\s*$")
PARAMETER = re.compile(r"^(?:const\s+)?[\w:<>]+\s*[*&]*\s*\b[a-z_]\w*$")
WORD = re.compile(r"<[^>]*>|%s")


def sort_key(name):
    return name.lower()


def read_table(root):
    """{upper name: type word or None}, and the pattern rows as (regex, type)."""
    rows, patterns = {}, []
    with open(os.path.join(root, TABLE), encoding="utf-8") as table:
        section = None
        for raw in table:
            line = raw.strip()
            if section == "template":
                if line == "[end]":
                    section = None
                continue
            if not line or line.startswith("#"):
                continue
            if line.startswith("[template "):
                section = "template"
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[main]" and section != "[patterns]":
                continue
            head = line.partition("|")[0].split()
            kind = head[1] if len(head) > 1 and head[1] in TYPE_WORDS else None
            if section == "[patterns]":
                patterns.append((pattern_regex(head[0]), head[0], kind))
            else:
                rows[head[0].upper()] = kind
    return rows, patterns


def pattern_regex(pattern):
    parts = re.split(r"<[^>]*>", pattern)
    return re.compile("^" + "[A-Za-z0-9_]+".join(re.escape(p) for p in parts) + "$", re.I)


def row_of(name, rows, patterns):
    """(found, type) of the row a setting's name (or a format whose "%s" is
    a word) reads: its own, else the pattern with the most fixed text."""
    if "%s" in name:
        return pattern_named(name, rows, patterns)
    if name.upper() in rows:
        return True, rows[name.upper()]
    best = None
    for regex, pattern, kind in patterns:
        if regex.match(name) and (best is None or len(pattern) > len(best[0])):
            best = (pattern, kind)
    return (True, best[1]) if best else (False, None)


def pattern_named(text, rows, patterns):
    """(found, type) for the row or pattern a note names."""
    if text.upper() in rows:
        return True, rows[text.upper()]
    for _, pattern, kind in patterns:
        if WORD.sub("<>", pattern).upper() == WORD.sub("<>", text).upper():
            return True, kind
    return False, None


def type_fits(reader_type, row_type):
    if reader_type == "any":
        return True
    if reader_type == "text":
        return row_type in (None, "string")
    return reader_type == row_type


def arguments(text, start):
    """The top-level arguments of the call whose '(' or '{' is at start."""
    closing = {"(": ")", "{": "}"}
    depth, args, current, i = 0, [], [], start
    in_string = False
    while i < len(text):
        c = text[i]
        if in_string:
            current.append(c)
            if c == "\\":
                current.append(text[i + 1])
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            current.append(c)
        elif c in "({[":
            depth += 1
            if depth > 1:
                current.append(c)
        elif c in ")}]":
            depth -= 1
            if depth == 0:
                args.append("".join(current).strip())
                return args
            current.append(c)
        elif c == "," and depth == 1:
            args.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    return args


def strip_comments(text):
    """Comments blanked (line count kept); strings kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join("\n" if c == "\n" else " " for c in text[i:end]))
            i = end
        elif text[i] == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def note_lines(lines, line):
    """The call's line and the comment lines right above it."""
    found = [lines[line - 1]]
    above = line - 2
    while above >= 0 and lines[above].strip().startswith("//"):
        found.append(lines[above])
        above -= 1
    return found


def production_files(root):
    for library in LIBRARIES:
        for directory, _, names in sorted(os.walk(os.path.join(root, library))):
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(directory, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/"), path


def check(root):
    rows, patterns = read_table(root)
    findings = []
    for relative, path in production_files(root):
        with open(path, encoding="utf-8", errors="replace") as source:
            original = source.read()
        lines = original.split("\n")
        code = strip_comments(original)
        constants = dict(CONSTANT.findall(code))
        generic = relative.startswith(GENERIC)
        for match in CALL.finditer(code):
            reader = match.group(1)
            if match.group(2) and not reader.startswith("Kept"):
                continue  # a declaration: a return type then the name
            line = code.count("\n", 0, match.start()) + 1
            before = code[max(0, match.start() - 40):match.start()].rstrip()
            if re.search(r"(?:\b(?:bool|int|char|void|double|std::string|long|auto)\s*\**|::)$",
                         before):
                continue  # the reader's own declaration or definition
            reader_type, position = READERS[reader]
            args = arguments(code, match.end() - 1)
            if len(args) <= position or not args[position]:
                continue
            where = f"{relative}:{line}"
            argument = args[position]
            if PARAMETER.match(argument):
                continue  # a declaration of a reader of our own
            literal = LITERAL.match(argument)
            name = literal.group(1) if literal else constants.get(argument.strip())
            if name is not None:
                found, row_type = row_of(name, rows, patterns)
                if not found:
                    findings.append(f"{where}: {reader} reads {name}, which has no row in {TABLE}")
                elif not type_fits(reader_type, row_type):
                    findings.append(f"{where}: {reader} reads {name} as {reader_type}, but its "
                                    f"row is {row_type or 'untyped'}")
                continue
            if generic:
                continue
            notes = [n.group(1).strip() for n in map(NOTE.search, note_lines(lines, line)) if n]
            if not notes:
                findings.append(f"{where}: {reader} reads a setting named at run time with no "
                                f"'// setting:' note naming its row")
                continue
            for note in notes:
                if note.startswith("any,") and reader_type in ("text", "any"):
                    continue  # a name a client asks for, read as text
                given = re.match(r"read by (\w+)", note)
                if given:
                    if given.group(1) not in READERS:
                        findings.append(f"{where}: {given.group(1)} reads settings but is no "
                                        f"reader this check knows (READERS)")
                    continue
                for named in re.split(r"[,\s]+", note):
                    if not named:
                        continue
                    found, row_type = pattern_named(named, rows, patterns)
                    if not found:
                        findings.append(f"{where}: {named} has no row in {TABLE}")
                    elif not type_fits(reader_type, row_type):
                        findings.append(f"{where}: {reader} reads {named} as {reader_type}, "
                                        f"but its row is {row_type or 'untyped'}")
    return findings


def self_test():
    """A small tree with a table and one of each fault, beside reads that
    pass: a typed read of its row, a constant of the file, a pattern row, a
    noted built name and a wrapper's read."""
    table = ("[main]\nGOOD_COUNT  int range=1..10  | 5\nGOOD_FLAG  bool  | true\n"
             "GOOD_TEXT\nGOOD_WORDS  string  | a b\n[patterns]\n"
             "MAX_<SUBSYS>_LOG  string  | 10\n<SUBSYS>_WAIT  int  | 0\n")
    planted = {
        TABLE: table,
        "quarlo_io/reads.cpp":
            "constexpr char kFlag[] = \"GOOD_FLAG\";\n"
            "int f() {\n"
            "  int n = config_int(\"GOOD_COUNT\", 5, 1, 10);\n"
            "  bool b = config_bool(kFlag, true);\n"
            "  static KeptIntSetting kept(\"NO_SUCH_COUNT\", 3);\n"
            "  config_string_into(\"GOOD_COUNT\", text);\n"
            "  config_int(\"GOOD_FLAG\", 0);\n"
            "  // setting: <SUBSYS>_WAIT\n"
            "  config_int(name.c_str(), 0);\n"
            "  config_bool(built.c_str(), false);\n"
            "  config_string_into((\"MAX_\" + s + \"_LOG\").c_str(), t);  // setting: MAX_<SUBSYS>_LOG\n"
            "  config_is_defined(\"GOOD_COUNT\");\n"
            "  config_string_evaluated_into(out, \"GOOD_WORDS\", nullptr, me, target);\n"
            "  // setting: read by my_own_reader\n"
            "  config_string(name);\n"
            "  // setting: NOT_A_ROW\n"
            "  config_string(other);\n"
            "  return n;\n}\n"
            "bool port_setting(const char* name, int* value) {\n"
            "  // setting: read by port_setting\n"
            "  return config_int_checked(name, value, true, 0, false, 0, 0);\n}\n",
        "quarlo_utils/config/lookup/walk.cpp": "void g() { config_int(key, 0); }\n",
        "tests/quarlo_io/t.cpp": "void t() { config_int(\"ONLY_IN_TESTS\", 1); }\n",
    }
    where = "quarlo_io/reads.cpp:"
    expected = [
        where + "5: KeptIntSetting reads NO_SUCH_COUNT, which has no row in " + TABLE,
        where + "6: config_string_into reads GOOD_COUNT as text, but its row is int",
        where + "7: config_int reads GOOD_FLAG as int, but its row is bool",
        where + "10: config_bool reads a setting named at run time with no '// setting:' note "
                "naming its row",
        where + "15: my_own_reader reads settings but is no reader this check knows (READERS)",
        where + "17: NOT_A_ROW has no row in " + TABLE,
    ]
    return planted_faults_found(__file__, planted, expected)


if __name__ == "__main__":
    sys.exit(run_check(sys.argv, __doc__, check, self_test))
