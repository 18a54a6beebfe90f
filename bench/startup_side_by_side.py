#!/usr/bin/env python3
"""Start-up time of programs, measured side by side.

Runs the given commands in turn, many rounds over, so that a busy machine
slows all of them alike, and prints per command the median and the lowest
wall time and the median CPU time (user + system) of one start.

    bench/startup_side_by_side.py [--rounds N] "<command A>" "<command B>" ...

The start-up objects' own cost: an empty program linked like the plugin,
without and with them (targets of -DQUARLO_BUILD_BENCH=ON, best in an
optimised build without sanitizers):

    bench/startup_side_by_side.py build/bench/bench/startup_probe_plain \
        build/bench/bench/startup_probe_with_startup_objects
"""
import argparse
import os
import shlex
import statistics
import time


def one_start(argv):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed with status {status}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    commands = [shlex.split(c) for c in args.commands]
    walls = [[] for _ in commands]
    cpus = [[] for _ in commands]
    for _ in range(50):  # warm the page cache
        for argv in commands:
            one_start(argv)
    for _ in range(args.rounds):
        for i, argv in enumerate(commands):
            wall, cpu = one_start(argv)
            walls[i].append(wall)
            cpus[i].append(cpu)
    base = statistics.median(walls[0])
    for i, command in enumerate(args.commands):
        median = statistics.median(walls[i])
        print(f"{command}\n  wall median {median * 1e3:.3f} ms, lowest {min(walls[i]) * 1e3:.3f} ms,"
              f" cpu median {statistics.median(cpus[i]) * 1e3:.3f} ms,"
              f" {100.0 * (median - base) / base:+.1f}% against the first")


if __name__ == "__main__":
    main()
