#!/usr/bin/env python3
"""Keeps every C and C++ file of the tree in the format .clang-format gives.

Checks the files git knows (tracked, and new ones not ignored) ending in .c,
.cc, .cpp, .h or .hpp, in every folder: the libraries, tests/, bench/ and
fuzz/. Fails (exit 1) naming each file clang-format would change, with the
command that formats it. clang-format 14 is the one the format is kept with
(scripts/bootstrap installs it): another version lays some lines out
differently, so the check refuses to run with it.

Usage: check_format.py SOURCE_ROOT       check the tree
       check_format.py --self-test       show that planted faults are found
"""
import concurrent.futures
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE_PATTERNS = ["*.c", "*.cc", "*.cpp", "*.h", "*.hpp"]
# Left out, with the reason. Nothing generated is kept in the tree (the
# configuration's knob tables are written into the build folder), and there is
# no third-party code.
LEFT_OUT = {
    "fuzz/corpus/": "inputs of the fuzz targets, kept byte for byte whatever their names",
}
CLANG_FORMAT_NAMES = ("clang-format-14", "clang-format")
REQUIRED_VERSION = re.compile(r"version 14\.")
# clang-format --dry-run names each file it would change this way.
VIOLATION = re.compile(r"^(.+?):\d+:\d+: (?:error|warning): code should be clang-formatted",
                       re.MULTILINE)
BATCH = 40


def find_clang_format():
    """The clang-format 14 program, or None."""
    for name in CLANG_FORMAT_NAMES:
        path = shutil.which(name)
        if not path:
            continue
        run = subprocess.run([path, "--version"], capture_output=True, text=True)
        if run.returncode == 0 and REQUIRED_VERSION.search(run.stdout):
            return path
    return None


def walked_sources(root):
    """The C and C++ files below root outside .git and the build folders: the
    list when git cannot answer (a copy of the tree without its repository)."""
    names = []
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative == ".":
            subfolders[:] = [d for d in subfolders if d != ".git" and not d.startswith("build")]
        for name in files:
            if any(fnmatch.fnmatch(name, pattern) for pattern in SOURCE_PATTERNS):
                names.append(os.path.normpath(os.path.join(relative, name)))
    return names


def sources_of(root):
    """Relative paths of the C and C++ files to check, sorted."""
    # A clone owned by another account is still read (safe.directory).
    run = subprocess.run(["git", "-c", "safe.directory=*", "-C", root, "ls-files", "-z",
                          "--cached", "--others", "--exclude-standard", "--"] + SOURCE_PATTERNS,
                         capture_output=True, text=True)
    if run.returncode == 0:
        listed = run.stdout.split("\0")
    else:
        listed = walked_sources(root)
    names = sorted(set(name for name in listed if name))
    return [name for name in names
            if not any(name.startswith(prefix) for prefix in LEFT_OUT)
            and os.path.isfile(os.path.join(root, name))]


def unformatted_in(clang_format, root, batch):
    """The files of `batch` that do not match; raises when clang-format fails otherwise."""
    run = subprocess.run([clang_format, "--dry-run", "--Werror", "--ferror-limit=1",
                          "--style=file"] + batch, cwd=root, capture_output=True, text=True)
    found = set(VIOLATION.findall(run.stderr)) & set(batch)
    if run.returncode != 0 and not found:
        raise RuntimeError(f"clang-format failed (exit {run.returncode}):\n{run.stderr}")
    return found


def unformatted(root):
    """(files checked, files that do not match) of the tree at `root`."""
    clang_format = find_clang_format()
    if clang_format is None:
        raise RuntimeError("clang-format 14 is not installed (scripts/bootstrap installs it)")
    files = sources_of(root)
    batches = [files[i:i + BATCH] for i in range(0, len(files), BATCH)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = pool.map(lambda batch: unformatted_in(clang_format, root, batch), batches)
        found = sorted(set().union(*results))
    return files, found


def check(root):
    try:
        files, found = unformatted(root)
    except (RuntimeError, subprocess.CalledProcessError) as error:
        print(f"check_format.py: {error}", file=sys.stderr)
        return 2
    for name in found:
        print(f"{name}: does not match .clang-format (clang-format -i {name})")
    if found:
        print(f"{len(found)} of {len(files)} C and C++ files do not match .clang-format. "
              f"Format a file with `clang-format -i FILE`, or the lines you changed with "
              f"`git clang-format` before you commit.")
        return 1
    print(f"{len(files)} C and C++ files match .clang-format")
    return 0


def self_test():
    """Plants unformatted files in a small repository and expects exactly them found."""
    here = os.path.dirname(os.path.abspath(__file__))
    style = os.path.join(here, "..", "..", ".clang-format")
    formatted = "int main() { return 0; }\n"
    misformatted = "int  main( ){\nreturn 0;}\n"
    planted = {
        "good.cpp": formatted,
        "bad.cpp": misformatted,
        "lib/room/bad.h": "#pragma once\nint  twice(int x)  ;\n",
        "tests/bad_test.cc": misformatted,
        "notes.txt": misformatted,                # not a source
        "fuzz/corpus/target/input.c": misformatted,  # left out on purpose
        "build/generated.cpp": misformatted,      # ignored by git
    }
    untracked = {"new_unit.hpp": "int  untracked ;\n"}  # not added yet, still checked
    expected = ["bad.cpp", "lib/room/bad.h", "new_unit.hpp", "tests/bad_test.cc"]
    with tempfile.TemporaryDirectory() as root:
        shutil.copy(style, os.path.join(root, ".clang-format"))
        for relative, text in list(planted.items()) + list(untracked.items()):
            os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
            with open(os.path.join(root, relative), "w") as out:
                out.write(text)
        with open(os.path.join(root, ".gitignore"), "w") as out:
            out.write("/build/\n")
        subprocess.run(["git", "init", "-q", root], check=True)
        subprocess.run(["git", "-C", root, "add", "-f", "--"] +
                       [name for name in planted if not name.startswith("build/")], check=True)
        run = subprocess.run([sys.executable, __file__, root], capture_output=True, text=True)
        named = sorted(line.split(":", 1)[0] for line in run.stdout.splitlines()
                       if ": does not match" in line)
        if run.returncode != 1 or named != expected:
            print(f"self-test failed: exit {run.returncode}, expected {expected}, named {named}")
            print(run.stdout + run.stderr, end="")
            return 1
        # Formatted as the message says, the same tree passes.
        subprocess.run([find_clang_format(), "-i", "--style=file"] + expected, cwd=root,
                       check=True)
        run = subprocess.run([sys.executable, __file__, root], capture_output=True, text=True)
        if run.returncode != 0:
            print(f"self-test failed: the formatted tree fails (exit {run.returncode})")
            print(run.stdout + run.stderr, end="")
            return 1
    print("self-test: every planted misformat found, and none once formatted")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    return check(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
