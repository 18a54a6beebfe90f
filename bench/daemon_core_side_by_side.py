#!/usr/bin/env python3
"""The daemon core's benchmarks in paired rounds over two or three builds.

    daemon_core_side_by_side.py OUTDIR ROUNDS NAME=BUILD_DIR ...
    daemon_core_side_by_side.py OUTDIR --summary

Each round runs bench_daemon_core_loop (pinned to core 6) and then
bench_daemon_commands (1 s, one repetition, plain, session, new and udp;
pinned to cores 6 and 7) of every build, the builds' order turned by one
each round so that none always goes first. BUILD_DIR is a Release build
with -DQUARLO_BUILD_BENCH=ON -DQUARLO_BUILD_TESTS=ON. The summary prints,
for every row, each build's median (loop rows in ms, command rows in
commands per second, "÷yardstick" rows the ratio to the row's yardstick)
and, for each build beside the one before it, the median of the per-round
speed ratios with their lowest and highest (above 1: faster). Builds are
named before, head and mine in the order given for the summary to sort.
"""
import json, os, re, subprocess, sys, statistics

def run_round(out, r, builds):
    order = builds[r % len(builds):] + builds[:r % len(builds)]
    for name, b in order:
        f = f"{out}/loop.{name}.{r}.json"
        subprocess.run(["taskset", "-c", "6", f"{b}/bench/bench_daemon_core_loop",
                        "--benchmark_format=json", f"--benchmark_out={f}"],
                       stdout=subprocess.DEVNULL, check=True)
    for name, b in order:
        with open(f"{out}/cmds.{name}.{r}.txt", "w") as o:
            subprocess.run(["taskset", "-c", "6,7", f"{b}/bench/bench_daemon_commands", "1", "1",
                            "plain,session,new,udp"], stdout=o, stderr=subprocess.STDOUT)

ROW = re.compile(r"^(\d+)\s+(.+?)\s+(\d+)\s+\[\d+, \d+\]\s*(\d+\.\d+)?")

def rows(out, name, r):
    got = {}
    with open(f"{out}/loop.{name}.{r}.json") as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") == "iteration":
                got["loop " + b["run_name"]] = 1.0 / b["real_time"]  # speed: higher is better
    with open(f"{out}/cmds.{name}.{r}.txt") as f:
        for line in f:
            m = ROW.match(line)
            if m:
                key = f"cmds {m.group(1)} {m.group(2)}"
                got[key] = float(m.group(3))
                if m.group(4) and m.group(2) in ("plain", "session", "new session", "udp"): got[key + " ÷yardstick"] = float(m.group(4))
    return got

def summary(out):
    files = os.listdir(out)
    names = sorted({f.split(".")[1] for f in files if f.startswith("loop.")}, key=lambda n: ["before", "head", "mine"].index(n) if n in ["before", "head", "mine"] else 9)
    rounds = sorted({int(f.split(".")[2]) for f in files if f.startswith("cmds.")})
    data = {n: [rows(out, n, r) for r in rounds] for n in names}
    keys = list(data[names[0]][0].keys())
    pairs = list(zip(names, names[1:]))
    head = f"{'row':58}" + "".join(f"{n:>12}" for n in names) + "".join(f"{b+'÷'+a:>26}" for a, b in pairs)
    print(f"{len(rounds)} paired rounds; medians; speed ratios (higher is better): median [low, high]")
    print(head)
    for k in keys:
        line = f"{k:58}"
        for n in names:
            vals = [d[k] for d in data[n] if k in d]
            med = statistics.median(vals)
            line += f"{(med if 'cmds' in k else 1.0/med):>12.{3 if '÷' in k or 'loop' in k else 0}f}"
        for a, b in pairs:
            ratios = [db[k] / da[k] for da, db in zip(data[a], data[b]) if k in da and k in db and da[k] > 0]
            if ratios:
                line += f"{statistics.median(ratios):>8.3f} [{min(ratios):.3f}, {max(ratios):.3f}]"
        print(line)

if __name__ == "__main__":
    out = sys.argv[1]
    if sys.argv[2] == "--summary":
        summary(out); sys.exit(0)
    os.makedirs(out, exist_ok=True)
    builds = [a.split("=", 1) for a in sys.argv[3:]]
    for r in range(int(sys.argv[2])):
        run_round(out, r, builds)
        print("round", r, "done", flush=True)
