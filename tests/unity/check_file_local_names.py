#!/usr/bin/env python3
"""Keeps the libraries and test programs fit to compile in batches (unity
builds).

A batch compiles several source files of one library, or of one test
program, as a single unit, so
what each file keeps to itself (its anonymous namespace, its static
functions and variables) meets what the other files of the batch keep. Two
files that give such a name the same spelling compile one by one, but fail,
or worse pick the other file's overload, once a batch holds both; which
files share a batch changes as files are added. A using-declaration at
namespace scope in a source file reaches the files after it in the batch
the same way.

Fails (exit 1, one line per finding) when, within one library folder, one
test program (every file below the folder that tests/CMakeLists.txt gives it
in quarlo_test_dir), the test daemon or the fuzz targets,
  - two source files define a file-local name of the same spelling;
  - a source file brings a name in with a using-declaration at namespace
    scope that another source file defines as its own.
A helper that several files need belongs in a header of its room, once.

Usage: check_file_local_names.py SOURCE_ROOT [CACHE]   check the libraries and test programs
       check_file_local_names.py --self-test           show that planted faults are found
CACHE, a file the check may write (the build's), keeps what each source held
at the last run: a source whose size and change time are the same is not
read again.
"""
import collections
import hashlib
import json
import os
import re
import sys
import tempfile

# Folders of the tree that are not libraries.
NOT_LIBRARIES = {"tests", "fuzz", "bench", "build", "scripts", "cmake"}

KEYWORD_NAME = re.compile(r"^(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)")
USING_ALIAS = re.compile(r"^using\s+(\w+)\s*=")
NAMESPACE_ALIAS = re.compile(r"^namespace\s+(\w+)\s*=")
IDENTIFIER_BEFORE = re.compile(r"(\w+)\s*$")
STATEMENT_END = re.compile(r"[{};]")
BRACE = re.compile(r"[{}]")
# The names a definition gives after a qualifier (Class::member, ~Class).
MEMBER_DEFINED = re.compile(r"::\s*~?(\w+)\s*(?:\(|$|=|\[|\{)")


# What strip_code drops or shortens, in the order the text meets them: a
# preprocessor line (at a line's start, with its continuation lines), a
# comment, a raw string literal, a string and a character literal (a quote
# after a letter or digit is a digit separator). One pass of the regular
# expression engine instead of one step of Python per character: the check
# reads every source and must stay quick on a loaded machine.
DROPPED = re.compile(r"""
  (?=[ \t\#/R"'])  # what can start one, so that other characters are passed over at once
  (?:
    ^(?P<indent>[ \t]*)\#(?:[^\n]|(?<=\\)\n)*
  | //[^\n]*
  | /\*(?:.*?\*/|.*)
  | (?<!\w)R"(?P<delimiter>[^(\s]{0,17})\((?:.*?\)(?P=delimiter)"|.*)
  | (?P<quote>"|(?<![^\W_])')(?:\\.|(?!(?P=quote))[^\\])*(?:(?P=quote)|\\?\Z)
  )
""", re.MULTILINE | re.DOTALL | re.VERBOSE)


def stripped(match):
    if match.group("indent") is not None:
        return match.group("indent")
    token = match.group()
    if match.group("quote"):
        return match.group("quote") * 2
    if token.startswith("R"):
        return '""' + "\n" * token.count("\n")
    return "\n" * token.count("\n") if token.startswith("/*") else ""


def strip_code(text):
    """The text without comments, literals and preprocessor lines; line
    breaks stay where they were."""
    return DROPPED.sub(stripped, text)


def without_angles(text):
    """Drops template argument lists, so that the '(' of a function type
    inside one is not taken for a declarator's."""
    previous = None
    while previous != text:
        previous = text
        text = re.sub(r"<[^<>;{}]*>", " ", text)
    return text


def declared_name(statement):
    """The name a namespace-scope declaration introduces, or None."""
    text = " ".join(statement.split())
    text = re.sub(r"^template\s*<.*?>\s*", "", text)
    text = re.sub(r"\[\[[^\]]*\]\]\s*", "", text)
    text = re.sub(r"^(?:static|inline|constexpr|const|extern|thread_local|typedef|\s)+", "", text)
    for pattern in (KEYWORD_NAME, USING_ALIAS, NAMESPACE_ALIAS):
        match = pattern.match(text)
        if match:
            return match.group(1)
    text = without_angles(text)
    cut = len(text)
    for mark in "=[{(":
        at = text.find(mark)
        if 0 <= at < cut:
            cut = at
    if text[cut:cut + 1] == "(" and re.search(r"\boperator\s*\S*\s*$", text[:cut]):
        return None
    match = IDENTIFIER_BEFORE.search(text[:cut])
    return match.group(1) if match else None


