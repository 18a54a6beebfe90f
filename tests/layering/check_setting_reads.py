#!/usr/bin/env python3
"""Holds every read of a setting to a row of the settings table.

Every setting the programs of the tree read is a row of
quarlo_utils/config/defaults/default_knobs.table with its type, and the
readers refuse a name with no row at run time; this finds such a read before
it runs. Names resolve as the readers' index does (the generator,
scripts/gen_default_knobs.py, is imported for it): a row of its own, or a name
a pattern stands for over its word list, or an open pattern's. It scans the
libraries, the configuration machinery, the plugin and the test daemon (not
the tests) for calls of the reading functions (READERS) and fails (exit 1, one
line per finding) when:
- a call names a setting by a literal (or a string constant of the same file)
  that has no row;
- a typed reader reads a row of another type (config_int of a bool row, a
  text read of an int row);
- a call states a default or range that the row replaces with others (dead
  numbers: the row's are the ones used);
- a reading function is called with a name built at run time, and neither a
  comment "// setting: ROW" on that line or in the comment right above names
  the row or pattern row it reads (each must exist), nor "// setting: read by
  FUNCTION" says the call sits in a reading function, named in READERS, whose
  callers give the name. A name a peer or the operator picks is read with
  config_string_any, which needs no row.
Only the readers themselves (READERS_OWN) pass their caller's name on
unchecked.

Usage: check_setting_reads.py SOURCE_ROOT      check the tree
       check_setting_reads.py --self-test      show that planted faults are found
"""
import os
import re
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_check import planted_faults_found, run_check  # noqa: E402

TABLE = "quarlo_utils/config/defaults/default_knobs.table"
GENERATOR = "scripts/gen_default_knobs.py"
LIBRARIES = ("jovalin", "quarlo_daemon_client", "quarlo_daemon_core.V6",
             "quarlo_filetransfer_plugins", "quarlo_io", "quarlo_platform", "quarlo_procapi",
             "quarlo_procd", "quarlo_sysapi", "quarlo_utils", "rlb", "tests/support/test_daemon")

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
    "process_local_config_files": ("text", 0),  # quarlo_utils/config/load/config_local_files.cpp
    "settings_list": ("text", 0),            # tests/support/test_daemon/exchange_reporter.cpp
    # quarlo_io/security/security_knobs.cpp: a format whose "%s" is a permission level
    "securityKnobString": ("text", 0),
    "securityKnobInt": ("int", 0),
    "requirementSetting": ("text", 0),
}

# The readers themselves, which pass on the name their caller gave; every
# other folder that reads settings, the configuration machinery's included,
# is held to the rows.
READERS_OWN = ("quarlo_utils/config/lookup/",)

TYPE_WORDS = ("string", "int", "bool", "double", "int64")
CALL = re.compile(r"(?<![\w.>:])(?:quarlo::)?(" + "|".join(sorted(READERS, key=len, reverse=True)) +
                  r")\b(\s+\w+)?\s*[({]")
CONSTANT = re.compile(
    r"\b(\w+)(?:\[\])?\s*=\s*\"([A-Za-z_][A-Za-z0-9_]*)\"\s*;")
TEST_HOOK = re.compile(r"\badd_untyped_setting_rows_for_tests\s*\(")
NOTE = re.compile(r"//\s*setting:\s*(.*)$")
LITERAL = re.compile(r"\s*\"([^\"\\]*)\"\s*$")
PARAMETER = re.compile(r"^(?:const\s+)?[\w:<>]+\s*[*&]*\s*\b[a-z_]\w*$")
WORD = re.compile(r"<[^>]*>|%s")


def sort_key(name):
    return name.lower()


def load_generator(root):
    """The table's own reader: the check resolves names as the index does."""
    path = os.path.join(root, GENERATOR)
    if not os.path.exists(path):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", GENERATOR)
    module = types.ModuleType("gen_default_knobs")
    module.__file__ = path
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


def read_table(root):
    """{upper name: (type word or None, value)} for every main row and every
    name a pattern over a word list stands for, and the open patterns as
    (regex, pattern, type); the pattern rows by name for notes."""
    gen = load_generator(root)
    main, _, _, patterns, words = gen.parse_table(os.path.join(root, TABLE))
    rows = {name.upper(): ((value or {}).get("type"), value) for name, value in main}
    resolved, open_rows = gen.resolve_patterns(main, patterns, words)
    for key, (_, value, _, _) in resolved.items():
        rows[key] = (value["type"], value)
    opened = [(pattern_regex(p), p, v["type"]) for p, v in open_rows]
    named = {WORD.sub("<>", p).upper(): v["type"] for p, v in patterns}
    return rows, opened, named


def pattern_regex(pattern):
    parts = re.split(r"<[^>]*>", pattern)
    return re.compile("^" + "[A-Za-z0-9_]+".join(re.escape(p) for p in parts) + "$", re.I)


