#!/usr/bin/env python3
"""Keeps one style of data-member names per class.

Reads every C and C++ source of the library folders, finds each class,
struct and union they define (nested and local ones too) and the class's own
data members: the non-static declarations at class scope that are not
functions, types or aliases (bit-fields, arrays, default initialisers,
function pointers and `mutable` ones included). Each name fits one or more
styles:

  snake_case_      lower case words joined by '_', with a trailing '_'
  lowerCamelCase_  lowerCamelCase with a trailing '_'
  snake_case       lower case words joined by '_'
  lowerCamelCase   a lower case word, then capitalised ones
  m_ prefix        'm_' and the rest of the name
  UpperCamelCase   capitalised words
  UPPER_CASE       upper case words joined by '_'

A name of one lower case word fits both of its kind (`t` and `name` fit
snake_case and lowerCamelCase, `name_` fits both trailing-underscore
styles); a name that fits none of them is a style of its own.

The member functions of each class are gathered on the way too (their
names, for check_method_naming.py).

Fails (exit 1, one line per finding) when a class's own data members,
leaving out the system's own names (listed in public_member_names.txt
beside this script), fit no one style. No class is excused.

Usage: check_member_naming.py SOURCE_ROOT      check the tree
       check_member_naming.py --self-test      show that planted faults are found
"""
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "layering"))
sys.path.insert(0, os.path.join(HERE, "..", "unity"))
from check_includes import LAYERS as LIBRARIES  # noqa: E402
from check_file_local_names import strip_code  # noqa: E402
from tree_check import findings_match, run_check  # noqa: E402

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
PUBLIC_NAMES = os.path.join(HERE, "public_member_names.txt")

TOKEN = re.compile(r"""
    (?P<name>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|\.\.\.|[{}()\[\]<>;:,=*&~^.?!%+\-/|#"'@$\\])
""", re.VERBOSE)

TYPE_KEYS = {"class", "struct", "union"}
# Words that start a class-scope declaration that declares no data member.
NOT_DATA = {"using", "typedef", "friend", "static_assert", "template", "static", "enum",
            "virtual", "explicit", "operator", "constexpr", "consteval", "typename",
            "namespace", "thread_local"}
# Words before a '(' that are part of a type or an attribute, not a declarator.
TYPE_CALLS = {"decltype", "alignas", "__attribute__", "__declspec", "typeof", "sizeof",
              "alignof", "noexcept", "__typeof__"}
# "Class::*name" (a pointer to a member), as the tokens of a declarator read.
MEMBER_POINTER = re.compile(r"\w+(?: :: \w+)* :: \*")
BUILTIN_TYPES = {"int", "char", "short", "long", "unsigned", "signed", "bool", "float",
                 "double", "void", "const", "volatile", "mutable", "auto", "wchar_t",
                 "char8_t", "char16_t", "char32_t"}


def tokenize(text):
    """(token, line) pairs of a stripped source; attributes ([[...]]) dropped."""
    tokens = []
    line = 1
    position = 0
    for match in TOKEN.finditer(text):
        line += text.count("\n", position, match.start())
        position = match.start()
        tokens.append((match.group(), line))
    kept = []
    index = 0
    while index < len(tokens):
        if (tokens[index][0] == "[" and index + 1 < len(tokens)
                and tokens[index + 1][0] == "["):
            depth = 0
            while index < len(tokens):
                depth += {"[": 1, "]": -1}.get(tokens[index][0], 0)
                index += 1
                if depth == 0:
                    break
            continue
        kept.append(tokens[index])
        index += 1
    return kept


def matching(tokens, index):
    """The index after the bracket that closes the one at `index`."""
    opening = tokens[index][0]
    closing = {"{": "}", "(": ")", "[": "]", "<": ">"}[opening]
    depth = 0
    while index < len(tokens):
        token = tokens[index][0]
        if token == opening:
            depth += 1
        elif token == closing:
            depth -= 1
            if depth == 0:
                return index + 1
        elif opening == "<" and token in (";", "{", "}"):
            return index  # a comparison, not a template argument list
        index += 1
    return index


