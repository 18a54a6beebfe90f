#!/usr/bin/env python3
"""Runs the commands of documentation pages, so that the pages stay true.

Every fenced block marked ```sh in the pages given is run, block after block
and page by page, as one bash script under `set -euo pipefail`, from the
repository's root, in a session of its own: the run fails when a command
fails, when it takes longer than the time limit, or when a process it started
is still running at its end (a daemon the page starts must be stopped by the
page). Blocks marked otherwise (```text, or indented) are never run.

    run_doc_commands.py ROOT PAGE... [--program VARIABLE=PATH]...

Each --program is put into the environment, so that the scripts the pages
call (scripts/daemon, scripts/run) take the programs of the build under test
instead of building their own.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TIME_LIMIT_SECONDS = 240
BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def commands_of(page_text):
    return [block for block in BLOCK.findall(page_text)]


def session_processes(session_id):
    """Pids of the live processes in the session."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == session_id and fields[0] != "Z":
            pids.append(int(entry))
    return pids


def main(argv):
    programs = {}
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] == "--program":
            name, _, path = argv[i + 1].partition("=")
            programs[name] = path
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    if len(rest) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root, pages = rest[0], rest[1:]
    script = ["set -euo pipefail"]
    for page in pages:
        with open(os.path.join(root, page)) as f:
            blocks = commands_of(f.read())
        if not blocks:
            print(f"{page}: no ```sh block to run", file=sys.stderr)
            return 1
        script.append(f"echo '## {page}'")
        script.extend(blocks)
    with tempfile.TemporaryDirectory() as scratch:
        environment = dict(os.environ, TMPDIR=scratch, **programs)
        process = subprocess.Popen(["bash", "-c", "\n".join(script)], cwd=root,
                                   env=environment, start_new_session=True)
        try:
            status = process.wait(timeout=TIME_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            print(f"the pages' commands took longer than {TIME_LIMIT_SECONDS} s",
                  file=sys.stderr)
            status = -1
        # Whatever the commands left running is a fault of the page; give it
        # a moment to finish its own exit first.
        deadline = time.monotonic() + 5
        while session_processes(process.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = session_processes(process.pid)
        if left:
            print(f"still running after the pages' commands: {left}", file=sys.stderr)
            os.killpg(process.pid, signal.SIGKILL)
            status = status or 1
    if status != 0:
        print(f"the pages' commands failed ({status})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
