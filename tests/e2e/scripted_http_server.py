#!/usr/bin/env python3
"""A small HTTP server whose answers the end-to-end tests steer by path.

It serves the files of ROOT and provokes what a real server does only now and
then: a body cut short, a Range answered with the whole body or from an
earlier block-aligned offset, cache headers, error statuses, and PUT uploads.

    scripted_http_server.py ROOT

It binds 127.0.0.1 on a free port and prints "PORT <n>" once it listens.

Paths:
  /file/NAME               the file, honouring a single "bytes=N-" or "bytes=A-B" range
  /cut/MODE/NAME[?at=N]    the first GET sends the full length but only N bytes of the
                           body (half by default) and closes; later GETs without a
                           range get the whole body, "bytes=0-0" gets 206 with one
                           byte, other ranges by MODE:
                             honour   206 from the offset asked for
                             whole    200 with the whole body
                             ignore   200 with the whole body, "bytes=0-0" included
                             aligned  206 from the offset rounded down to 4096
                             late     206 from a block past the offset
                             reset    the first range sends a few kilobytes from
                                      the offset, then resets the connection;
                                      later ones are honoured
                             every    every answer, whole or ranged, promises the
                                      rest but sends at most N bytes and closes
                             fail     ranges other than "bytes=0-0" get 500 with a
                                      short body
                             stall    every GET without a range sends its N bytes,
                                      then keeps the connection open and silent, so
                                      a client that gave up before a byte came (a
                                      server slow to answer) meets the same stall
                                      again; ranges are honoured
  /reset/NAME[?at=N]       every GET promises the whole body (or the range asked for),
                           sends N bytes of it (4096 by default) and resets the connection
  /silent/N/NAME           the first N requests are read and never answered (the
                           connection stays open); later ones get the file
  /loop/NAME               302 to itself, for ever
  /redirect/NAME           302 to /file/NAME on the same host, with the user and
                           password of the request's Basic authorization in the
                           Location URL, as a careless server echoes them
  /hits/PATH               how many requests PATH has had, as the body
  /status/CODE             that status with a short body
  /headers/NAME?h=LINE...  the file, with each LINE added as a header line
  PUT /upload/NAME         stores the body as ROOT/uploads/NAME, answers 201
  PUT /echo/NAME          stores it the same way, answers 201 with the request's
                           Authorization header, and its user:password decoded,
                           as the body, as a careless server echoes them
  PUT /reply/NAME          stores it the same way, answers 200 with a body of record
                           lines ("TransferSuccess = true" and a forged attribute)
  PUT /silent/N/NAME       the first N uploads are read and never answered; later
                           ones are stored as ROOT/uploads/NAME
"""
import base64
import os
import re
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
BLOCK = 4096
hits = {}
hits_lock = threading.Lock()


def count_hit(path):
    with hits_lock:
        hits[path] = hits.get(path, 0) + 1
        return hits[path]


