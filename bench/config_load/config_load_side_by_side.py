#!/usr/bin/env python3
"""A whole configuration load beside GNU make and cat, as whole processes.

    bench/config_load/config_load_side_by_side.py PROBE [--rounds N] [--lines N]

PROBE is the config_load_probe program of an optimised build (target of
-DQUARLO_BUILD_BENCH=ON). The configuration and its make equivalent are
generated into a temporary directory (generate.py); then, round after
round, the three commands run in turn with their output to /dev/null, so a
busy machine slows them alike:
  - the probe: load_config, then config_string of every knob;
  - make: the equivalent makefile, every variable expanded once;
  - cat: the same configuration bytes, the floor.
Prints the median wall and CPU time of each with their spread (lowest and
highest), the largest peak resident memory of each, and the ratios of the
probe to make and to cat: time (speed of make / speed of the probe) and peak
memory.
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--lines", type=int, default=100_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), work, "--lines",
                        str(args.lines)], check=True)
        with open(os.path.join(work, "files")) as listing:
            files = listing.read().split()
        env = dict(os.environ, QUARLO_STATE_ROOT=os.path.join(work, "state"))
        env.pop("MAKEFLAGS", None)
        commands = {
            "probe": [os.path.abspath(args.probe), files[0]],
            "make": ["/usr/bin/make", "-s", "-r", "-R", "-C", work, "-f", "equivalent.mk"],
            "cat": ["/bin/cat"] + files,
        }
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
        speeds = sorted(times["make"][i][0] / times["probe"][i][0] for i in range(args.rounds))
        print(f"speed of the probe / speed of make: wall {medians['make'][0] / medians['probe'][0]:.2f}"
              f" (rounds {speeds[0]:.2f}..{speeds[-1]:.2f}),"
              f" cpu {medians['make'][1] / medians['probe'][1]:.2f};"
              f" peak memory probe / make {medians['probe'][2] / medians['make'][2]:.2f}")
        print(f"probe / cat   {medians['probe'][0] / medians['cat'][0]:.2f}")

if __name__ == "__main__":
    main()
