#!/usr/bin/env python3
"""Opens N keep-alive HTTP connections, makes one request on each, and holds them idle.

Usage: hold_conns.py HOST PORT N [PATH]

Each connection sends one GET for PATH (default /hold-conns) and reads the whole
answer, so the server has served it and is waiting for the next request. Then the
script prints "ready N" (N = connections that got an answer) on standard output
and holds every connection open until its standard input is closed or 12 seconds
have passed (the server closes idle connections after 15), then closes them all.
Connections are opened a bounded number at a time so the listen backlog is never
the limit.
"""
import resource
import selectors
import socket
import sys
import time

IN_FLIGHT = 256
HOLD_SECONDS = 12.0


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = need + 64
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            sys.exit(f"hold_conns: {need} connections need a descriptor limit of {want}, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def answered(buf):
    """True when buf holds a whole answer with a Content-Length body."""
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return False
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(body) >= length


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else "/hold-conns"
    raise_fd_limit(count)
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()

    sel = selectors.DefaultSelector()
    held, pending, failed = [], {}, 0
    started = 0
    deadline = time.monotonic() + 60
    while (started < count or pending) and time.monotonic() < deadline:
        while started < count and len(pending) < IN_FLIGHT:
            s = socket.create_connection((host, port), timeout=10)
            s.sendall(request)
            s.setblocking(False)
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
            started += 1
        for key, _ in sel.select(timeout=1.0):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(s)
                del pending[s]
                s.close()
                failed += 1
                continue
            pending[s] += data
            if answered(pending[s]):
                sel.unregister(s)
                del pending[s]
                held.append(s)

    print(f"ready {len(held)} failed {failed + len(pending)}", flush=True)
    end = time.monotonic() + HOLD_SECONDS
    stdin = selectors.DefaultSelector()
    stdin.register(sys.stdin, selectors.EVENT_READ)
    while time.monotonic() < end:
        if stdin.select(timeout=end - time.monotonic()):
            if not sys.stdin.readline():
                break
    for s in held + list(pending):
        s.close()


if __name__ == "__main__":
    main()