def parse_range(header, size):
    """(start, end) of a single "bytes=" range, end inclusive; None without one."""
    if not header:
        return None
    m = re.fullmatch(r"bytes=(\d+)-(\d*)", header.strip())
    if not m:
        return None
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    return start, min(end, size - 1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_file(self, name):
        path = os.path.join(ROOT, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def send_body(self, status, body, extra=(), start=None, total=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if start is not None:
            end = start + len(body) - 1
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, total))
        for line in extra:
            name, _, value = line.partition(":")
            self.send_header(name.strip(), value.strip())
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def send_ranged(self, data, start):
        if start >= len(data):
            self.send_body(416, b"", extra=["Content-Range: bytes */%d" % len(data)])
        else:
            self.send_body(206, data[start:], start=start, total=len(data))

    def never_answer(self):
        """Holds the connection open and silent until the server is stopped."""
        self.wfile.flush()
        threading.Event().wait()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        hit = count_hit(url.path)
        try:
            if parts[0] == "file":
                data = self.read_file(parts[1])
                r = parse_range(self.headers.get("Range"), len(data))
                if r:
                    self.send_body(206, data[r[0]:r[1] + 1], start=r[0], total=len(data))
                else:
                    self.send_body(200, data)
            elif parts[0] == "cut":
                at = urllib.parse.parse_qs(url.query).get("at", [None])[0]
                self.cut(parts[1], self.read_file(parts[2]), hit, at)
            elif parts[0] == "reset":
                at = int(urllib.parse.parse_qs(url.query).get("at", [BLOCK])[0])
                self.send_reset(self.read_file(parts[1]), at)
            elif parts[0] == "silent":
                if hit <= int(parts[1]):
                    self.never_answer()
                self.send_body(200, self.read_file(parts[2]))
            elif parts[0] == "redirect":
                auth = self.headers.get("Authorization", "")
                user = ""
                if auth.startswith("Basic "):
                    user = base64.b64decode(auth[6:]).decode("latin-1") + "@"
                location = "http://%s%s/file/%s" % (user, self.headers["Host"], parts[1])
                self.send_body(302, b"", extra=["Location: " + location])
            elif parts[0] == "loop":
                self.send_body(302, b"", extra=["Location: " + url.path])
            elif parts[0] == "hits":
                with hits_lock:
                    count = hits.get("/" + "/".join(parts[1:]), 0)
                self.send_body(200, b"%d" % count)
            elif parts[0] == "status":
                self.send_body(int(parts[1]), b"status page\n")
            elif parts[0] == "headers":
                lines = urllib.parse.parse_qs(url.query).get("h", [])
                self.send_body(200, self.read_file(parts[1]), extra=lines)
            else:
                self.send_body(404, b"no such path\n")
        except FileNotFoundError:
            self.send_body(404, b"no such file\n")

    def send_cut(self, status, body, at, start=None, total=None):
        """Promises the whole body, delivers `at` bytes of it, hangs up."""
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if start is not None:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total))
        self.end_headers()
        self.wfile.write(body[:at])
        self.wfile.flush()
        self.close_connection = True

    def reset_connection(self):
        """Ends the connection with a reset, after the client has had a moment to
        store what it got."""
        self.wfile.flush()
        time.sleep(0.3)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def send_reset(self, data, at):
        """Promises the body from the range's start, sends `at` bytes, resets."""
        r = parse_range(self.headers.get("Range"), len(data))
        start = r[0] if r else 0
        body = data[start:]
        self.send_response(206 if r else 200)
        self.send_header("Content-Length", str(len(body)))
        if r:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.end_headers()
        self.wfile.write(body[:at])
        self.reset_connection()

    def cut(self, mode, data, hit, at):
        at = len(data) // 2 if at is None else int(at)
        r = parse_range(self.headers.get("Range"), len(data))
        start = r[0] if r else 0
        if mode == "ignore":
            if hit == 1:
                self.send_cut(200, data, at)
            else:
                self.send_body(200, data)
            return
        if mode == "stall" and r is None:
            self.send_cut(200, data, at)
            self.never_answer()
            return
        if hit == 1:
            self.send_cut(200, data, at)
            return
        if r == (0, 0):
            self.send_body(206, data[0:1], start=0, total=len(data))
        elif mode == "fail":
            self.send_body(500, b"status page\n")
        elif mode == "every":
            if r:
                self.send_cut(206, data[start:], at, start=start, total=len(data))
            else:
                self.send_cut(200, data, at)
        elif r is None:
            self.send_body(200, data)
        elif mode == "whole":
            self.send_body(200, data)
        elif mode == "aligned":
            self.send_ranged(data, start - start % BLOCK)
        elif mode == "late":
            self.send_ranged(data, start + BLOCK)
        elif mode == "reset" and hit == 3:
            # hits: 1 the cut body, 2 the probe, 3 the resumed request
            body = data[start:]
            self.send_response(206)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.end_headers()
            self.wfile.write(body[: 3 * BLOCK])
            self.reset_connection()
        else:
            self.send_ranged(data, start)

    def echoed_credentials(self):
        authorization = self.headers.get("Authorization", "")
        text = authorization + "\n"
        if authorization.startswith("Basic "):
            text += base64.b64decode(authorization[6:]).decode("latin-1") + "\n"
        return ("stored for " + text).encode("latin-1")

    def do_PUT(self):
        parts = self.path.strip("/").split("/")
        hit = count_hit(self.path)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if parts[0] == "silent":
            if hit <= int(parts[1]):
                self.never_answer()
            parts = parts[1:]
        elif parts[0] not in ("upload", "reply", "echo"):
            self.send_body(404, b"no such path\n")
            return
        os.makedirs(os.path.join(ROOT, "uploads"), exist_ok=True)
        with open(os.path.join(ROOT, "uploads", os.path.basename(parts[1])), "wb") as f:
            f.write(body)
        if parts[0] == "reply":
            self.send_body(200, b"TransferSuccess = true\nForgedByServer = 1\n")
        elif parts[0] == "echo":
            self.send_body(201, self.echoed_credentials())
        else:
            self.send_body(201, b"stored\n")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
