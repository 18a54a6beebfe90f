#!/usr/bin/env python3
"""Keeps the platform boundary and the layering of the library folders.

Fails (exit 1, one line per finding) when
  - a source outside quarlo_platform/ includes a host system header that is
    neither standard C or C++ nor a library on the allow-list, unless the file
    is a listed exception or is still pending migration;
  - a library folder includes a header of a folder above it in the layering;
  - a source lies directly in a library folder that keeps its units in rooms.

Usage: check_includes.py SOURCE_ROOT        check the tree
       check_includes.py --self-test        show that planted faults are found
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_check import planted_faults_found  # noqa: E402

# Library folders, lowest layer first. A folder may include its own headers
# and those of any folder before it, except where ALLOWED narrows that down.
LAYERS = [
    "quarlo_platform",
    "jovalin",
    "quarlo_utils",
    "quarlo_sysapi",
    "quarlo_procapi",
    "quarlo_procd",
    "quarlo_io",
    "quarlo_daemon_client",
    "quarlo_daemon_core.V6",
    "quarlo_filetransfer_plugins",
    "rlb",
]
# The Jovalin library stands on PCRE and the standard library alone.
ALLOWED = {"jovalin": {"jovalin"}}
# Library folders whose units all live in rooms (subfolders): beside the
# rooms stand only the build file and the README.
IN_ROOMS = {"quarlo_platform", "jovalin", "quarlo_utils", "quarlo_io",
            "quarlo_daemon_core.V6", "rlb"}

# ISO C headers (their C++ forms <cstdio> ... have no extension and pass).
STANDARD_C = {
    "assert.h", "ctype.h", "errno.h", "float.h", "inttypes.h", "limits.h", "math.h",
    "signal.h", "stdarg.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h",
    "time.h",
}
# Libraries the system is built on, by header prefix.
LIBRARIES = ("pcre.h", "curl/", "openssl/", "krb5", "et/com_err.h", "gssapi", "nlohmann/",
             "acl/libacl.h")

# Justified exceptions: file -> (headers, why they stay).
EXCEPTIONS = {
    "jovalin/support/stack_room.cpp": (
        {"pthread.h"},
        "the evaluator's stack probe asks the thread for its stack directly, keeping the "
        "Jovalin library free of the runtime"),
    "jovalin/text_forms/expr_cache.cpp": (
        {"unistd.h"},
        "the cache dump names the process id itself; the Jovalin library calls nothing of "
        "the runtime"),
    "quarlo_utils/log_files/dprintf_crash_output.cpp": (
        {"unistd.h"},
        "the crash output is written from a failing process with async-signal-safe system "
        "calls only"),
    "quarlo_daemon_core.V6/crash/crash_reporter.cpp": (
        {"fcntl.h", "unistd.h"},
        "the fault handler writes the report with async-signal-safe system calls only"),
    "quarlo_utils/addresses/quarlo_sockaddr.h": (
        {"netinet/in.h", "sys/socket.h"},
        "socket addresses are the host's own structures, handed unchanged to socket calls"),
    "quarlo_utils/addresses/quarlo_sockaddr.cpp": (
        {"arpa/inet.h", "sys/un.h"},
        "socket addresses are the host's own structures, handed unchanged to socket calls"),
    "quarlo_utils/addresses/quarlo_netaddr.cpp": (
        {"arpa/inet.h"},
        "address texts convert to the host's own address structures"),
}

# PENDING: host calls other branches are moving into quarlo_platform/ right
# now. Emptied as each of them is merged; nothing new belongs here.
PENDING = {}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")


def host_header_allowed(header):
    if "." not in header and "/" not in header:
        return True  # a standard C++ header
    return header in STANDARD_C or header.startswith(LIBRARIES)


def check(root, report_stale=True):
    findings = []
    seen = {}  # file -> host headers it includes
    for folder in LAYERS:
        below = set(LAYERS[: LAYERS.index(folder) + 1])
        allowed_folders = ALLOWED.get(folder, below)
        top_directory = os.path.join(root, folder)
        for directory, _, names in sorted(os.walk(top_directory)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root)
                if folder in IN_ROOMS and directory == top_directory:
                    findings.append(f"{relative}: {folder} keeps its units in rooms; move it "
                                    f"into the room of its concern")
                with open(path, encoding="utf-8", errors="replace") as source:
                    lines = source.readlines()
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    bracket, header = match.groups()
                    top = header.split("/", 1)[0]
                    if bracket == '"' and top in LAYERS:
                        if top not in allowed_folders:
                            findings.append(f"{relative}:{number}: {folder} includes "
                                            f"\"{header}\" from {top}, above it in the layering")
                        continue
                    if bracket == "<" and folder != "quarlo_platform":
                        seen.setdefault(relative, set()).add(header)
                        if host_header_allowed(header):
                            continue
                        if header in EXCEPTIONS.get(relative, (set(), ""))[0]:
                            continue
                        if header in PENDING.get(relative, set()):
                            continue
                        findings.append(f"{relative}:{number}: host header <{header}> outside "
                                        f"quarlo_platform/; call the platform layer instead")
    if report_stale:
        # An entry whose include has gone is removed, so the lists only shrink.
        for table, listed in (("EXCEPTIONS", {f: h for f, (h, _) in EXCEPTIONS.items()}),
                              ("PENDING", PENDING)):
            for relative, headers in sorted(listed.items()):
                for header in sorted(headers - seen.get(relative, set())):
                    findings.append(f"{relative}: listed in {table} for <{header}>, which it no "
                                    f"longer includes; remove the entry")
    return findings


def self_test():
    """Plants one fault of each kind in a small tree and expects each found."""
    planted = {
        "quarlo_platform/files/files.h": '#include <unistd.h>\n',
        "quarlo_utils/files/planted.cpp": '#include <cstdio>\n#include <unistd.h>\n',
        "jovalin/values/planted.cpp": '#include "quarlo_utils/strings/MyString.h"\n',
        "quarlo_platform/files/planted.cpp": '#include "quarlo_utils/logging/dprintf.h"\n',
        "quarlo_utils/strings/ok.cpp":
            '#include "jovalin/values/value.h"\n#include "quarlo_platform/files/files.h"\n',
        "quarlo_io/sockets/ok.cpp": '#include "quarlo_utils/daemon_core/daemon_core_interface.h"\n',
        "quarlo_io/flat.cpp": '#include "quarlo_io/sockets/sock.h"\n',
        "quarlo_io/tcp/planted.cpp": '#include "quarlo_daemon_core.V6/loop/daemon_core.h"\n',
        "quarlo_io/auth/ssl/planted.cpp": '#include "quarlo_daemon_client/commands/command_table.h"\n',
        "quarlo_daemon_core.V6/loop/planted.cpp": '#include "rlb/server/rlb_server.h"\n',
        "rlb/server/ok.cpp": '#include "quarlo_daemon_core.V6/loop/daemon_core.h"\n',
    }
    expected = [
        'quarlo_platform/files/planted.cpp:1: quarlo_platform includes '
        '"quarlo_utils/logging/dprintf.h" '
        "from quarlo_utils, above it in the layering",
        'jovalin/values/planted.cpp:1: jovalin includes "quarlo_utils/strings/MyString.h" from '
        "quarlo_utils, above it in the layering",
        "quarlo_utils/files/planted.cpp:2: host header <unistd.h> outside quarlo_platform/; "
        "call the platform layer instead",
        "quarlo_io/flat.cpp: quarlo_io keeps its units in rooms; move it into the room of its "
        "concern",
        'quarlo_io/tcp/planted.cpp:1: quarlo_io includes "quarlo_daemon_core.V6/loop/daemon_core.h" '
        "from quarlo_daemon_core.V6, above it in the layering",
        'quarlo_io/auth/ssl/planted.cpp:1: quarlo_io includes '
        '"quarlo_daemon_client/commands/command_table.h" from quarlo_daemon_client, above it in the '
        "layering",
        'quarlo_daemon_core.V6/loop/planted.cpp:1: quarlo_daemon_core.V6 includes '
        '"rlb/server/rlb_server.h" from rlb, above it in the layering',
    ]
    # A pending file may keep its listed headers, and no others.
    for relative, headers in sorted(PENDING.items())[:1]:
        planted[relative] = f"#include <{sorted(headers)[0]}>\n#include <dirent.h>\n"
        expected.append(f"{relative}:2: host header <dirent.h> outside quarlo_platform/; "
                        "call the platform layer instead")
    return planted_faults_found(__file__, planted, expected, ("--planted",))


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    planted = argv[1:2] == ["--planted"]  # a partial tree: no stale-entry report
    if planted:
        argv = argv[1:]
    if len(argv) != 2:
        print(__doc__)
        return 2
    findings = check(argv[1], report_stale=not planted)
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
