"""The command line every tree check shares: SOURCE_ROOT checks the tree and
prints each finding on a line of its own (exit 1 when there is one),
--self-test shows that planted faults are found, anything else prints the
check's usage (exit 2)."""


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
