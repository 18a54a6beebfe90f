#!/usr/bin/env python3
"""Keeps one style of method names per class.

Reads every C and C++ source of the library folders and the classes,
structs and unions they define (nested and local ones too), as
check_member_naming.py does, and each class's own member functions: those
declared or defined in its body, leaving out constructors, destructors,
operators and conversions. Each name fits the styles check_member_naming.py
names (a name of one lower case word fits both snake_case and
lowerCamelCase).

Fails (exit 1, one line per finding) when a class's own methods, leaving out
the system's own names (listed in system_method_names.txt beside this
script), fit no one style, unless the class is one of those that mixed
styles before the rule held (mixed_method_classes.txt): that list only
shrinks, so a listed class that no longer mixes, or no longer exists, is a
finding too.

Usage: check_method_naming.py SOURCE_ROOT      check the tree
       check_method_naming.py --self-test      show that planted faults are found
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "layering"))
from check_member_naming import LIBRARIES, SOURCE_SUFFIXES, classes_in, describe, styles_of  # noqa: E402
from tree_check import findings_match, plant, run_check  # noqa: E402

SYSTEM_NAMES = os.path.join(HERE, "system_method_names.txt")
MIXED_CLASSES = os.path.join(HERE, "mixed_method_classes.txt")


def listed(path):
    """The lines of a listing, without comments and blank lines."""
    lines = set()
    if os.path.exists(path):
        with open(path, encoding="utf-8") as listing:
            for line in listing:
                line = line.split("#", 1)[0].strip()
                if line:
                    lines.add(" ".join(line.split()))
    return lines


def check(root):
    system = listed(SYSTEM_NAMES)
    mixed_before = listed(MIXED_CLASSES)
    findings = []
    still_mixed = set()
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
                    own = {method.name: styles_of(method.name) for method in klass.methods
                           if method.name not in system}
                    if not own or set.intersection(*own.values()):
                        continue
                    key = f"{relative} {klass.name}"
                    if key in mixed_before:
                        still_mixed.add(key)
                        continue
                    findings.append(f"{relative}:{klass.line}: `{klass.name}` mixes method "
                                    f"styles: {describe(own)}")
    for key in sorted(mixed_before - still_mixed):
        findings.append(f"{os.path.basename(MIXED_CLASSES)}: `{key}` no longer mixes method "
                        f"styles (or is gone): take it off the list")
    return findings


PLANTED = {
    # Two styles of our own: found. Constructors, destructors and operators
    # are no methods of a style.
    "quarlo_utils/rooms/mixed.h":
        "class Mixed {\n public:\n  Mixed();\n  ~Mixed();\n  Mixed& operator=(const Mixed&);\n"
        "  explicit operator bool() const;\n  int timerCount() const { return 0; }\n"
        "  void set_capacity(int n);\n};\n",
    # One style, in every form a method is declared in: passes.
    "quarlo_utils/rooms/kept.h":
        "template <typename T>\nclass Kept : public Base<T> {\n public:\n"
        "  Kept() : rows_{} {}\n  virtual ~Kept() = default;\n  int rowCount() const;\n"
        "  static Kept* makeOne(int n);\n  virtual void onClose(int fd) = 0;\n"
        "  [[nodiscard]] bool isEmpty() const noexcept { return rows_.empty(); }\n"
        "  template <typename U> U valueAs() const;\n  auto firstRow() -> Row&;\n"
        "  bool operator<(const Kept& other) const { return rowCount() < other.rowCount(); }\n"
        "  void (*onOpen)(int);\n\n private:\n  std::vector<int> rows_;\n};\n",
    # The system's names beside one style of our own: passes; a second
    # style of our own beside them: found.
    "quarlo_daemon_core.V6/loop/core.h":
        "class Core {\n public:\n  int Register_Command(int n);\n  void Send_Signal(int pid);\n"
        "  void timerCount();\n};\n"
        "class Mixing {\n public:\n  int Register_Command(int n);\n  void timerCount();\n"
        "  void drop_all();\n};\n",
    # A class that mixed before the rule is listed and passes; one that
    # stopped mixing, and one that is gone, are findings.
    "quarlo_io/old.h":
        "class Old {\n  void firstTry();\n  void second_try();\n};\n"
        "class Mended {\n  void firstTry();\n  void secondTry();\n};\n"
        "void run() {\n  struct Local {\n    void firstTry() {}\n    void SecondTry() {}\n  };\n}\n",
}
PLANTED_SYSTEM = ["Register_Command", "Send_Signal"]
PLANTED_MIXED = ["quarlo_io/old.h Old", "quarlo_io/old.h Mended", "quarlo_io/gone.h Gone"]
EXPECTED = [
    "quarlo_utils/rooms/mixed.h:1: `Mixed` mixes method styles: lowerCamelCase (timerCount); "
    "snake_case (set_capacity)",
    "quarlo_daemon_core.V6/loop/core.h:7: `Mixing` mixes method styles: lowerCamelCase "
    "(timerCount); snake_case (drop_all)",
    "quarlo_io/old.h:10: `Local` mixes method styles: lowerCamelCase (firstTry); "
    "UpperCamelCase (SecondTry)",
    "planted_mixed.txt: `quarlo_io/old.h Mended` no longer mixes method styles (or is gone): "
    "take it off the list",
    "planted_mixed.txt: `quarlo_io/gone.h Gone` no longer mixes method styles (or is gone): "
    "take it off the list",
]


def self_test():
    """Plants classes that mix method styles among ones that keep one, and
    listed classes that mix, mend or are gone; expects exactly the faults."""
    global SYSTEM_NAMES, MIXED_CLASSES
    with tempfile.TemporaryDirectory() as root:
        plant(root, {**PLANTED,
                     "planted_system.txt": "\n".join(PLANTED_SYSTEM) + "\n",
                     "planted_mixed.txt": "\n".join(PLANTED_MIXED) + "\n"})
        SYSTEM_NAMES = os.path.join(root, "planted_system.txt")
        MIXED_CLASSES = os.path.join(root, "planted_mixed.txt")
        got = check(root)
    return findings_match(got, EXPECTED, "self-test: every planted mixture and stale listing found, and nothing else")


def main(argv):
    return run_check(argv, __doc__, check, self_test)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