def row_of(name, table):
    """(found, type, value) of the row a setting's name reads: its own, or
    the one a pattern stands for over its word list, or an open pattern's."""
    rows, opened, _ = table
    if "%s" in name:
        found, kind = pattern_named(name, table)
        return found, kind, None
    if "." in name:
        name = name.split(".", 1)[1]
    if name.upper() in rows:
        kind, value = rows[name.upper()]
        return True, kind, value
    for regex, _, kind in opened:
        if regex.match(name):
            return True, kind, None
    return False, None, None


def pattern_named(text, table):
    """(found, type) for the row or pattern a note names."""
    rows, _, named = table
    if text.upper() in rows:
        return True, rows[text.upper()][0]
    key = WORD.sub("<>", text).upper()
    if key in named:
        return True, named[key]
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


# Where a numeric reader states its default and range: reader -> (default,
# min, max) argument positions. The row's default and range replace what a
# call states, so a call that states others states dead numbers.
NUMBERS = {
    "config_int": (1, 2, 3), "config_int_checked": (3, 5, 6), "config_int64": (3, 5, 6),
    "config_double": (1, 2, 3), "KeptIntSetting": (1, 2, 3), "KeptInt64Setting": (1, 2, 3),
    "config_bool": (1, None, None), "KeptBoolSetting": (1, None, None),
}
BOUNDS = {"INT_MIN": -(2**31), "INT_MAX": 2**31 - 1, "INT64_MIN": -(2**63),
          "INT64_MAX": 2**63 - 1, "LLONG_MAX": 2**63 - 1, "LLONG_MIN": -(2**63)}


def number(text):
    """The value of a stated argument, or None when it is not a constant."""
    text = text.strip()
    if text in BOUNDS:
        return BOUNDS[text]
    if text in ("true", "false"):
        return text == "true"
    if re.fullmatch(r"[-+]?[0-9]+(?:LL|L)?", text):
        return int(text.rstrip("L"))
    if re.fullmatch(r"[-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?", text):
        return float(text)
    return None


def row_constant(text, kind):
    """The constant a row's default text is, or None (a macro, an expression
    of other settings: what it gives is known only at run time)."""
    if kind == "bool":
        word = text.strip().lower()
        return word in ("true", "1") if word in ("true", "false", "1", "0") else None
    if kind == "double":
        return number(text)
    if re.fullmatch(r"[0-9+\-*/() ]+", text) and re.search(r"[0-9]", text):
        return int(eval(text.replace("/", "//"), {"__builtins__": {}}, {}))
    return None


def dead_numbers(reader, args, value):
    """What a call states that its row replaces: the default (a row with a
    constant default) and the range (a typed numeric row's)."""
    if reader not in NUMBERS or not value:
        return []
    found = []
    at_default, at_min, at_max = NUMBERS[reader]
    text = value.get("text", "")
    kind = value["type"]
    if text and kind in ("int", "int64", "double", "bool") and len(args) > at_default:
        stated = number(args[at_default])
        row = row_constant(text, kind)
        if stated is not None and row is not None and stated != row:
            found.append(f"states the default {args[at_default]}, but its row's is {text}")
    if at_min is None or len(args) <= at_max or kind not in ("int", "int64", "double"):
        return found
    if kind == "double" and not text:
        return found  # a double row without a default keeps the caller's range
    if value.get("range"):
        low, high = value["range"]
    elif kind == "int":
        low, high = BOUNDS["INT_MIN"], BOUNDS["INT_MAX"]
    elif kind == "int64":
        low, high = BOUNDS["INT64_MIN"], BOUNDS["INT64_MAX"]
    else:
        return found
    stated = (number(args[at_min]), number(args[at_max]))
    if None not in stated and stated != (low, high):
        found.append(f"states the range {args[at_min]} to {args[at_max]}, but its row's is "
                     f"{low} to {high}")
    return found


def check(root):
    table = read_table(root)
    findings = []
    for relative, path in production_files(root):
        with open(path, encoding="utf-8", errors="replace") as source:
            original = source.read()
        lines = original.split("\n")
        code = strip_comments(original)
        constants = dict(CONSTANT.findall(code))
        readers_own = relative.startswith(READERS_OWN)
        for hook in TEST_HOOK.finditer(code):
            if relative.startswith(READERS_OWN):
                continue  # its declaration and definition
            line = code.count("\n", 0, hook.start()) + 1
            findings.append(f"{relative}:{line}: add_untyped_setting_rows_for_tests is for the "
                            f"readers' own tests only")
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
                found, row_type, value = row_of(name, table)
                if not found:
                    findings.append(f"{where}: {reader} reads {name}, which has no row in "
                                    f"{TABLE}: add one (see the table's head)")
                elif not type_fits(reader_type, row_type):
                    findings.append(f"{where}: {reader} reads {name} as {reader_type}, but its "
                                    f"row is {row_type or 'untyped'}")
                else:
                    for dead in dead_numbers(reader, args, value):
                        findings.append(f"{where}: {reader} of {name} {dead}")
                continue
            if readers_own:
                continue
            notes = [n.group(1).strip() for n in map(NOTE.search, note_lines(lines, line)) if n]
            if not notes:
                findings.append(f"{where}: {reader} reads a setting named at run time with no "
                                f"'// setting:' note naming its row")
                continue
            for note in notes:
                given = re.match(r"read by (\w+)", note)
                if given:
                    if given.group(1) not in READERS:
                        findings.append(f"{where}: {given.group(1)} reads settings but is no "
                                        f"reader this check knows (READERS)")
                    continue
                for named in re.split(r"[,\s]+", note):
                    if not named:
                        continue
                    found, row_type = pattern_named(named, table)
                    if not found:
                        findings.append(f"{where}: {named} has no row in {TABLE}")
                    elif not type_fits(reader_type, row_type):
                        findings.append(f"{where}: {reader} reads {named} as {reader_type}, "
                                        f"but its row is {row_type or 'untyped'}")
    return findings


