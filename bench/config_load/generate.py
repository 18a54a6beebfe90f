#!/usr/bin/env python3
"""Writes the configuration the load benchmark reads, and its equivalent.

    bench/config_load/generate.py DIR [--lines N] [--shape blocks|chains]

DIR/global.conf and the files of DIR/config.d hold about N lines in all
(100,000 by default), in one of two shapes:
  - blocks: plain assignments, continuation lines, chains of references
    five deep, self-appending lists (100 lists), if/else blocks and a few
    use lines; a fifth of it in the global file, the rest in 50 local files;
  - chains: comments, plain assignments, continued lines, chains of
    references each to the knob before, references into the previous group
    (across files at each file's start), self-appending lists (64 lists,
    'X = $(X) item') and 'if defined' / 'else' / 'endif' blocks, taken and
    not; one global file and 49 local files of equal size.
DIR/equivalent.mk says the same in make's language (recursively expanded
variables, += for the self-appends, ifdef for the blocks, the use lines'
template written out) and prints every variable once with $(info NAME=...).
DIR/files lists the configuration files (what cat reads); DIR/compared
names the knobs whose values both sides must print alike (all but what the
use lines set, whose template is not make's text).
"""
import argparse
import os

LIST_COUNT = {"blocks": 100, "chains": 64}
LOCAL_FILES = {"blocks": 50, "chains": 49}
# Knobs in a chain of the chains shape, each referring to the one before.
CHAIN_LENGTH = 8


def both(conf, mk, line):
    conf.append(line)
    mk.append(line)


def blocks_group(i):
    """One group of the blocks shape: (configuration lines, make lines, names)."""
    conf, mk, names = [], [], []
    both(conf, mk, f"# group {i}")
    both(conf, mk, f"K{i} = value {i} for the plain assignment")
    names.append(f"K{i}")
    both(conf, mk, f"C{i} = first part of {i} \\")
    both(conf, mk, f"      second part of {i}")
    names.append(f"C{i}")
    for depth in range(5):
        name = f"R{i}_{depth}"
        value = f"base{i}" if depth == 0 else f"$(R{i}_{depth - 1})/level{depth}"
        both(conf, mk, f"{name} = {value}")
        names.append(name)
    lst = f"L{i % LIST_COUNT['blocks']}"
    conf.append(f"{lst} = $({lst}) item{i}")
    mk.append(f"{lst} += item{i}")
    conf += [f"if defined K{i}", f"  B{i} = yes $(K{i})", "else", f"  B{i} = no", "endif"]
    mk += [f"ifdef K{i}", f"  B{i} = yes $(K{i})", "else", f"  B{i} = no", "endif"]
    names.append(f"B{i}")
    if i % 500 == 0:
        conf.append("use ROLE : Execute")
        mk.append("DAEMON_LIST += STARTD")
    return conf, mk, names


def chains_group(i):
    """One group of the chains shape: (configuration lines, make lines, names)."""
    conf, mk, names = [], [], []
    both(conf, mk, f"# group {i}: the settings of unit {i}")
    both(conf, mk, "# each value below leans on the one before it")
    both(conf, mk, f"A{i} = plain value {i} of the unit")
    both(conf, mk, f"D{i} = first part of {i} \\")
    both(conf, mk, f"      second part of {i} \\")
    both(conf, mk, f"      third part of {i}")
    names += [f"A{i}", f"D{i}"]
    previous = f"A{i}"
    for step in range(CHAIN_LENGTH):
        name = f"C{i}_{step}"
        both(conf, mk, f"{name} = $({previous})/c{step}")
        names.append(name)
        previous = name
    back = f"$(C{i - 1}_{CHAIN_LENGTH - 1}) and $(D{i - 1})" if i else "first unit"
    both(conf, mk, f"P{i} = {back}")
    names.append(f"P{i}")
    lst = f"L{i % LIST_COUNT['chains']}"
    conf.append(f"{lst} = $({lst}) item{i}")
    mk.append(f"{lst} += item{i}")
    conf += [f"if defined A{i}", f"  Y{i} = yes $(C{i}_2)", "else", f"  Y{i} = no", "endif"]
    mk += [f"ifdef A{i}", f"  Y{i} = yes $(C{i}_2)", "else", f"  Y{i} = no", "endif"]
    conf += [f"if defined U{i}", f"  N{i} = $(A{i})", "else", f"  N{i} = none $(P{i})", "endif"]
    mk += [f"ifdef U{i}", f"  N{i} = $(A{i})", "else", f"  N{i} = none $(P{i})", "endif"]
    names += [f"Y{i}", f"N{i}"]
    return conf, mk, names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--shape", choices=sorted(LIST_COUNT), default="blocks")
    args = parser.parse_args()
    local_dir = os.path.join(args.dir, "config.d")
    os.makedirs(local_dir, exist_ok=True)
    group = blocks_group if args.shape == "blocks" else chains_group
    local_files = LOCAL_FILES[args.shape]

    # Every list starts with a word of its own, so that no value begins with
    # the blank that an append to an empty list would leave.
    lists = [f"L{k}" for k in range(LIST_COUNT[args.shape])]
    head = [f"{name} = start of {name}" for name in lists]
    groups = []
    total = len(head)
    i = 0
    while total < args.lines:
        conf, mk, names = group(i)
        groups.append((conf, mk, names))
        total += len(conf)
        i += 1

    if args.shape == "blocks":
        # A fifth of the groups in the global file, the rest over the local files.
        global_count = len(groups) // 5
        chunks = [groups[:global_count]]
        rest, files = groups[global_count:], local_files
    else:
        # The global file is one of equal parts.
        chunks = []
        rest, files = groups, local_files + 1
    per_file = (len(rest) + files - 1) // files
    chunks += [rest[k:k + per_file] for k in range(0, len(rest), per_file)]

    head_conf = ["NETWORK_HOSTNAME = localhost", "NETWORK_INTERFACE = 127.0.0.1",
                 f"LOCAL_CONFIG_DIR = {local_dir}"] + head
    mk_lines = ["DAEMON_LIST = MASTER"] + head
    paths = []
    names_in_order = ["DAEMON_LIST"] + lists
    for index, chunk in enumerate(chunks):
        path = (os.path.join(args.dir, "global.conf") if index == 0
                else os.path.join(local_dir, f"{index:02d}.conf"))
        lines = list(head_conf) if index == 0 else []
        for conf, mk, names in chunk:
            lines += conf
            mk_lines += mk
            names_in_order += names
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")
        paths.append(path)
    for name in names_in_order:
        mk_lines.append(f"$(info {name}=$({name}))")
    mk_lines += ["", "all: ;@:"]
    with open(os.path.join(args.dir, "equivalent.mk"), "w") as out:
        out.write("\n".join(mk_lines) + "\n")
    with open(os.path.join(args.dir, "files"), "w") as out:
        out.write("\n".join(paths) + "\n")
    with open(os.path.join(args.dir, "compared"), "w") as out:
        out.write("\n".join(n for n in names_in_order if n != "DAEMON_LIST") + "\n")
    print(f"{total} configuration lines in {len(paths)} files ({args.shape})")


if __name__ == "__main__":
    main()