def class_head(tokens, index):
    """At a class-key: (name, index of its body's '{') if a definition starts
    here, else None."""
    if index > 0 and tokens[index - 1][0] in ("enum", "friend", "<", ","):
        return None
    position = index + 1
    name = ""
    while position < len(tokens):
        token = tokens[position][0]
        if token == "{":
            return name or "(anonymous)", position
        if token in ("alignas", "__attribute__", "__declspec") and tokens[position + 1][0] == "(":
            position = matching(tokens, position + 1)
            continue
        if token == "<" and name:
            position = matching(tokens, position)
            continue
        if token == "::":
            position += 1
            continue
        if token == ":":
            # The base list runs to the body's brace.
            position += 1
            while position < len(tokens) and tokens[position][0] not in ("{", ";", ")", "}"):
                if tokens[position][0] == "(":
                    position = matching(tokens, position)
                    continue
                position += 1
            if position < len(tokens) and tokens[position][0] == "{":
                return name or "(anonymous)", position
            return None
        if re.match(r"[A-Za-z_]", token):
            if token not in ("final", "alignas"):
                if name and tokens[position - 1][0] != "::":
                    return None  # "struct stat st": a declaration, not a definition
                name = token
            position += 1
            continue
        return None
    return None


class Member:
    def __init__(self, name, line):
        self.name = name
        self.line = line


class Class:
    def __init__(self, name, path, line):
        self.name = name
        self.path = path
        self.line = line
        self.members = []
        self.methods = []


def split_top(tokens, separator):
    """Pieces of a declaration split at `separator` outside brackets."""
    pieces = [[]]
    depth = 0
    for token in tokens:
        text = token[0]
        if text in ("(", "[", "{", "<"):
            depth += 1
        elif text in (")", "]", "}", ">") and depth > 0:
            depth -= 1
        if text == separator and depth == 0:
            pieces.append([])
        else:
            pieces[-1].append(token)
    return pieces


def declarator_name(tokens):
    """The (name, line) a declarator and its type declare, or None for a
    function or an unnamed bit-field."""
    last = None
    index = 0
    while index < len(tokens):
        text = tokens[index][0]
        if text == "operator":
            return None
        if text == "<" and last is not None:
            index = matching(tokens, index)
            continue
        if text == "(":
            if last is not None and last[0] in TYPE_CALLS:
                index = matching(tokens, index)
                continue
            inner = tokens[index + 1:matching(tokens, index) - 1]
            pointer = inner and (inner[0][0] in ("*", "&", "^") or
                                 MEMBER_POINTER.match(" ".join(token[0] for token in inner)))
            if not pointer:
                return None  # a function's parameter list
            # A pointer to a function or a member: the name is inside.
            for position in range(len(inner) - 1, -1, -1):
                if re.match(r"[A-Za-z_]", inner[position][0]) and (
                        position + 1 >= len(inner) or inner[position + 1][0] != "::"):
                    return inner[position]
            return None
        if text in ("=", "{", "[", ":"):
            break
        if re.match(r"[A-Za-z_]", text):
            last = tokens[index]
        index += 1
    if last is None or last[0] in BUILTIN_TYPES:
        return None
    return last


def parse_class(tokens, start, klass, classes, path, scope):
    """Reads the body whose '{' is at `start`; returns the index after its '}'."""
    index = start + 1
    statement = []
    while index < len(tokens):
        text = tokens[index][0]
        if text == "}":
            return index + 1
        if text in ("public", "private", "protected") and index + 1 < len(tokens) \
                and tokens[index + 1][0] == ":" and not statement:
            index += 2
            continue
        if text in TYPE_KEYS and (not statement or statement[-1][0] in ("template", ">")
                                  or statement[0][0] == "template"):
            head = class_head(tokens, index)
            if head:
                name, body = head
                inner = Class(f"{scope}::{name}" if scope else name, path, tokens[index][1])
                classes.append(inner)
                index = parse_class(tokens, body, inner, classes, path, inner.name)
                if statement and statement[0][0] == "template":
                    statement = []
                    continue
                # Declarators after the body ("struct { ... } a, b;") are this class's.
                statement = [("__nested_type__", tokens[index - 1][1])]
                continue
        if text == "{":
            if function_so_far(statement) and not in_member_inits(statement):
                add_method(statement, klass)
                end = matching(tokens, index)
                scan(tokens, index + 1, end - 1, classes, path, scope)
                index = end
                statement = []
                continue
            end = matching(tokens, index)
            statement.extend(tokens[index:end])
            index = end
            continue
        if text == ";":
            declare(statement, klass)
            statement = []
            index += 1
            continue
        statement.append(tokens[index])
        index += 1
    return index


