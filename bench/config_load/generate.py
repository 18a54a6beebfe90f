#!/usr/bin/env python3
"""Writes the configuration the load benchmark reads, and its equivalent.

    bench/config_load/generate.py DIR [--lines N]

DIR/global.conf and DIR/config.d/NN.conf (50 files) hold about N lines in
all (100,000 by default): plain assignments, continuation lines, chains of
references five deep, self-appending lists, if/else blocks and a few use
lines. DIR/equivalent.mk says the same in make's language (recursively
expanded variables, += for the self-appends, ifdef for the blocks, the
use lines' template written out) and expands every variable once with
$(info). DIR/files lists the configuration files (what cat reads).
"""
import argparse
import os

LOCAL_FILES = 50


def block(i):
    """One group of statements: (configuration lines, make lines, names)."""
    conf, mk, names = [], [], []
    conf.append(f"# group {i}")
    mk.append(f"# group {i}")
    conf.append(f"K{i} = value {i} for the plain assignment")
    mk.append(f"K{i} = value {i} for the plain assignment")
    names.append(f"K{i}")
    conf.append(f"C{i} = first part of {i} \\")
    conf.append(f"      second part of {i}")
    mk.append(f"C{i} = first part of {i} \\")
    mk.append(f"      second part of {i}")
    names.append(f"C{i}")
    for depth in range(5):
        name = f"R{i}_{depth}"
        value = f"base{i}" if depth == 0 else f"$(R{i}_{depth - 1})/level{depth}"
        conf.append(f"{name} = {value}")
        mk.append(f"{name} = {value}")
        names.append(name)
    lst = f"L{i % 100}"
    conf.append(f"{lst} = $({lst}) item{i}")
    mk.append(f"{lst} += item{i}")
    if lst not in names:
        names.append(lst)
    conf += [f"if defined K{i}", f"  B{i} = yes $(K{i})", "else", f"  B{i} = no", "endif"]
    mk += [f"ifdef K{i}", f"  B{i} = yes $(K{i})", "else", f"  B{i} = no", "endif"]
    names.append(f"B{i}")
    if i % 500 == 0:
        conf.append("use ROLE : Execute")
        mk.append("DAEMON_LIST += STARTD")
    return conf, mk, names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--lines", type=int, default=100_000)
    args = parser.parse_args()
    local_dir = os.path.join(args.dir, "config.d")
    os.makedirs(local_dir, exist_ok=True)

    groups = []
    total = 0
    i = 0
    while total < args.lines:
        conf, mk, names = block(i)
        groups.append((conf, mk, names))
        total += len(conf)
        i += 1

    # A fifth of the groups in the global file, the rest over the local files.
    global_count = len(groups) // 5
    chunks = [groups[:global_count]]
    rest = groups[global_count:]
    per_file = (len(rest) + LOCAL_FILES - 1) // LOCAL_FILES
    chunks += [rest[k:k + per_file] for k in range(0, len(rest), per_file)]

    head_conf = ["NETWORK_HOSTNAME = localhost", "NETWORK_INTERFACE = 127.0.0.1",
                 f"LOCAL_CONFIG_DIR = {local_dir}"]
    head_mk = ["DAEMON_LIST = MASTER"]
    paths = []
    mk_lines = list(head_mk)
    all_names = ["DAEMON_LIST"]
    for index, chunk in enumerate(chunks):
        path = (os.path.join(args.dir, "global.conf") if index == 0
                else os.path.join(local_dir, f"{index:02d}.conf"))
        lines = list(head_conf) if index == 0 else []
        for conf, mk, names in chunk:
            lines += conf
            mk_lines += mk
            all_names += [n for n in names if n not in all_names[-200:]]
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")
        paths.append(path)
    seen = set()
    for name in all_names:
        if name not in seen:
            seen.add(name)
            mk_lines.append(f"$(info $({name}))")
    mk_lines += ["", "all: ;@:"]
    with open(os.path.join(args.dir, "equivalent.mk"), "w") as out:
        out.write("\n".join(mk_lines) + "\n")
    with open(os.path.join(args.dir, "files"), "w") as out:
        out.write("\n".join(paths) + "\n")
    print(f"{total} configuration lines in {len(paths)} files")


if __name__ == "__main__":
    main()