def file_locals(path):
    """(names, used): the file-local names a source file defines, and those
    its using-declarations at namespace scope bring in, each with its line."""
    with open(path, encoding="utf-8", errors="replace") as source:
        code = strip_code(source.read())
    names = {}
    used = {}
    # Each open brace: "anon", "named" (a namespace) or "other".
    scopes = []
    # How many of the open scopes are "other": inside one, only braces count.
    other_depth = 0
    line = 1
    statement_line = 1
    start = 0
    # Each statement ends at a brace or a semicolon; inside an "other"
    # scope, only its braces are looked for.
    while True:
        end = (BRACE if other_depth else STATEMENT_END).search(code, start)
        if not end:
            break
        c = end.group()
        statement = code[start:end.start()]
        start = end.end()
        if other_depth:
            line += statement.count("\n")
            if c == "{":
                scopes.append("other")
                other_depth += 1
            elif c == "}" and scopes.pop() == "other":
                other_depth -= 1
            continue
        text = statement.strip()
        if text:
            leading = len(statement) - len(statement.lstrip())
            statement_line = line + statement.count("\n", 0, leading)
        line += statement.count("\n")
        in_anonymous = "anon" in scopes
        # Names of different named namespaces never meet.
        prefix = "".join(scope[len("named:"):] + "::" for scope in scopes
                         if scope.startswith("named:") and scope != "named:")
        if c == "{":
            if re.fullmatch(r"namespace", text):
                scopes.append("anon")
                continue
            named = re.fullmatch(r"(inline\s+)?namespace\s+([\w:]+)", text)
            if named:
                # An inline namespace's names are its parent's.
                scopes.append("named:" + ("" if named.group(1) else named.group(2)))
                continue
            scopes.append("other")
            other_depth += 1
        elif c == "}":
            if scopes and scopes.pop() == "other":
                other_depth -= 1
            continue
        if not text or text.startswith("extern \"\""):
            continue
        if re.match(r"using\s+(?!\w+\s*=)", text):
            declared = re.fullmatch(r"using\s+(?:typename\s+)?[\w:]*::(\w+)", text)
            if scopes and declared:
                used.setdefault(prefix + declared.group(1), statement_line)
            continue
        if text.startswith("static_assert"):
            continue
        is_static = re.match(r"(?:\[\[[^\]]*\]\]\s*)*(?:inline\s+)?static\b", text)
        # An alias may be declared again for the same thing: its name
        # counts together with what it stands for.
        alias = re.fullmatch(r"(?:namespace|using)\s+(\w+)\s*=\s*(.+)", text)
        if alias and (in_anonymous or not scopes):
            names.setdefault(f"{prefix}{alias.group(1)} = {' '.join(alias.group(2).split())}",
                             statement_line)
            continue
        if re.match(r"[A-Z][A-Z0-9_]*\s*\(", text):
            # A macro's use (TEST, INSTANTIATE_TEST_SUITE_P): what it
            # defines is named after its arguments.
            continue
        if in_anonymous or is_static:
            # A definition of a name declared in a header (Class::member)
            # is not file-local.
            name = declared_name(text)
            if name and name not in MEMBER_DEFINED.findall(" ".join(text.split())):
                names.setdefault(prefix + name, statement_line)
    return names, used


def library_folders(root):
    for entry in sorted(os.listdir(root)):
        folder = os.path.join(root, entry)
        if (entry in NOT_LIBRARIES or entry.startswith(".")
                or not os.path.isfile(os.path.join(folder, "CMakeLists.txt"))):
            continue
        yield entry, folder


TEST_PROGRAM = re.compile(r"^\s*quarlo_test_dir\(\s*(\w+)\s+([\w.]+)", re.MULTILINE)


def test_programs(root):
    """(program, folder) for each test program tests/CMakeLists.txt defines:
    quarlo_test_dir(<program> <folder below tests> ...)."""
    listing = os.path.join(root, "tests", "CMakeLists.txt")
    if not os.path.isfile(listing):
        return
    with open(listing, encoding="utf-8") as cmake:
        text = re.sub(r"#.*", "", cmake.read())
    for program, folder in TEST_PROGRAM.findall(text):
        yield program, os.path.join(root, "tests", folder)