def function_so_far(statement):
    """Whether the statement read so far declares a function (it has a
    declarator's parameter list)."""
    pieces = split_top(statement, ",")
    head = pieces[0] if pieces else []
    if head and head[0][0] == "__nested_type__":
        return False
    if any(token[0] == "operator" for token in head):
        return True
    cut = []
    for token in head:
        if token[0] == "=":
            break
        cut.append(token)
    return bool(cut) and declarator_name(cut) is None and any(t[0] == "(" for t in cut)


def in_member_inits(statement):
    """A constructor's member initialisers ("X() : a_{1}, b_{2} {"): the
    brace of one follows a name or a template argument list."""
    depth = 0
    seen_params = False
    colon = False
    for token in statement:
        text = token[0]
        if text == "(":
            depth += 1
        elif text == ")":
            depth -= 1
            if depth == 0:
                seen_params = True
        elif text == ":" and depth == 0 and seen_params:
            colon = True
    return colon and statement and (re.match(r"\w", statement[-1][0]) or statement[-1][0] == ">") \
        and statement[-1][0] not in ("const", "override", "final", "noexcept")


def declare(statement, klass):
    """Adds the data members a class-scope declaration declares."""
    if not statement:
        return
    nested = statement[0][0] == "__nested_type__"
    if nested:
        statement = statement[1:]
        for piece in split_top(statement, ","):
            named = [token for token in piece if re.match(r"[A-Za-z_]", token[0])]
            if named and not any(token[0] == "(" for token in piece):
                klass.members.append(Member(named[0][0], named[0][1]))
        return
    words = [token[0] for token in statement]
    specifiers = words[:words.index("=")] if "=" in words else words
    if words[0] in NOT_DATA or NOT_DATA & {"static", "typedef", "friend"} & set(specifiers):
        return
    if words[0] in TYPE_KEYS and len([w for w in words if re.match(r"[A-Za-z_]", w)]) < 3:
        return  # a forward declaration
    if words[0] == "~" or (len(words) > 1 and words[0] == klass.name.split("::")[-1]
                           and words[1] == "("):
        return
    pieces = split_top(statement, ",")
    first = declarator_name(pieces[0])
    if first is None:
        add_method(statement, klass)
        return
    klass.members.append(Member(first[0], first[1]))
    type_end = [token[0] for token in pieces[0]].index(first[0])
    for piece in pieces[1:]:
        name = declarator_name(list(pieces[0][:type_end]) + piece) if piece else None
        if name is not None and name[0] != first[0]:
            klass.members.append(Member(name[0], name[1]))


def add_method(statement, klass):
    """Adds the member function a class-scope declaration or definition
    declares, if it has a name of its own: not a constructor, a destructor,
    an operator or a conversion."""
    previous = None
    for index, token in enumerate(statement):
        text = token[0]
        if text in ("operator", "~", "="):
            return
        if text == "(":
            if previous is None or previous[0] in TYPE_CALLS or not re.fullmatch(
                    r"[A-Za-z_]\w*", previous[0]) or previous[0] in BUILTIN_TYPES:
                return
            if previous[0] == klass.name.split("::")[-1]:
                return
            klass.methods.append(Member(previous[0], previous[1]))
            return
        if text == "<" and previous is not None:
            continue
        previous = token


def scan(tokens, start, end, classes, path, scope):
    """Finds the classes defined between `start` and `end` (a namespace, a
    function body)."""
    index = start
    while index < end:
        if tokens[index][0] in TYPE_KEYS:
            head = class_head(tokens, index)
            if head:
                name, body = head
                klass = Class(f"{scope}::{name}" if scope else name, path, tokens[index][1])
                classes.append(klass)
                after = parse_class(tokens, body, klass, classes, path, klass.name)
                # Declarators after the body ("struct { ... } table[3];") are variables.
                index = after
                continue
        index += 1


STYLES = ("snake_case_", "lowerCamelCase_", "snake_case", "lowerCamelCase", "m_ prefix",
          "UpperCamelCase", "UPPER_CASE")


