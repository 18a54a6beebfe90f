#!/usr/bin/env python3
"""Turns quarlo_utils/config/defaults/default_knobs.table into the C++ tables.

Usage: gen_default_knobs.py TABLE OUTPUT.cpp

The table holds the main rows, the patterns of names built at run time, the
word lists their <WORD> parts stand for, the override sets and the metaknob
templates (its header comment describes the format). Besides the tables, the
script emits the setting index: every main row and every name a pattern over
a word list stands for, in a hash table laid out here, so that a read finds
its row in one probe and no pattern matches a name it does not list. The script refuses a table whose
rows are out of order or duplicated under the ASCII comparison that folds
letters to lower case, a malformed row, a range on a type that cannot carry
one, or a constant that does not fit its type. Row counts are checked by the
compiler against the counts the header fixes.
"""

import re
import sys

TYPES = {"string": 0, "int": 1, "bool": 2, "double": 3, "int64": 4}
RANGED = 0x10
PATH = 0x20
INT_MIN, INT_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
INT_SYMBOLS = {"INT_MIN": INT_MIN, "INT_MAX": INT_MAX, "INT64_MIN": INT64_MIN, "INT64_MAX": INT64_MAX}
DOUBLE_SYMBOLS = ("DBL_MIN", "DBL_MAX")
NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
PATTERN_RE = re.compile(r"^(?:[A-Za-z0-9_]|<[A-Z]+>)+$")
INT_EXPR_RE = re.compile(r"^[0-9+\-*/() ]+$")


class TableError(Exception):
    pass


def sort_key(name):
    # ASCII letters fold to lower case; every other byte compares as itself.
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in name)


def int_constant(text):
    """The value of an integer constant expression, or None."""
    if not INT_EXPR_RE.match(text) or not re.search(r"[0-9]", text):
        return None
    try:
        return int(eval(text.replace("/", "//"), {"__builtins__": {}}, {}))
    except (SyntaxError, ZeroDivisionError, TypeError):
        return None