# Other programs built in batches: the test daemon (tests/CMakeLists.txt)
# and the fuzz targets of the corpus replay (fuzz/CMakeLists.txt), each the
# .cpp files directly in its folder.
BATCHED_FOLDERS = (("test_daemon", "tests/support/test_daemon", ()),
                   ("fuzz_corpus_entries", "fuzz", ("replay_main.cpp",)))


def batched_folder_groups(root):
    for name, folder, left_out in BATCHED_FOLDERS:
        path = os.path.join(root, folder)
        if os.path.isdir(path):
            yield name, sorted(os.path.join(path, entry) for entry in os.listdir(path)
                               if entry.endswith(".cpp") and entry not in left_out)


def source_files(folder, suffixes):
    for directory, subfolders, files in os.walk(folder):
        subfolders.sort()
        for name in sorted(files):
            if name.endswith(suffixes):
                yield os.path.join(directory, name)


class KnownFiles:
    """file_locals of each source, taken from the cache file while the
    source's size and change time are those it was read at. The cache holds
    the sources of the last run only and is dropped whole when this script
    changes; one that cannot be read is read again from the sources."""

    def __init__(self, cache_path):
        self.cache_path = cache_path
        with open(__file__, "rb") as script:
            self.version = hashlib.sha256(script.read()).hexdigest()
        self.known = {}
        self.seen = {}
        if cache_path:
            try:
                with open(cache_path, encoding="utf-8") as cache:
                    kept = json.load(cache)
                if kept.get("version") == self.version:
                    self.known = kept["files"]
            except (OSError, ValueError, KeyError, AttributeError):
                pass

    def file_locals(self, path):
        path = os.path.abspath(path)
        status = os.stat(path)
        # The change time moves with every write, whatever a tool sets the
        # modification time back to; a file written anew has a new inode.
        stamp = [status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino]
        entry = self.known.get(path)
        if not (isinstance(entry, list) and len(entry) == 3 and entry[0] == stamp):
            entry = [stamp, *file_locals(path)]
        self.seen[path] = entry
        return entry[1], entry[2]

    def save(self):
        """Writes the cache whole under another name first, so that a check
        running beside this one reads either cache whole."""
        if not self.cache_path or self.seen == self.known:
            return
        partial = f"{self.cache_path}.{os.getpid()}"
        try:
            with open(partial, "w", encoding="utf-8") as cache:
                json.dump({"version": self.version, "files": self.seen}, cache)
            os.replace(partial, self.cache_path)
        except OSError:
            if os.path.exists(partial):
                os.remove(partial)


def check(root, cache_path=None):
    known = KnownFiles(cache_path)
    groups = [(library, list(source_files(folder, (".cpp", ".c"))))
              for library, folder in library_folders(root)]
    groups += [(program, list(source_files(folder, (".cpp",))))
               for program, folder in test_programs(root)]
    groups += list(batched_folder_groups(root))
    findings = []
    for library, paths in groups:
        where = collections.defaultdict(list)
        users = collections.defaultdict(list)
        for path in paths:
            relative = os.path.relpath(path, root)
            names, used = known.file_locals(path)
            for local, line in names.items():
                where[local].append(f"{relative}:{line}")
            for local, line in used.items():
                users[local].append(f"{relative}:{line}")
        for local, paths in sorted(users.items()):
            for path in paths:
                owners = [owner for spelling, places in where.items()
                          if spelling.split(" = ")[0] == local
                          for owner in places if owner.split(":")[0] != path.split(":")[0]]
                if owners:
                    findings.append(f"{path}: the using-declaration of '{local}' reaches the "
                                    f"next files of a batch, where {', '.join(owners)} has "
                                    f"its own; qualify the name instead")
        # Aliases of one name to different things clash like any other name.
        by_name = collections.defaultdict(list)
        for local, paths in where.items():
            by_name[local.split(" = ")[0]].append(local)
        for name, spellings in by_name.items():
            if len(spellings) > 1:
                paths = [path for spelling in spellings for path in where[spelling]]
                for spelling in spellings:
                    del where[spelling]
                where[name] = paths
        for local, paths in sorted(where.items()):
            if len(paths) > 1 and " = " not in local:
                findings.append(f"{library}: file-local '{local}' defined in {len(paths)} files: "
                                f"{', '.join(paths)}; fold it into one header or give each "
                                f"its own name")
    known.save()
    return findings


