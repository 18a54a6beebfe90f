#!/usr/bin/env python3
"""The Ninja targets that a selection of tests needs in one build folder.

    selected_test_targets.py BUILD_DIR SOURCE_ROOT [CTEST_ARGUMENT...]

Prints, one a line, the targets of BUILD_DIR that the tests CTest selects
with the arguments run: each test's program, and any program of the build
named among its arguments (docs.commands runs the plugin and the test
daemon). The helpers a test program starts (the test daemon, the child
probe, ...) are its dependencies in the build, so they come with it. A test
program not built yet stands in CTest's listing as one test under its label
("PROGRAM.lists_its_tests"), so a label selection is answered exactly.

A name selection (-R, -I) cannot be answered from a program that is not
built, nor from one built before its tests last changed (it lists the tests
it had then): those programs are named too, among the tests the other
arguments select. Building a program that is up to date costs nothing.
Exits non-zero when CTest or Ninja cannot answer; the caller then builds
everything.
"""
import json
import os
import re
import subprocess
import sys

# CTest's arguments that select by name or number, and whether the value
# comes in the next argument.
NAME_SELECTIONS = {"-R": True, "--tests-regex": True, "-I": True, "--tests-information": True}


def without_name_selections(arguments):
    kept = []
    skip_next = False
    for argument in arguments:
        if skip_next:
            skip_next = False
            continue
        if argument in NAME_SELECTIONS:
            skip_next = True
            continue
        if argument.startswith(("--tests-regex=", "--tests-information=")) or (
                argument[:2] in ("-R", "-I") and len(argument) > 2):
            continue
        kept.append(argument)
    return kept, len(kept) != len(arguments)


def selected_tests(build, arguments):
    listing = subprocess.run(["ctest", "--show-only=json-v1", *arguments], cwd=build,
                             capture_output=True, text=True, check=True).stdout
    return json.loads(listing).get("tests", [])


# A test CTest's files add with its whole command, and the quoted words of it.
ADD_TEST = re.compile(r'^add_test\(\[=\[(.*?)\]=\] (.*)\)$')
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
PLACEHOLDER = ".lists_its_tests"


def written_commands(build):
    """The commands of the tests CTest's files add by name, by test name.

    CTest leaves the command out of its listing when the program is not
    built yet; its files have it."""
    commands = {}
    for directory, _, names in os.walk(build):
        if "CTestTestfile.cmake" not in names:
            continue
        with open(os.path.join(directory, "CTestTestfile.cmake")) as testfile:
            for line in testfile:
                match = ADD_TEST.match(line.strip())
                if match:
                    commands[match.group(1)] = QUOTED.findall(match.group(2))
    return commands


def command_of(test, written):
    """The words of a test's command; a program that is not built yet stands
    as its placeholder test, named after it."""
    name = test.get("name", "")
    if name.endswith(PLACEHOLDER):
        return [name[: -len(PLACEHOLDER)]]
    return test.get("command") or written.get(name, [])


def build_outputs(build):
    """Every output Ninja knows in the build, relative to its folder."""
    listing = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"],
                             capture_output=True, text=True, check=True).stdout
    return {line.rsplit(": ", 1)[0] for line in listing.splitlines() if ": " in line}


def newest_test_source(root):
    """When the test sources and lists last changed (not the checkers'
    byte-code caches, which their runs write)."""
    newest = 0.0
    for directory, folders, names in os.walk(os.path.join(root, "tests")):
        folders[:] = [folder for folder in folders if folder != "__pycache__"]
        for name in names:
            try:
                newest = max(newest, os.stat(os.path.join(directory, name)).st_mtime)
            except OSError:
                pass
    return newest


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build, root, arguments = os.path.abspath(argv[1]), argv[2], argv[3:]
    prefixes = {build + "/", os.path.realpath(build) + "/"}
    outputs = build_outputs(build)

    def target_of(word):
        for prefix in prefixes:
            if word.startswith(prefix) and word[len(prefix):] in outputs:
                return word[len(prefix):]
        return None

    written = written_commands(build)
    needed = set()
    for test in selected_tests(build, arguments):
        for word in command_of(test, written):
            for part in (word, word.partition("=")[2]):
                target = target_of(part)
                if target:
                    needed.add(target)

    others, by_name = without_name_selections(arguments)
    if by_name:
        newest = newest_test_source(root)
        for test in selected_tests(build, others):
            command = command_of(test, written)
            target = target_of(command[0]) if command else None
            if not target or target in needed:
                continue
            program = os.path.join(build, target)
            if not os.path.exists(program) or os.stat(program).st_mtime < newest:
                needed.add(target)
    print("\n".join(sorted(needed)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, subprocess.CalledProcessError, ValueError) as error:
        print(f"selected_test_targets.py: {error}", file=sys.stderr)
        sys.exit(1)