def styles_of(name):
    """The styles a member name fits."""
    if name.startswith("m_") and len(name) > 2:
        return {"m_ prefix"}
    trailing = name.endswith("_") and len(name) > 1
    stem = name[:-1] if trailing else name
    fits = set()
    if re.fullmatch(r"[a-z][a-z0-9]*", stem):
        fits = {"snake_case", "lowerCamelCase"}
    elif re.fullmatch(r"[a-z][a-z0-9]*(?:_[a-z0-9]+)+", stem):
        fits = {"snake_case"}
    elif re.fullmatch(r"[a-z][a-z0-9]*(?:[A-Z][a-z0-9]*)+", stem):
        fits = {"lowerCamelCase"}
    elif not trailing and re.fullmatch(r"[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*", stem):
        fits = {"UpperCamelCase"}
    elif not trailing and re.fullmatch(r"[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*", stem):
        fits = {"UPPER_CASE", "UpperCamelCase"} if len(stem) == 1 else {"UPPER_CASE"}
    if trailing:
        fits = {style + "_" for style in fits}
    return fits or {f"its own ({name})"}


def mixed(members, public):
    """The styles of a class's members, {name: styles}, if they fit no one
    style; else None."""
    own = {member.name: styles_of(member.name) for member in members
           if member.name not in public}
    if not own:
        return None
    common = set.intersection(*own.values())
    return None if common else own


def describe(own):
    """Members grouped by the style each fits first: "snake_case_ (a_, b_); ..."."""
    groups = {}
    for name, fits in own.items():
        style = next((style for style in STYLES if style in fits), sorted(fits)[0])
        groups.setdefault(style, []).append(name)
    return "; ".join(f"{style} ({', '.join(names)})"
                     for style, names in sorted(groups.items(), key=lambda item: -len(item[1])))


def classes_in(path, relative):
    with open(path, encoding="utf-8", errors="replace") as source:
        tokens = tokenize(strip_code(source.read()))
    classes = []
    scan(tokens, 0, len(tokens), classes, relative, "")
    return classes


def public_names():
    path = PUBLIC_NAMES
    names = set()
    if os.path.exists(path):
        with open(path, encoding="utf-8") as listing:
            for line in listing:
                line = line.split("#", 1)[0].strip()
                if line:
                    names.add(line)
    return names


def check(root):
    public = public_names()
    findings = []
    for library in LIBRARIES:
        folder = os.path.join(root, library)
        for directory, subdirectories, names in os.walk(folder):
            subdirectories.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root)
                for klass in classes_in(path, relative):
                    own = mixed(klass.members, public)
                    if own is None:
                        continue
                    findings.append(f"{relative}:{klass.line}: `{klass.name}` mixes member "
                                    f"styles: {describe(own)}")
    return findings


