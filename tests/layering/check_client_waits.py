#!/usr/bin/env python3
"""Keeps every wait of a client on a daemon under a bound.

The bound of a blocking read or write lives in one place:
ReliSock::read_wait_seconds and write_wait_seconds
(quarlo_io/tcp/reli_sock_client_waits.cpp) give a client's socket without a
time-out (or, for reads, a deadline) of its own the session deadline's
length, and the
command handshake ends at the session deadline whatever time-out its caller
gave. Fails (exit 1, one line per finding) when code goes around it:
  - a blocking read of the TCP socket (quarlo_read, quarlo_readv,
    quarlo_read_until, rcv_packet) in quarlo_io/tcp/ given the socket's raw
    time-out (`timeout_secs`) rather than the bound read_wait_seconds() gives,
    or a blocking write (quarlo_write, quarlo_writev, snd_packet,
    snd_finish_stash, send_packet_of, write_all, write_queued_packets,
    transmit_file) given it rather than write_wait_seconds();
  - a client (quarlo_daemon_client/, rlb/client/) that takes a socket's bound
    away: a time-out of 0 set (`set_io_timeout(0)`, `set_timeout_raw(0)`) or
    a deadline cleared (`set_due_time(0)`);
  - a client that starts a blocking command with no time-out of its own
    (a handle's `startCommand`, `startSubCommand` or `sendCommand`, which take
    a command and a socket or stream type, whose time-out, the third
    argument, is 0 or left out), so that only the default bounds what it
    reads after the command.

Usage: check_client_waits.py SOURCE_ROOT      check the tree
       check_client_waits.py --self-test      show that planted faults are found
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_check import planted_faults_found, run_check  # noqa: E402

SOCKET_FOLDER = "quarlo_io/tcp"
CLIENT_FOLDERS = ("quarlo_daemon_client", "rlb/client")
# The daemon side of the credential commands answers; it waits on no server.
SERVER_SIDES = {"quarlo_daemon_client/credentials/store_cred_handlers.cpp"}

READ_CALL = re.compile(r"\b(quarlo_read|quarlo_readv|quarlo_read_until|rcv_packet)\s*\(")
WRITE_CALL = re.compile(r"\b(quarlo_write|quarlo_writev|snd_packet|snd_finish_stash|send_packet_of|"
                        r"write_all|write_queued_packets|transmit_file)\s*\(")
UNBOUNDING = re.compile(r"\b(set_io_timeout|set_timeout_raw|set_due_time)\s*\(\s*0\s*\)")
BLOCKING_START = re.compile(r"(?:\.|->)\s*(startCommand|startSubCommand|sendCommand)\s*\(")


def sources(root, folder):
    for directory, _, names in sorted(os.walk(os.path.join(root, folder))):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(directory, name)
                yield os.path.relpath(path, root), path


def without_comments(text):
    """The text with comments and string literals blanked, lines kept."""
    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', blank, text, flags=re.S)


def arguments(text, start):
    """The top-level arguments of the call whose '(' is at start."""
    depth, current, found = 0, [], []
    for at in range(start, len(text)):
        char = text[at]
        if char in "([{":
            depth += 1
            if depth == 1:
                continue
        elif char in ")]}":
            depth -= 1
            if depth == 0:
                found.append("".join(current).strip())
                return found
        elif char == "," and depth == 1:
            found.append("".join(current).strip())
            current = []
            continue
        current.append(char)
    return found


def line_of(text, at):
    return text.count("\n", 0, at) + 1


def check(root):
    findings = []
    for relative, path in sources(root, SOCKET_FOLDER):
        with open(path, encoding="utf-8", errors="replace") as source:
            text = without_comments(source.read())
        for pattern, bound in ((READ_CALL, "read_wait_seconds()"),
                               (WRITE_CALL, "write_wait_seconds()")):
            for call in pattern.finditer(text):
                if "timeout_secs" in arguments(text, call.end() - 1):
                    findings.append(f"{relative}:{line_of(text, call.start())}: {call.group(1)} "
                                    f"waits by the raw time-out; take {bound}")
    for folder in CLIENT_FOLDERS:
        for relative, path in sources(root, folder):
            if relative in SERVER_SIDES:
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                text = without_comments(source.read())
            for call in UNBOUNDING.finditer(text):
                findings.append(f"{relative}:{line_of(text, call.start())}: {call.group(1)}(0) "
                                "takes a client's bound away")
            for call in BLOCKING_START.finditer(text):
                given = arguments(text, call.end() - 1)
                # One argument: the security manager's or the messenger's
                # start, which take a request or a message, not a command.
                if len(given) >= 2 and (len(given) < 3 or given[2] == "0"):
                    findings.append(f"{relative}:{line_of(text, call.start())}: {call.group(1)} "
                                    "with no time-out of its own")
    return findings


def self_test():
    planted = {
        "quarlo_io/tcp/reli_sock_framing.cpp":
            "int ReliSock::pull() { return rcv_packet(peer, handle, timeout_secs); }\n"
            "int ReliSock::bounded() { return rcv_packet(peer, handle, read_wait_seconds()); }\n"
            "// quarlo_read(peer, fd, buf, n, timeout_secs, 0, false) in a comment\n"
            "int ReliSock::send() { return snd_packet(peer, handle, 1, timeout_secs); }\n"
            "int ReliSock::sent() { return snd_packet(peer, handle, 1, write_wait_seconds()); }\n",
        "quarlo_io/tcp/reli_sock_bulk.cpp":
            "int f() {\n  return quarlo_readv(peer, fd, parts, 1, n,\n"
            "                      timeout_secs, false);\n}\n",
        "quarlo_daemon_client/credentials/store_cred_client.cpp":
            "Sock* s = used->startCommand(cmd, Stream::reli_sock, 0);\n"
            "Sock* t = used->startCommand(cmd, Stream::reli_sock, kWait);\n"
            "bool u = daemon.sendCommand(DC_NOP, sock);\n"
            "sec_man.startCommand(req);\n"
            "sock->set_io_timeout(0);\n",
        "quarlo_daemon_client/credentials/store_cred_handlers.cpp":
            "sock->set_due_time(0);\n",
        "rlb/client/rlb_client_blocking.cpp":
            "m_broker_sock->set_due_time(0);\n"
            "m_broker_sock->set_due_time(wait_end);\n"
            "Sock* b = broker.startSubCommand(RLB_REQUEST, 1, Stream::reli_sock, f(1, 2));\n",
    }
    expected = [
        "quarlo_io/tcp/reli_sock_framing.cpp:1: rcv_packet waits by the raw time-out; "
        "take read_wait_seconds()",
        "quarlo_io/tcp/reli_sock_bulk.cpp:2: quarlo_readv waits by the raw time-out; "
        "take read_wait_seconds()",
        "quarlo_io/tcp/reli_sock_framing.cpp:4: snd_packet waits by the raw time-out; "
        "take write_wait_seconds()",
        "quarlo_daemon_client/credentials/store_cred_client.cpp:1: startCommand with no "
        "time-out of its own",
        "quarlo_daemon_client/credentials/store_cred_client.cpp:3: sendCommand with no "
        "time-out of its own",
        "quarlo_daemon_client/credentials/store_cred_client.cpp:5: set_io_timeout(0) takes a "
        "client's bound away",
        "rlb/client/rlb_client_blocking.cpp:1: set_due_time(0) takes a client's bound away",
    ]
    return planted_faults_found(__file__, planted, expected)


if __name__ == "__main__":
    sys.exit(run_check(sys.argv, __doc__, check, self_test))
