#!/usr/bin/env python3
"""Keeps every wait of a client on a daemon under a bound.

The bound of a blocking read or write lives in the socket: its raw time-out
is private to Sock, and every wait takes its bound from read_wait_seconds
and write_wait_seconds (quarlo_io/sockets/sock_call_deadline.cpp), which
give a client's socket without a time-out of its own the session deadline's
length and cut every wait to what is left of the call's deadline
(Sock::begin_call). The type holds most of it; this check holds what is
left, by what the code does rather than how it spells it. Fails (exit 1, one
line per finding) on:
  - a blocking read of the socket layer (quarlo_read, quarlo_readv,
    quarlo_read_until, rcv_packet) in quarlo_io/ given the raw time-out
    (`timeout_secs`, `current_timeout()`) rather than read_wait_seconds(),
    or a blocking write (quarlo_write, quarlo_writev, snd_packet,
    snd_finish_stash, send_packet_of, write_all, write_queued_packets,
    transmit_file) given it rather than write_wait_seconds();
  - a read of a socket in a client (quarlo_daemon_client/, rlb/client/):
    the socket layer's reads (above, read_raw) or the host's (recv, read);
    a client reads through the socket's messages, which hold the bounds;
  - a client that waits on a Selector it never armed with a timer
    (`arm_timeout`), or polls with no end (a time-out of -1);
  - a client that takes a socket's bound away: a time-out of 0 set
    (`set_io_timeout(0)`, `set_timeout_raw(0)`) or a deadline cleared
    (`set_due_time(0)`);
  - a client that starts a blocking command with no time-out of its own
    (a handle's `startCommand`, `startSubCommand` or `sendCommand`, which take
    a command and a socket or stream type, whose time-out, the third
    argument, is 0 or left out), so that only the default bounds its call.
A name that a client folder defines as the constant 0 (`constexpr int
kWait = 0;`, `#define WAIT 0`) counts as 0 wherever it is given.

Usage: check_client_waits.py SOURCE_ROOT      check the tree
       check_client_waits.py --self-test      show that planted faults are found
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_check import planted_faults_found, run_check  # noqa: E402

SOCKET_FOLDER = "quarlo_io"
CLIENT_FOLDERS = ("quarlo_daemon_client", "rlb/client")
# The daemon side of the credential commands answers; it waits on no server.
SERVER_SIDES = {"quarlo_daemon_client/credentials/store_cred_handlers.cpp"}

READ_CALL = re.compile(r"\b(quarlo_read|quarlo_readv|quarlo_read_until|rcv_packet)\s*\(")
WRITE_CALL = re.compile(r"\b(quarlo_write|quarlo_writev|snd_packet|snd_finish_stash|send_packet_of|"
                        r"write_all|write_queued_packets|transmit_file)\s*\(")
UNBOUNDING = re.compile(r"\b(set_io_timeout|set_timeout_raw|set_due_time)\s*\(\s*(\w+)\s*\)")
RAW_TIMEOUT = re.compile(r"\btimeout_secs\b|\bcurrent_timeout\s*\(\s*\)")
CLIENT_READ = re.compile(r"(?<![\w.>:])(?:::)?(quarlo_read|quarlo_readv|quarlo_read_until|rcv_packet|"
                         r"recv|recvmsg|read)\s*\(|(?:\.|->)\s*(read_raw|rcv_packet)\s*\(")
SELECTOR = re.compile(r"\bSelector\s+(\w+)\s*[;({]")
ENDLESS_POLL = re.compile(r"(?<![\w.>:])(?:::)?poll\s*\(")
ZERO_CONSTANT = re.compile(r"(?:\bconstexpr|\bconst)\s+[\w:]+\s+(\w+)\s*(?:=\s*0|\{\s*0\s*\})\s*;"
                           r"|#\s*define\s+(\w+)\s+0\b")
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


def zero_constants(root):
    """The names the client folders define as the constant 0."""
    names = set()
    for folder in CLIENT_FOLDERS:
        for _, path in sources(root, folder):
            with open(path, encoding="utf-8", errors="replace") as source:
                for match in ZERO_CONSTANT.finditer(without_comments(source.read())):
                    names.add(match.group(1) or match.group(2))
    return names


def selector_findings(relative, text):
    """A Selector waited on (run, execute) before any timer was armed on it."""
    findings = []
    for declared in SELECTOR.finditer(text):
        name = declared.group(1)
        armed = re.compile(r"\b" + name + r"\s*\.\s*arm_timeout\s*\(")
        waits = re.compile(r"\b" + name + r"\s*\.\s*(run|execute)\s*\(")
        for wait in waits.finditer(text, declared.end()):
            if not armed.search(text, declared.end(), wait.start()):
                findings.append(f"{relative}:{line_of(text, wait.start())}: {name}.{wait.group(1)}() "
                                "waits on a Selector with no timer; arm it with the call's deadline")
    return findings


def client_findings(relative, text, zeros):
    findings = selector_findings(relative, text)
    is_zero = lambda given: given == "0" or given in zeros  # noqa: E731
    for call in CLIENT_READ.finditer(text):
        name = call.group(1) or call.group(2)
        findings.append(f"{relative}:{line_of(text, call.start())}: {name} reads around the "
                        "socket's bounded waits; read its messages")
    for call in ENDLESS_POLL.finditer(text):
        given = arguments(text, call.end() - 1)
        if len(given) == 3 and given[2] in ("-1",) + tuple(zeros):
            findings.append(f"{relative}:{line_of(text, call.start())}: poll with no end; "
                            "give it the call's deadline")
    for call in UNBOUNDING.finditer(text):
        if is_zero(call.group(2)):
            findings.append(f"{relative}:{line_of(text, call.start())}: {call.group(1)}(0) "
                            "takes a client's bound away")
    for call in BLOCKING_START.finditer(text):
        given = arguments(text, call.end() - 1)
        # One argument: the security manager's or the messenger's start,
        # which take a request or a message, not a command.
        if len(given) >= 2 and (len(given) < 3 or is_zero(given[2])):
            findings.append(f"{relative}:{line_of(text, call.start())}: {call.group(1)} "
                            "with no time-out of its own")
    return findings


def check(root):
    findings = []
    for relative, path in sources(root, SOCKET_FOLDER):
        with open(path, encoding="utf-8", errors="replace") as source:
            text = without_comments(source.read())
        for pattern, bound in ((READ_CALL, "read_wait_seconds()"),
                               (WRITE_CALL, "write_wait_seconds()")):
            for call in pattern.finditer(text):
                if any(RAW_TIMEOUT.search(given) for given in arguments(text, call.end() - 1)):
                    findings.append(f"{relative}:{line_of(text, call.start())}: {call.group(1)} "
                                    f"waits by the raw time-out; take {bound}")
    zeros = zero_constants(root)
    for folder in CLIENT_FOLDERS:
        for relative, path in sources(root, folder):
            if relative in SERVER_SIDES:
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                findings += client_findings(relative, without_comments(source.read()), zeros)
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
            "Sock* b = broker.startSubCommand(RLB_REQUEST, 1, Stream::reli_sock, f(1, 2));\n"
            "int got = ::recv(fd, buffer, sizeof buffer, 0);\n"
            "int Reader::read(int n);\n",
        # A new client call: a wait on a Selector with no timer, and a read
        # of its own with no time-out; beside it, a wait armed first.
        "quarlo_daemon_client/handle/daemon_new_call.cpp":
            "bool Daemon::newCall(Sock* sock) {\n"
            "  Selector selector;\n"
            "  selector.add_fd(sock->get_file_desc(), Selector::IO_READ);\n"
            "  selector.run();\n"
            "  char c;\n"
            "  return quarlo_read(nullptr, sock->get_file_desc(), &c, 1, 0, 0, false) == 1;\n"
            "}\n"
            "bool Daemon::armedCall(Sock* sock) {\n"
            "  Selector armed;\n"
            "  armed.arm_timeout(left / 1000000, left % 1000000);\n"
            "  armed.run();\n"
            "  return ::poll(&item, 1, -1) == 1;\n"
            "}\n",
        # A time-out of 0 through a named constant.
        "quarlo_daemon_client/credentials/credd_password.cpp":
            "constexpr int kCreddTimeoutSeconds = 0;\n"
            "Sock* s = credd->startCommand(CREDD_GET_PASSWD, Stream::reli_sock,\n"
            "                              kCreddTimeoutSeconds);\n",
        # The raw time-out through its getter, in a room below the TCP socket.
        "quarlo_io/sockets/sock_raw_io.cpp":
            "int Sock::peek() { return quarlo_read(peer, fd, b, 1, current_timeout(), 0, false); }\n",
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
        "rlb/client/rlb_client_blocking.cpp:4: recv reads around the socket's bounded waits; "
        "read its messages",
        "quarlo_daemon_client/handle/daemon_new_call.cpp:4: selector.run() waits on a Selector "
        "with no timer; arm it with the call's deadline",
        "quarlo_daemon_client/handle/daemon_new_call.cpp:6: quarlo_read reads around the "
        "socket's bounded waits; read its messages",
        "quarlo_daemon_client/handle/daemon_new_call.cpp:12: poll with no end; give it the "
        "call's deadline",
        "quarlo_daemon_client/credentials/credd_password.cpp:2: startCommand with no time-out "
        "of its own",
        "quarlo_io/sockets/sock_raw_io.cpp:1: quarlo_read waits by the raw time-out; take "
        "read_wait_seconds()",
    ]
    return planted_faults_found(__file__, planted, expected)


if __name__ == "__main__":
    sys.exit(run_check(sys.argv, __doc__, check, self_test))
