"""The command line every tree check shares: SOURCE_ROOT checks the tree and
prints each finding on a line of its own (exit 1 when there is one),
--self-test shows that planted faults are found, anything else prints the
check's usage (exit 2)."""
import os
import subprocess
import sys
import tempfile


def run_check(argv, usage, check, self_test):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(usage)
        return 2
    findings = check(argv[1])
    for finding in findings:
        print(finding)
    return 1 if findings else 0


def plant(root, planted):
    """Writes each planted file (relative path: text) under root."""
    for relative, text in planted.items():
        os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
        with open(os.path.join(root, relative), "w") as out:
            out.write(text)


def run_on_planted(script, planted, args=()):
    """Runs the check script over a temporary tree of the planted files."""
    with tempfile.TemporaryDirectory() as root:
        plant(root, planted)
        return subprocess.run([sys.executable, script, *args, root], capture_output=True,
                              text=True)


def findings_match(got, expected, found_text):
    """Whether a self-test's findings are exactly the expected ones (in any
    order): prints them when they are not, else found_text. Returns the exit
    status."""
    if sorted(got) != sorted(expected):
        print("self-test failed; findings:")
        print("\n".join(got) or "(none)")
        return 1
    print(found_text)
    return 0


def planted_faults_found(script, planted, expected, args=()):
    """The self-test most checks make: the check, run over the planted
    files, fails with exactly the expected findings. Returns the exit status."""
    run = run_on_planted(script, planted, args)
    got = run.stdout.splitlines()
    if run.returncode != 1 or sorted(got) != sorted(expected):
        print(f"self-test failed: exit {run.returncode}, findings:")
        print("\n".join(got) or "(none)")
        print(run.stderr, end="")
        return 1
    print("self-test: every planted fault found")
    return 0
