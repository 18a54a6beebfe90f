#!/usr/bin/env python3
"""Keeps the reading of a token from a reply in one place.

Every client that receives a token (the token commands of the daemon handle,
the collector's scheduler token) takes it through handle/token_replies.cpp,
where an empty token is no token and a remote error is passed on. Fails
(exit 1, one line per finding) when a source file of a client library reads
the "Token" attribute of a record anywhere else: a reply read there could
succeed with nothing in it again.

Usage: check_token_replies.py SOURCE_ROOT      check the tree
       check_token_replies.py --self-test      show that planted faults are found
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_check import planted_faults_found, run_check  # noqa: E402

CLIENT_LIBRARIES = ("quarlo_daemon_client", "rlb")
THE_PLACE = "quarlo_daemon_client/handle/token_replies.cpp"
# A read of the attribute: any Compute.../Lookup.../Evaluate... call naming it.
READ = re.compile(r"\b(?:Compute|Lookup|Evaluate|Get)\w*\s*\(\s*\"Token\"")


def check(root):
    findings = []
    for library in CLIENT_LIBRARIES:
        for directory, _, names in sorted(os.walk(os.path.join(root, library))):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root)
                if relative == THE_PLACE:
                    continue
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        if READ.search(line):
                            findings.append(f"{relative}:{number}: reads a reply's Token outside "
                                            f"{THE_PLACE}")
    return findings


def self_test():
    planted = {
        THE_PLACE: 'reply.ComputeAttrString("Token", value);\n',
        "quarlo_daemon_client/collectors/dc_collector_token.cpp":
            'if (!reply.ComputeAttrString("Token", token)) return false;\n',
        "rlb/client/token.cpp": 'reply.LookupString( "Token", token);\n',
        "quarlo_daemon_client/handle/daemon_token_requests.cpp":
            'request.InsertString("Token", scitoken);\n',
    }
    expected = [
        "quarlo_daemon_client/collectors/dc_collector_token.cpp:1: reads a reply's Token "
        f"outside {THE_PLACE}",
        f"rlb/client/token.cpp:1: reads a reply's Token outside {THE_PLACE}",
    ]
    return planted_faults_found(os.path.abspath(__file__), planted, expected)


if __name__ == "__main__":
    sys.exit(run_check(sys.argv, __doc__, check, self_test))