PLANTED = {
    # Two styles: found.
    "quarlo_utils/rooms/mixed.h":
        "class Mixed {\n public:\n  int count() const { return count_; }\n\n"
        " private:\n  int count_ = 0;\n  std::string lastName;\n};\n",
    # One style each, in every declaration form the check must read: passes.
    "quarlo_utils/rooms/kept.h":
        "template <typename T, class U = int>\nclass Kept : public Base<T> {\n"
        "  struct Row {\n    int fd;\n    bool is_open : 1;\n    void (*on_close)(int);\n"
        "    std::function<void(int, char)> after_close;\n  };\n"
        "  enum class State { kIdle, kBusy };\n  static int instances;\n"
        "  static constexpr int kLimit = 3;\n  using Rows = std::vector<Row>;\n"
        " public:\n  Kept() : rows_{}, state_(State::kIdle) { struct Local { int aB; int cD; }; }\n"
        "  explicit Kept(int n) : rows_(n) {}\n  int size() const;\n"
        "  bool operator<(const Kept& other) const { return size() < other.size(); }\n"
        "  auto begin() -> Rows::iterator { return rows_.begin(); }\n"
        "  [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }\n"
        " private:\n  Rows rows_;\n  mutable std::mutex lock_;\n  std::atomic<int> users_{0};\n"
        "  State state_ = State::kIdle;\n  char name_[16] = {};\n  int first_, second_ = 2;\n"
        "  unsigned flags_ : 3;\n  std::map<int, std::pair<int, int>> spans_;\n"
        "  int (Kept::*probe_)(int) const = nullptr;\n  struct stat stat_;\n"
        "  const char* label_ = \"a;b{\"; // int wrongStyle;\n};\n",
    # A public name beside one style: passes; a second style beside them: found.
    "quarlo_daemon_client/entry.h":
        "struct Entry {\n  int pid;\n  int m_exit_status;\n  bool isAlive;\n  int exit_signal;\n};\n"
        "struct Quiet {\n  int pid;\n  int m_exit_status;\n  int exit_signal;\n};\n",
    # Single words fit either plain style, not a trailing underscore; a
    # class with a nested one keeps its own; a local struct counts too.
    "quarlo_io/loop.cpp":
        "namespace {\nstruct Plain {\n  int t;\n  int timerCount;\n};\n"
        "struct Outer {\n  struct Inner {\n    int a_;\n    int b_;\n  };\n  int t;\n"
        "  int fd_;\n};\n}  // namespace\n"
        "void run() {\n  struct Step {\n    int firstTry;\n    int second_try;\n  } steps[2];\n}\n",
    # The daemon core is held like every other library: no class excused.
    "quarlo_daemon_core.V6/loop/core.h":
        "class Core {\n  int commands_;\n  int descriptorLimit;\n};\n"
        "class Done {\n  int commands_;\n  int limit_;\n};\n",
}
# Each form of declaration holds the second style of a class of its own,
# after a constructor with member initialisers and an inline function: a
# form the check misread would hide it.
SECOND_STYLE_FORMS = [
    ("void (*onClose)(int);", "onClose"),
    ("std::function<void(int, char)> afterClose;", "afterClose"),
    ("unsigned isOpen : 1;", "isOpen"),
    ("char lastName[16] = {};", "lastName"),
    ("std::atomic<int> userCount{0};", "userCount"),
    ("mutable std::mutex stateLock;", "stateLock"),
    ("int first_, secondTry = 2;", "secondTry"),
    ("int (Form::*probeFn)(int) const = nullptr;", "probeFn"),
    ("std::map<int, std::pair<int, int>> spanMap;", "spanMap"),
    ("struct stat statBuf;", "statBuf"),
    ("alignas(8) unsigned char rawBytes[8];", "rawBytes"),
]
PLANTED["quarlo_io/forms.h"] = "".join(
    f"class Form{index} {{\n public:\n  Form{index}() : kept_{{1}}, other_(2) {{}}\n"
    f"  int get() const {{ return kept_; }}\n\n private:\n  int kept_;\n  int other_;\n"
    f"  {form}\n}};\n" for index, (form, _) in enumerate(SECOND_STYLE_FORMS))
PLANTED_PUBLIC = ["pid", "m_exit_status"]
EXPECTED = [
    "quarlo_utils/rooms/mixed.h:1: `Mixed` mixes member styles: snake_case_ (count_); "
    "lowerCamelCase (lastName)",
    "quarlo_daemon_client/entry.h:1: `Entry` mixes member styles: lowerCamelCase (isAlive); "
    "snake_case (exit_signal)",
    "quarlo_io/loop.cpp:6: `Outer` mixes member styles: snake_case (t); snake_case_ (fd_)",
    "quarlo_io/loop.cpp:16: `Step` mixes member styles: lowerCamelCase (firstTry); "
    "snake_case (second_try)",
    "quarlo_daemon_core.V6/loop/core.h:1: `Core` mixes member styles: snake_case_ (commands_); "
    "lowerCamelCase (descriptorLimit)",
] + [
    f"quarlo_io/forms.h:{1 + 10 * index}: `Form{index}` mixes member styles: "
    f"snake_case_ (kept_, other_{', first_' if name == 'secondTry' else ''}); "
    f"lowerCamelCase ({name})" for index, (_, name) in enumerate(SECOND_STYLE_FORMS)
]


def self_test():
    """Plants classes that mix styles among ones that keep one, in every form
    of declaration the check reads, and expects exactly the mixed ones found."""
    global PUBLIC_NAMES
    with tempfile.TemporaryDirectory() as root:
        for relative, text in PLANTED.items():
            os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
            with open(os.path.join(root, relative), "w") as out:
                out.write(text)
        listing = os.path.join(root, "public.txt")
        with open(listing, "w") as out:
            out.write("# the system's public names\n" + "\n".join(PLANTED_PUBLIC) + "\n")
        PUBLIC_NAMES = listing
        got = check(root)
    return findings_match(got, EXPECTED, "self-test: every planted mixture found, and nothing else")


def main(argv):
    return run_check(argv, __doc__, check, self_test)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