PLANTED = {
    "lib/CMakeLists.txt": "",
    "lib/room/a.cpp": """
#include "x.h"
namespace lib {
namespace {
const char kText[] = "a { ;";  // a brace in a string
bool is_blank(char c) { return c == ' '; }
struct Helper { int value; };
namespace fields = lib::fields;
using Count = int;
static_assert(sizeof(int) == 4);
}  // namespace
static int counter = 0;
int Widget::size() const { return 1; }
void exported() { static int calls = 0; ++calls; }
}  // namespace lib
""",
    "lib/room/b.cpp": """
namespace lib {
namespace {
/* is_blank in a comment */
bool is_blank(int c) { return c == ' '; }
std::function<void(int)> callback = nullptr;
namespace fields = lib::fields;
using Count = long;
static_assert(sizeof(long) == 8);
}  // namespace
using other::Helper;
using std::string;
static int counter(int x) { return x; }
int Widget::size2() const { return 2; }
}  // namespace lib
""",
    "lib/room/c.cpp": """
namespace lib {
namespace {
struct Helper { int other; };
std::function<void(int)> callback2 = nullptr;
int exported2() { return 0; }
}  // namespace
void exported() {}
}  // namespace lib
""",
    "other/CMakeLists.txt": "",
    "other/d.cpp": "namespace {\nbool is_blank(char c) { return c == 0; }\n}  // namespace\n",
    # Test programs: each one's files are a group, as tests/CMakeLists.txt
    # defines them; a name shared with another program, or with a library,
    # is no clash.
    "tests/CMakeLists.txt": """
# quarlo_test_dir(test_commented commented unit)
quarlo_test_dir(test_lib lib unit SUITE_PROCESSES DEPS lib)
quarlo_test_dir(test_other
                other e2e TIMEOUT 300)
""",
    "tests/lib/a_test.cpp": """
namespace {
std::string make_input(int n) { return std::string(n, 'x'); }
class TempFolder {};
TEST(A, Works) { EXPECT_EQ(make_input(1), "x"); }
}  // namespace
""",
    "tests/lib/room/b_test.cpp": """
namespace b_test {
namespace {
class TempFolder {};
}  // namespace
TEST(B, Works) {}
}  // namespace b_test
static std::string make_input(int n) { return std::to_string(n); }
""",
    "tests/other/c_test.cpp": "namespace {\nclass TempFolder {};\nbool is_blank(char c);\n}\n",
    "tests/commented/d_test.cpp": "namespace {\nclass TempFolder {};\n}\n",
    "tests/commented/e_test.cpp": "namespace {\nclass TempFolder {};\n}\n",
}


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for relative, text in PLANTED.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as planted:
                planted.write(text)
        findings = check(root)
        # Through a cache: written by the first run, read by the second,
        # and a source changed since is read again.
        cache = os.path.join(root, "cache.json")
        cached = [check(root, cache), check(root, cache)]
        with open(os.path.join(root, "lib/room/c.cpp"), "a") as changed:
            changed.write("namespace lib {\nstatic bool is_blank(long c) { return c; }\n}\n")
        after_change = check(root, cache)
    if cached != [findings, findings]:
        print(f"self-test failed: through the cache, {cached} instead of {findings}")
        return 1
    if not any("lib: file-local 'lib::is_blank' defined in 3 files" in found
               for found in after_change):
        print(f"self-test failed: a changed source was not read again: {after_change}")
        return 1
    expected = [
        "lib: file-local 'lib::Helper' defined in 2 files",
        "lib: file-local 'lib::counter' defined in 2 files",
        "lib: file-local 'lib::Count' defined in 2 files",
        "lib: file-local 'lib::is_blank' defined in 2 files",
        "lib/room/b.cpp:11: the using-declaration of 'lib::Helper'",
        "test_lib: file-local 'make_input' defined in 2 files",
    ]
    missing = [want for want in expected if not any(want in found for found in findings)]
    unexpected = [found for found in findings
                  if not any(want in found for want in expected)]
    for finding in findings:
        print(finding)
    if missing or unexpected or len(findings) != len(expected):
        print(f"self-test failed: missing {missing}, unexpected {unexpected}")
        return 1
    print("self-test passed: every planted fault was found, nothing else")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) not in (2, 3):
        print(__doc__.strip())
        return 2
    findings = check(*argv[1:])
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
