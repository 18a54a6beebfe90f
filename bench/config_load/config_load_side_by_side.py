#!/usr/bin/env python3
"""A whole configuration load beside GNU make and cat, as whole processes.

    bench/config_load/config_load_side_by_side.py PROBE [--rounds N] [--lines N]
                                                  [--shape blocks|chains]

PROBE is the config_load_probe program of an optimised build (target of
-DQUARLO_BUILD_BENCH=ON). The configuration and its make equivalent are
generated into a temporary directory (generate.py), in the shape asked
for. The probe and make run once first with their output kept: every value
the two both define (generate.py's list) must be the same text on both
sides, else nothing is measured. Then, round after round, the three commands run in turn with their output to /dev/null, so a
busy machine slows them alike:
  - the probe: load_config, then config_string of every knob;
  - make: the equivalent makefile, every variable expanded once;
  - cat: the same configuration bytes, the floor.
Prints the median wall and CPU time of each with their spread (lowest and
highest), the largest peak resident memory of each, and the ratios of the
probe to make and to cat: time (speed of make / speed of the probe, the
median of the rounds' ratios with their spread) and peak memory.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def one_run(argv, cwd, env, peak_file):
    # GNU time reports the peak resident memory of the command itself: a
    # child spawned straight from this interpreter would inherit its high
    # water mark.
    argv = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv[5:8])} ... failed with status {status}")
    with open(peak_file) as f:
        peak_kb = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak_kb


def printed_values(argv, cwd, env):
    """NAME=VALUE lines of a command's output, as a dictionary."""
    out = subprocess.run(argv, cwd=cwd, env=env, check=True, stdout=subprocess.PIPE).stdout
    values = {}
    for line in out.decode().split("\n"):
        name, equals, value = line.partition("=")
        if equals:
            values[name] = value
    return values


def compare_values(commands, work, env):
    """Ends the program unless the probe prints every compared value as make does."""
    with open(os.path.join(work, "compared")) as listing:
        names = listing.read().split()
    probe = printed_values(commands["probe"], work, env)
    make = printed_values(commands["make"], work, env)
    wrong = [n for n in names if probe.get(n) != make.get(n) or not make.get(n)]
    for name in wrong[:5]:
        print(f"{name}: probe {probe.get(name)!r}, make {make.get(name)!r}", file=sys.stderr)
    if wrong:
        raise SystemExit(f"{len(wrong)} of {len(names)} values differ")
    print(f"{len(names)} values alike on both sides")


def paired(times, side, index):
    """The rounds' ratios make / probe of one measure, sorted."""
    return sorted(times[side][i][index] / times["probe"][i][index] for i in range(len(times[side])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--shape", choices=("blocks", "chains"), default="blocks")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), work, "--lines",
                        str(args.lines), "--shape", args.shape], check=True)
        with open(os.path.join(work, "files")) as listing:
            files = listing.read().split()
        env = dict(os.environ, QUARLO_STATE_ROOT=os.path.join(work, "state"))
        env.pop("MAKEFLAGS", None)
        commands = {
            "probe": [os.path.abspath(args.probe), files[0]],
            "make": ["/usr/bin/make", "-s", "-r", "-R", "-C", work, "-f", "equivalent.mk"],
            "cat": ["/bin/cat"] + files,
        }
        compare_values(commands, work, env)
        times = {name: [] for name in commands}
        for _ in range(args.rounds):
            for name, argv in commands.items():
                times[name].append(one_run(argv, work, env, os.path.join(work, "peak")))
        medians = {}
        for name, runs in times.items():
            walls = [t[0] for t in runs]
            cpus = [t[1] for t in runs]
            wall = statistics.median(walls)
            cpu = statistics.median(cpus)
            peak = max(t[2] for t in runs)
            medians[name] = (wall, cpu, peak)
            print(f"{name:6s} median wall {wall * 1000:8.1f} ms [{min(walls) * 1000:.1f}..{max(walls) * 1000:.1f}]"
                  f"   median cpu {cpu * 1000:8.1f} ms [{min(cpus) * 1000:.1f}..{max(cpus) * 1000:.1f}]"
                  f"   peak {peak} KB")
        # Each round ran the commands back to back: the ratios of a round pair them.
        for label, index in (("wall", 0), ("cpu", 1)):
            ratios = paired(times, "make", index)
            print(f"speed of the probe / speed of make, {label}: median of rounds"
                  f" {statistics.median(ratios):.2f} [{ratios[0]:.2f}..{ratios[-1]:.2f}]")
        print(f"peak memory probe / make {medians['probe'][2] / medians['make'][2]:.2f}")
        print(f"probe / cat   {medians['probe'][0] / medians['cat'][0]:.2f}")


if __name__ == "__main__":
    main()