def self_test():
    """A small tree with a table and one of each fault a developer would
    write, beside reads that pass: a typed read of its row, a constant of the
    file, a name a pattern stands for, a noted built name and a wrapper's
    read."""
    table = ("[main]\nGOOD_COUNT  int range=1..10  | 5\nGOOD_FLAG  bool  | true\n"
             "GOOD_LIMIT  int64  |\nGOOD_TEXT\nGOOD_WORDS  string  | a b\n[patterns]\n"
             "<SUBSYS>  string path\n<SUBSYS>_WAIT  int\nMAX_<SUBSYS>_LOG  string\n"
             "[words SUBSYS]\nSCHEDD TESTD\n")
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
            "  config_int64(\"NO_ROW_LIMIT\", &v, true, 0, false, 0, 0);\n"
            "  config_int(\"GOOD_COUNT\", 7, 1, 10);\n"
            "  config_int(\"GOOD_COUNT\", 5, 1, 100);\n"
            "  config_string(\"SCHEDD\");\n"
            "  config_string(\"OTHERD_WAIT\");\n"
            "  return n;\n}\n"
            "bool port_setting(const char* name, int* value) {\n"
            "  // setting: read by port_setting\n"
            "  return config_int_checked(name, value, true, 0, false, 0, 0);\n}\n",
        "quarlo_filetransfer_plugins/plugin.cpp":
            "void p() { config_string_into(\"PELLIMAR_CA_FILE\", ca); }\n",
        "quarlo_utils/config/inspection/lists.cpp":
            "void l(const char* subsys) {\n"
            "  config_int((std::string(subsys) + \"_MAX_LIST_ITEMS\").c_str(), 10);\n}\n",
        "quarlo_utils/config/lookup/walk.cpp": "void g() { config_int(key, 0); }\n",
        "tests/support/test_daemon/role.cpp":
            "void r() { config_int(\"TESTD_NO_ROW\", 1, 0, 9); }\n",
        "tests/quarlo_io/t.cpp": "void t() { config_int(\"ONLY_IN_TESTS\", 1); }\n",
        "quarlo_io/hole.cpp": "void h() { add_untyped_setting_rows_for_tests({\"ANY\"}); }\n",
    }
    where = "quarlo_io/reads.cpp:"
    no_row = ", which has no row in " + TABLE + ": add one (see the table's head)"
    expected = [
        where + "5: KeptIntSetting reads NO_SUCH_COUNT" + no_row,
        where + "6: config_string_into reads GOOD_COUNT as text, but its row is int",
        where + "7: config_int reads GOOD_FLAG as int, but its row is bool",
        where + "10: config_bool reads a setting named at run time with no '// setting:' note "
                "naming its row",
        where + "15: my_own_reader reads settings but is no reader this check knows (READERS)",
        where + "17: NOT_A_ROW has no row in " + TABLE,
        where + "18: config_int64 reads NO_ROW_LIMIT" + no_row,
        where + "19: config_int of GOOD_COUNT states the default 7, but its row's is 5",
        where + "20: config_int of GOOD_COUNT states the range 1 to 100, but its row's is 1 to 10",
        where + "22: config_string reads OTHERD_WAIT" + no_row,
        "quarlo_filetransfer_plugins/plugin.cpp:1: config_string_into reads PELLIMAR_CA_FILE"
        + no_row,
        "quarlo_utils/config/inspection/lists.cpp:2: config_int reads a setting named at run "
        "time with no '// setting:' note naming its row",
        "tests/support/test_daemon/role.cpp:1: config_int reads TESTD_NO_ROW" + no_row,
        "quarlo_io/hole.cpp:1: add_untyped_setting_rows_for_tests is for the readers' own tests "
        "only",
    ]
    return planted_faults_found(__file__, planted, expected)


if __name__ == "__main__":
    sys.exit(run_check(sys.argv, __doc__, check, self_test))