def double_constant(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if value == value and abs(value) != float("inf") else None


def parse_bound(token, typ, where):
    if typ == "double":
        if token in DOUBLE_SYMBOLS:
            return token
        value = double_constant(token)
        if value is None:
            raise TableError(f"{where}: bad double bound {token!r}")
        return value
    if token in INT_SYMBOLS:
        value = INT_SYMBOLS[token]
    else:
        value = int_constant(token)
        if value is None:
            raise TableError(f"{where}: bad integer bound {token!r}")
    check_fits(value, typ, where)
    return value


def check_fits(value, typ, where):
    low, high = (INT_MIN, INT_MAX) if typ == "int" else (INT64_MIN, INT64_MAX)
    if not low <= value <= high:
        raise TableError(f"{where}: {value} does not fit an {typ}")


def parse_row(line, where):
    """A row: (name, None) or (name, value dict)."""
    head, bar, text = line.partition("|")
    words = head.split()
    if not words or not NAME_RE.match(words[0]):
        raise TableError(f"{where}: a row begins with a knob name")
    name = words[0]
    if not bar:
        if len(words) != 1:
            raise TableError(f"{where}: a row with a type needs '| text'")
        return name, None
    if len(words) < 2 or words[1] not in TYPES:
        raise TableError(f"{where}: unknown type for {name}")
    typ = words[1]
    text = text[1:] if text.startswith(" ") else text
    text = text.rstrip()
    value = {"type": typ, "text": text, "flags": TYPES[typ], "range": None}
    for flag in words[2:]:
        if flag == "path":
            value["flags"] |= PATH
        elif flag.startswith("range="):
            if typ not in ("int", "double", "int64"):
                raise TableError(f"{where}: a {typ} row cannot be ranged")
            low, sep, high = flag[len("range="):].partition("..")
            if not sep:
                raise TableError(f"{where}: a range is written MIN..MAX")
            value["range"] = (parse_bound(low, typ, where), parse_bound(high, typ, where))
            value["flags"] |= RANGED
        elif re.match(r"^0x[0-9A-Fa-f]+$", flag) and int(flag, 16) > 0x20:
            value["flags"] |= int(flag, 16)
        else:
            raise TableError(f"{where}: unknown flag {flag!r}")
    if typ in ("int", "int64"):
        constant = int_constant(text)
        value["value"] = 0 if constant is None else constant
        check_fits(value["value"], typ, where)
    elif typ == "bool":
        value["value"] = text.strip().lower() in ("true", "1")
    elif typ == "double":
        constant = double_constant(text)
        value["value"] = 0.0 if constant is None else constant
    return name, value


def parse_pattern(line, where):
    """A pattern row: PATTERN TYPE [FLAG ...], no default text."""
    if "|" in line:
        raise TableError(f"{where}: a pattern row has no default")
    words = line.split()
    if len(words) < 2 or not PATTERN_RE.match(words[0]) or words[0].count("<") != 1:
        raise TableError(f"{where}: a pattern row is PATTERN TYPE, with one <WORD> in PATTERN")
    name, value = parse_row(f"{words[0].replace('<', 'x').replace('>', 'x')} "
                            f"{' '.join(words[1:])} |", where)
    return words[0], value


def parse_table(path):
    main, sets, templates, patterns = [], [], [], []
    words = {}
    section = None
    rows = None
    template = None
    with open(path, encoding="utf-8") as source:
        for number, raw in enumerate(source, 1):
            line = raw.rstrip("\n")
            where = f"{path}:{number}"
            if template is not None:
                if line == "[end]":
                    templates.append((template[0], "\n".join(template[1])))
                    template = None
                else:
                    template[1].append(line)
                continue
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            if stripped == "[main]":
                section, rows = "main", main
            elif stripped == "[patterns]":
                section, rows = "patterns", patterns
            elif stripped.startswith("[words ") and stripped.endswith("]"):
                word = stripped[7:-1].strip()
                if not re.match(r"^[A-Z]+$", word) or word in words:
                    raise TableError(f"{where}: a word list is [words NAME], NAME in capitals, once")
                rows = words[word] = []
                section = "words"
            elif stripped.startswith("[set ") and stripped.endswith("]"):
                rows = []
                sets.append((stripped[5:-1].strip(), rows))
                section = "set"
            elif stripped.startswith("[template ") and stripped.endswith("]"):
                name = stripped[10:-1].strip()
                if name.count(":") != 1:
                    raise TableError(f"{where}: a template is named CATEGORY:Name")
                template = (name, [])
                section = "template"
            elif section == "words":
                for entry in stripped.split():
                    if not PATTERN_RE.match(entry):
                        raise TableError(f"{where}: {entry!r} is no word of a name")
                    rows.append(entry)
            elif section == "patterns":
                rows.append(parse_pattern(line, where))
            elif section in ("main", "set"):
                rows.append(parse_row(line, where))
            else:
                raise TableError(f"{where}: a row outside [main] or [set ...]")
    if template is not None:
        raise TableError(f"{path}: template {template[0]} has no [end]")
    check_order("main table", [n for n, _ in main])
    check_order("override sets", [n for n, _ in sets])
    for name, set_rows in sets:
        check_order(f"set {name}", [n for n, _ in set_rows])
    check_order("templates", [n for n, _ in templates])
    check_order("patterns", [n for n, _ in patterns])
    return main, sets, templates, patterns, words


def expand_words(entry, words, seen=()):
    """The names a word list entry stands for: itself, or each name of the
    lists its <WORD> parts name, joined with the fixed text between them."""
    parts = re.split(r"(<[A-Z]+>)", entry)
    names = [""]
    for part in parts:
        if part.startswith("<"):
            word = part[1:-1]
            if word not in words or word in seen:
                raise TableError(f"word list {word}: unknown, or named inside itself")
            choices = [n for e in words[word] for n in expand_words(e, words, seen + (word,))]
        else:
            choices = [part]
        names = [n + c for n in names for c in choices]
    return names


def resolve_patterns(main, patterns, words):
    """The pattern rows over closed word lists, one row per name they stand
    for ({upper name: (name, value, pattern)}), and the open patterns (a word
    with no list: a name the operator picks), which keep their fixed text.
    A name with a main row keeps it; where two patterns give one name, the one
    with the most fixed text wins, as at run time."""
    own = {name.upper() for name, _ in main}
    resolved, open_rows = {}, []
    for pattern, value in patterns:
        word = re.search(r"<([A-Z]+)>", pattern).group(1)
        if word not in words:
            fixed = re.sub(r"<[A-Z]+>", "", pattern)
            if len(fixed.strip("_")) < 4:
                raise TableError(f"pattern {pattern}: a word with no list needs fixed text "
                                 f"around it, or the pattern would match any name")
            open_rows.append((pattern, value))
            continue
        fixed = len(pattern) - len(word) - 2
        for filled in expand_words(f"<{word}>", words):
            name = pattern.replace(f"<{word}>", filled)
            key = name.upper()
            if key in own:
                continue
            if key in resolved and resolved[key][3] >= fixed:
                continue
            resolved[key] = (name, value, pattern, fixed)
    return resolved, open_rows


def name_hash(name):
    """knob_name_hash_until(name, '\\0') of quarlo_utils/config/table/knob_name_index.cpp."""
    h = 2166136261
    for c in name.encode():
        if 65 <= c <= 90:
            c += 32
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    h ^= h >> 16
    h = (h * 0x7FEB352D) & 0xFFFFFFFF
    return h ^ (h >> 15)


def check_order(what, names):
    for before, after in zip(names, names[1:]):
        if sort_key(before) >= sort_key(after):
            raise TableError(f"{what}: {after} must come after {before}, once")


def c_string(text):
    out = ['"']
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif c == "\n":
            out.append('\\n"\n    "')
        elif ord(c) < 32 or ord(c) == 127:
            out.append("\\%03o" % ord(c))
        elif c == "?":
            out.append("\\?")  # no trigraphs
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def c_number(value, typ):
    if typ == "double":
        return value if isinstance(value, str) else repr(float(value))
    if typ == "int64":
        if value == INT64_MIN:
            return "INT64_MIN"
        return f"INT64_C({value})"
    if value == INT_MIN:
        return "INT_MIN"
    return str(value)


class Emitter:
    def __init__(self):
        self.lines = []
        self.count = 0

    def value(self, value, comment):
        """Emits a value record; returns the expression that points at it."""
        ident = f"v{self.count}"
        self.count += 1
        typ = value["type"]
        head = f"{{{c_string(value['text'])}, 0x{value['flags']:x}}}"
        shape = {"string": "DefaultKnobValue", "int": "DefaultKnobIntValue",
                 "bool": "DefaultKnobBoolValue", "double": "DefaultKnobDoubleValue",
                 "int64": "DefaultKnobInt64Value"}[typ]
        if typ == "string":
            init = head
        elif typ == "bool":
            init = f"{{{head}, {'true' if value['value'] else 'false'}}}"
        else:
            number = c_number(value["value"], typ)
            if value["range"]:
                shape = shape.replace("DefaultKnob", "DefaultKnobRanged")
                low, high = (c_number(b, typ) for b in value["range"])
                init = f"{{{head}, {number}, {{{low}, {high}}}}}"
            else:
                init = f"{{{head}, {number}}}"
        self.lines.append(f"// {comment}")
        self.lines.append(f"constexpr {shape} {ident} = {init};")
        return f"&{ident}" if typ == "string" else f"&{ident}.head"

    def rows(self, array, rows, prefix):
        entries = []
        for name, value in rows:
            pointer = self.value(value, prefix + name) if value else "nullptr"
            entries.append(f"    {{{c_string(name)}, {pointer}}},")
        return entries


def index_code(main, patterns, pattern_pointers, sets, words):
    """The setting index: every main row and every name a closed pattern
    stands for, in an open-addressed table of the name hash, and the open
    patterns."""
    resolved, open_rows = resolve_patterns(main, patterns, words)
    pattern_number = {pattern: i for i, (pattern, _) in enumerate(patterns)}
    in_set = {name.upper() for _, rows in sets for name, _ in rows}
    entries = []
    for i, (name, _) in enumerate(main):
        entries.append((name, f"&default_knob_rows[{i}]", i, name.upper() in in_set))
    for key in sorted(resolved):
        name, _, pattern, _ = resolved[key]
        entries.append((name, f"&default_knob_patterns[{pattern_number[pattern]}]", -1,
                        key in in_set))
    size = 16
    while size < len(entries) * 2:
        size *= 2
    slots = [-1] * size
    for number, (name, _, _, _) in enumerate(entries):
        at = name_hash(name) & (size - 1)
        while slots[at] >= 0:
            at = (at + 1) & (size - 1)
        slots[at] = number
    code = ["const SettingIndexEntry setting_index_entries[] = {"]
    code += [f"    {{{c_string(n)}, {r}, {m}, {'true' if o else 'false'}}},"
             for n, r, m, o in entries]
    code.append("};")
    code.append(f"const int32_t setting_index_slots[{size}] = {{")
    for start in range(0, size, 16):
        code.append("    " + ", ".join(str(v) for v in slots[start:start + 16]) + ",")
    code.append("};")
    code.append("const DefaultKnobRow* const setting_open_patterns[] = {")
    code += [f"    &default_knob_patterns[{pattern_number[p]}]," for p, _ in open_rows]
    code.append("};")
    code += [
        f"const SettingIndexTables setting_index_tables = {{setting_index_entries, "
        f"{len(entries)}, setting_index_slots, {size}, setting_open_patterns, {len(open_rows)}}};",
    ]
    return code


def generate(main, sets, templates, patterns, words):
    out = Emitter()
    main_entries = out.rows("default_knob_rows", main, "")
    pattern_entries = out.rows("default_knob_patterns", patterns, "pattern ")
    set_arrays = []
    for index, (set_name, rows) in enumerate(sets):
        entries = out.rows(f"set_rows_{index}", rows, set_name + ".")
        set_arrays.append((set_name, f"set_rows_{index}", entries))
    template_pointers = []
    for name, text in templates:
        template_pointers.append(out.value({"type": "string", "text": text, "flags": 0}, name))
    categories = []
    for (name, _), pointer in zip(templates, template_pointers):
        category, template_name = name.split(":")
        if not categories or categories[-1][0] != category:
            categories.append((category, []))
        categories[-1][1].append((template_name, pointer))
    check_order("categories", [c for c, _ in categories])
    for category, members in categories:
        check_order(f"category {category}", [n for n, _ in members])

    code = [
        "// Generated by scripts/gen_default_knobs.py from",
        "// quarlo_utils/config/defaults/default_knobs.table. Edit the table, not this file.",
        "#include <cfloat>",
        "#include <climits>",
        "#include <cstdint>",
        "#include <iterator>",
        "",
        '#include "quarlo_utils/config/defaults/default_knobs.h"',
        '#include "quarlo_utils/config/defaults/setting_index.h"',
        "",
        "namespace quarlo {",
        "namespace {",
        "",
    ]
    code += out.lines
    code.append("")
    for set_name, array, entries in set_arrays:
        code.append(f"constexpr DefaultKnobRow {array}[] = {{")
        code += entries
        code.append("};")
    for index, (category, members) in enumerate(categories):
        code.append(f"constexpr DefaultKnobRow category_rows_{index}[] = {{")
        code += [f"    {{{c_string(n)}, {p}}}," for n, p in members]
        code.append("};")
    code += ["", "}  // namespace", ""]
    code.append("const DefaultKnobRow default_knob_rows[] = {")
    code += main_entries
    code.append("};")
    code.append("const DefaultKnobRow default_knob_patterns[] = {")
    code += pattern_entries
    code.append("};")
    code.append("const DefaultKnobTableSet default_knob_sets[] = {")
    code += [f"    {{{c_string(n)}, {a}, static_cast<int>(std::size({a}))}}," for n, a, _ in set_arrays]
    code.append("};")
    code.append("const DefaultKnobRow metaknob_rows[] = {")
    code += [f"    {{{c_string(n)}, {p}}}," for (n, _), p in zip(templates, template_pointers)]
    code.append("};")
    code.append("const DefaultKnobTableSet metaknob_categories[] = {")
    code += [f"    {{{c_string(c)}, category_rows_{i}, static_cast<int>(std::size(category_rows_{i}))}},"
             for i, (c, _) in enumerate(categories)]
    code.append("};")
    code += index_code(main, patterns, None, sets, words)
    code += [
        "",
        "static_assert(std::size(default_knob_rows) == kDefaultKnobCount);",
        "static_assert(std::size(default_knob_sets) == kDefaultKnobSetCount);",
        "static_assert(std::size(default_knob_patterns) == kDefaultKnobPatternCount);",
        "static_assert(std::size(metaknob_rows) == kMetaknobCount);",
        "static_assert(std::size(metaknob_categories) == kMetaknobCategoryCount);",
        "",
        "}  // namespace quarlo",
        "",
    ]
    return "\n".join(code)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: gen_default_knobs.py TABLE OUTPUT.cpp\n")
        return 2
    try:
        code = generate(*parse_table(argv[1]))
    except TableError as error:
        sys.stderr.write(f"gen_default_knobs.py: {error}\n")
        return 1
    with open(argv[2] + ".tmp", "w", encoding="utf-8") as out:
        out.write(code)
    import os
    os.replace(argv[2] + ".tmp", argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
