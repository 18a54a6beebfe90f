#!/usr/bin/env python3
"""The test daemon's instructions per command, counted by callgrind.

    daemon_commands_instructions.py BUILD_DIR KIND N [RUNS] [--keep DIR] [--client]

KIND is plain, session (resumed, the default of the trace form) or new.
Each run starts `bench_daemon_commands trace N KIND` of BUILD_DIR (a Release
build with -DQUARLO_BUILD_BENCH=ON -DQUARLO_BUILD_TESTS=ON) under callgrind,
which follows it into the test daemon with its counting off
(--instr-atstart=no); the counting is switched on in the daemon alone just
before the N commands, its profile dumped and switched off again once they
are answered, so that the daemon's start-up and end and the client's work
stay out. Printed per run: the daemon's instructions and the instructions
per command; then their median, lowest and highest. Instruction counts do
not swing with the host's load as times do; they still vary a little with
what differs from run to run (addresses, keys, timers due in the window).
--client counts the client's side instead, the daemon running natively:
callgrind collects in the client's one_command alone (--toggle-collect),
which runs N + 1 times (the first makes the session the others resume).
--keep DIR keeps each run's profile (DIR/KIND.RUN.callgrind) for
`callgrind_annotate --inclusive=yes`. Every wait is bounded.
"""
import os, re, select, statistics, subprocess, sys, tempfile, time

WAIT = 600  # seconds at most for any one step: callgrind is slow


def read_line_matching(proc, pattern, deadline):
    """The first line of proc's output that matches pattern, or None."""
    pending = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 1)
        if not ready:
            if proc.poll() is not None: return None
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk: return None
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            m = re.search(pattern, line.decode(errors="replace"))
            if m: return m
    return None


def control(option, pid):
    done = subprocess.run(["callgrind_control", option, str(pid)], capture_output=True,
                          text=True, timeout=60)
    if done.returncode != 0: sys.exit(f"callgrind_control {option} {pid}: {done.stderr}")


def totals(profile):
    with open(profile) as f:
        found = [int(l.split()[1]) for l in f if l.startswith("totals:")]
    if not found: sys.exit(f"{profile}: no totals")
    return found[0]


def client_run(build, kind, n, work):
    """The client's instructions over n + 1 commands; its profile's path."""
    profile = f"{work}/callgrind.client"
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--toggle-collect=*one_command*",
         f"--callgrind-out-file={profile}", f"{build}/bench/bench_daemon_commands", "trace",
         str(n), kind], input="go\nend\n", capture_output=True, text=True, timeout=WAIT)
    if done.returncode != 0 or f"done {n}" not in done.stdout:
        sys.exit(f"the client's run went wrong: {done.stdout}{done.stderr[-2000:]}")
    return totals(profile), profile


def one_run(build, kind, n, work):
    """The daemon's instructions over n commands; its profile's path."""
    program = f"{build}/bench/bench_daemon_commands"
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--trace-children=yes", "--instr-atstart=no",
         f"--callgrind-out-file={work}/callgrind.%p", program, "trace", str(n), kind],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        started = read_line_matching(proc, r"^daemon pid (\d+)", time.monotonic() + WAIT)
        if not started: sys.exit(f"{program}: the daemon did not start")
        pid = int(started.group(1))
        control("--instr=on", pid)
        proc.stdin.write(b"go\n"); proc.stdin.flush()
        if not read_line_matching(proc, rf"^done {n}$", time.monotonic() + WAIT):
            sys.exit(f"{program}: the commands did not all come back right")
        control("--dump", pid)
        control("--instr=off", pid)
        proc.stdin.write(b"end\n"); proc.stdin.flush()
        proc.wait(timeout=WAIT)
    finally:
        if proc.poll() is None:
            proc.kill(); proc.wait()
    profile = f"{work}/callgrind.{pid}.1"
    return totals(profile), profile


def main():
    args = [a for a in sys.argv[1:]]
    keep = None
    client = "--client" in args
    if client: args.remove("--client")
    if "--keep" in args:
        at = args.index("--keep")
        keep = args[at + 1]
        del args[at:at + 2]
    if len(args) not in (3, 4) or args[1] not in ("plain", "session", "new"):
        sys.exit(__doc__)
    build, kind, n = args[0], args[1], int(args[2])
    runs = int(args[3]) if len(args) == 4 else 5
    if keep: os.makedirs(keep, exist_ok=True)
    side, commands = ("client", n + 1) if client else ("daemon", n)
    per_command = []
    for run in range(runs):
        with tempfile.TemporaryDirectory() as work:
            total, profile = (client_run if client else one_run)(build, kind, n, work)
            if keep: os.replace(profile, f"{keep}/{kind}.{run}.callgrind")
        per_command.append(total / commands)
        print(f"run {run}: {total} instructions, {total / commands:.0f} per {kind} command",
              flush=True)
    print(f"{kind} ({side}): {statistics.median(per_command):.0f} instructions per command, "
          f"median of {runs} runs of {commands} [{min(per_command):.0f}, {max(per_command):.0f}]")


if __name__ == "__main__":
    main()
