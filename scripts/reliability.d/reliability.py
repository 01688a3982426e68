#!/usr/bin/env python3
"""Load and fault scenarios against the real program and a private
PostgreSQL, each bounded in time and count. Run through scripts/reliability,
which puts the run in a network namespace of its own.

Scenarios (default: all, in this order):
  idle        10,000 connections held open that send nothing, then 100,000
              where the descriptor limits allow, while a reader is served;
              the server closes them at their read deadline
  slow        2,000 slow clients each of slowloris, slow body and slow read
              (slowhttptest), while a reader is served
  pgdown      PostgreSQL stopped (fast, then immediate) during load and
              started again: every request answered, pages recover
  mixed       100,000 requests with mixed failures (wrk), database outages
              and hostile clients alongside: no descriptor, thread or
              database session left behind
  disconnect  clients that vanish in the middle of a long page: each costs
              only its connection
  slowreaders clients that ask for a 7.8 MB page and never read it, 150 then
              1,000, while a reader is served and a few read it slowly: each
              holds only its unsent bytes

Prints a line per check and a Markdown table of the figures (--report FILE
also writes it there). Exits 1 if any check fails.
"""
import argparse
import json
import os
import pathlib
import re
import resource
import secrets
import select
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import log  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent


class Checks:
    def __init__(self):
        self.rows = []  # (scenario, check, ok, figure)
        self.figures = {}

    def check(self, scenario, name, ok, figure=""):
        self.rows.append((scenario, name, bool(ok), str(figure)))
        log(f"{'ok  ' if ok else 'FAIL'} {scenario}: {name} {figure}")

    def failed(self):
        return [r for r in self.rows if not r[2]]

    def markdown(self):
        out = ["| Scenario | Check | Result | Figures |", "|---|---|---|---|"]
        for scenario, name, ok, figure in self.rows:
            out.append(f"| {scenario} | {name} | {'pass' if ok else 'FAIL'} | {figure} |")
        return "\n".join(out) + "\n"


def raise_nofile(want=250_000):
    """Raises the descriptor limit to `want` where the system lets root do
    so (for the 100,000 idle connections), else to the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        with open("/proc/sys/fs/nr_open") as f:
            want = min(want, int(f.read()))
        if want > hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return
    except (OSError, ValueError):
        pass
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def settle(web, pg, base, seconds=25):
    """Waits until the program holds no more descriptors and threads than at
    `base` and the database has no session of its; returns what it saw."""
    def back():
        now = web.snapshot()
        return now if now["fds"] <= base["fds"] and now["threads"] <= base["threads"] \
            and pg.backends() == 0 else None
    seen = harness.wait_for(back, seconds, step=0.25)
    return seen or {**web.snapshot(), "backends": pg.backends()}


# --- idle -------------------------------------------------------------

def open_idle(count, in_flight=512, seconds=30):
    """Opens `count` TCP connections that send nothing; returns the sockets
    whose connect completed. Beyond 40,000 they come from several loopback
    addresses, as one address has too few ports for them."""
    sel = selectors.DefaultSelector()
    done, pending, started = [], set(), 0
    end = time.monotonic() + seconds
    while (started < count or pending) and time.monotonic() < end:
        while started < count and len(pending) < in_flight:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            if count > 40_000:
                s.bind((f"127.0.0.{2 + started // 40_000}", 0))
            s.connect_ex((harness.WEB_HOST, harness.WEB_PORT))
            sel.register(s, selectors.EVENT_WRITE)
            pending.add(s)
            started += 1
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sel.unregister(s)
            pending.discard(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                done.append(s)
            else:
                s.close()
    for s in pending:
        s.close()
    return done


def closed_by_peer(socks, seconds):
    """Waits up to `seconds` for the server to close each socket; returns
    (closed count, monotonic time of the first close, of the last)."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    first = last = None
    closed = 0
    end = time.monotonic() + seconds
    while closed < len(socks) and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                closed += 1
                last = time.monotonic()
                first = first or last
    return closed, first, last


def usual_latency(before, during):
    """A reader's latency counts as usual when its median stays within three
    times the median measured before the load (plus 2 ms for timer noise)."""
    b, d = before.latency(), during.latency()
    return d["n"] > 0 and b["n"] > 0 and d["p50_ms"] <= 3 * b["p50_ms"] + 2


def scenario_idle(web, pg, checks):
    idle_round(web, pg, checks, "idle", 10_000)
    # As many again as the descriptor limits allow, up to 100,000.
    limit = min(resource.getrlimit(resource.RLIMIT_NOFILE)[0], web.fd_limit())
    if limit < 100_000 + 1_000:
        checks.check("idle", "100000 idle connections (skipped)", True,
                     f"descriptor limit {limit} is too low")
        return
    idle_round(web, pg, checks, "idle", 100_000, in_flight=4096)


def idle_round(web, pg, checks, name, count, in_flight=512):
    base = web.quiet_snapshot()
    before = harness.Prober()
    before.run_for(5)
    started = time.monotonic()
    socks = open_idle(count, in_flight)
    opened_in = time.monotonic() - started
    checks.check(name, f"{count} idle connections open", len(socks) >= count,
                 f"{len(socks)} in {opened_in:.1f} s")
    accepted = harness.wait_for(lambda: web.fds() >= base["fds"] + len(socks) - 1, 10)
    held = web.snapshot()
    checks.check(name, f"the program holds every one of the {count}", accepted,
                 f"fds {base['fds']} -> {held['fds']}, threads {held['threads']}, "
                 f"RSS {base['rss_mib']} -> {held['rss_mib']} MiB")
    during = harness.Prober()
    during.run_for(5)
    b, d = before.latency(), during.latency()
    checks.check(name, f"a reader is served beside the {count} at its usual latency",
                 not during.failures() and usual_latency(before, during),
                 f"p50 {b.get('p50_ms')} -> {d.get('p50_ms')} ms, p99 {b.get('p99_ms')} -> "
                 f"{d.get('p99_ms')} ms, {len(during.failures())} failures of {len(during.results)}")
    # The read deadline (15 s from the connection's start) ends them.
    closed, first, last = closed_by_peer(socks, 25)
    checks.check(name, f"the server closes the {count} at their deadline", closed == len(socks),
                 f"{closed} closed, {first - started:.1f} to {last - started:.1f} s after the "
                 "first was opened" if closed else "none closed")
    for s in socks:
        s.close()
    after = settle(web, pg, base)
    checks.check(name, "descriptors and threads back to their start", after["fds"] <= base["fds"]
                 and after["threads"] <= base["threads"], f"fds {after['fds']}, threads {after['threads']}")


# --- slow clients -------------------------------------------------------

SLOW_MODES = {
    # slowloris: headers that never end, a line every 5 s
    "slowloris": ["-H", "-i", "5", "-s", "8192", "-x", "24", "-t", "GET", "-u",
                  f"http://{harness.WEB_HOST}:{harness.WEB_PORT}/"],
    # slow body: a POST whose declared 8 KiB body trickles in
    "slow body": ["-B", "-i", "5", "-s", "8192", "-x", "10", "-t", "POST", "-u",
                  f"http://{harness.WEB_HOST}:{harness.WEB_PORT}{harness.ARTICLE_PATH}"],
    # slow read: a tiny receive window, 32 bytes read every 5 s, pipelined
    "slow read": ["-X", "-w", "512", "-y", "1024", "-n", "5", "-z", "32", "-k", "3", "-u",
                  f"http://{harness.WEB_HOST}:{harness.WEB_PORT}/"],
}


def scenario_slow(web, pg, checks, clients=2000, seconds=40):
    name = "slow"
    if not shutil.which("slowhttptest"):
        checks.check(name, "slowhttptest is installed", False, "run scripts/setup --extras")
        return
    base = web.quiet_snapshot()
    for mode, args in SLOW_MODES.items():
        before = harness.Prober()
        before.run_for(4)
        out = tempfile.NamedTemporaryFile(prefix="slowhttptest.", suffix=".log", delete=False)
        attack = subprocess.Popen(["slowhttptest", "-c", str(clients), "-r", "1000", "-l",
                                   str(seconds), "-p", "3", *args],
                                  stdout=out, stderr=subprocess.STDOUT)
        time.sleep(6)  # ramp-up: 1,000 new connections a second
        peak = web.snapshot()
        during = harness.Prober()
        during.run_for(seconds - 12)
        peak2 = web.snapshot()
        try:
            attack.wait(seconds + 60)
        except subprocess.TimeoutExpired:
            attack.kill()
            attack.wait()
        report = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", pathlib.Path(out.name).read_text(errors="replace"))
        os.unlink(out.name)
        b, d = before.latency(), during.latency()
        connected = max(int(n) for n in re.findall(r"connected:\s+(\d+)", report) or ["0"])
        unavailable = len(re.findall(r"service available:\s+NO", report))
        checks.check(name, f"{mode}: a reader is served at its usual latency",
                     not during.failures() and usual_latency(before, during),
                     f"{clients} clients ({connected} connected at most, slowhttptest's own probe "
                     f"refused {unavailable} times), program fds up to "
                     f"{max(peak['fds'], peak2['fds'])}, threads {peak['threads']} at 6 s "
                     f"(the ramp-up) and {peak2['threads']} at {seconds - 6} s; "
                     f"p50 {b.get('p50_ms')} -> {d.get('p50_ms')} ms, "
                     f"p99 {b.get('p99_ms')} -> {d.get('p99_ms')} ms, "
                     f"{len(during.failures())} failures of {len(during.results)}")
        after = settle(web, pg, base)
        checks.check(name, f"{mode}: resources back to their start", after["fds"] <= base["fds"]
                     and after["threads"] <= base["threads"],
                     f"fds {after['fds']}, threads {after['threads']}")


# --- database outage ----------------------------------------------------

def classify(results, outages, grace=1.0):
    """Splits prober results into up (the database was up, with `grace`
    seconds after each start) and down (it was stopped)."""
    up, down, edge = [], [], []
    for r in results:
        t = r[0]
        if any(stop <= t <= start for stop, start in outages):
            down.append(r)
        elif any(start < t <= start + grace for _, start in outages):
            edge.append(r)
        else:
            up.append(r)
    return up, down, edge


def expected_status(path, db_up):
    if path == "/nope":
        return {404}
    if not db_up:
        return {500}
    return {404} if path == harness.MISSING_PATH else {200}


def scenario_pgdown(web, pg, checks):
    name = "pgdown"
    pid = web.proc.pid
    paths = ("/", harness.ARTICLE_PATH, harness.MISSING_PATH, "/nope")
    probers = [harness.Prober(paths=paths[i:] + paths[:i], pause=0.005) for i in range(4)]
    threads = [threading.Thread(target=p.run_for, args=(34,)) for p in probers]
    for t in threads:
        t.start()
    outages = []
    for mode, before, length in (("fast", 5, 6), ("immediate", 6, 6)):
        time.sleep(before)
        stop = time.monotonic()
        pg.stop(mode)
        time.sleep(length)
        pg.start()
        outages.append((stop, time.monotonic()))
        log(f"database stopped ({mode}) for {outages[-1][1] - stop:.1f} s")
    for t in threads:
        t.join()
    results = [r for p in probers for r in p.results]
    up, down, edge = classify(results, outages)
    unanswered = [r for r in results if r[2] is None]
    checks.check(name, "every request gets an answer", not unanswered,
                 f"{len(results)} requests, {len(unanswered)} without an answer"
                 + (f" (first: {unanswered[0][4]})" if unanswered else ""))
    wrong_down = [r for r in down if r[2] not in expected_status(r[1], False) | expected_status(r[1], True)]
    down_500 = sum(1 for r in down if r[2] == 500)
    checks.check(name, "while it is away: 500 for the pages, 404 for an unknown path",
                 not wrong_down and down_500 > 0,
                 f"{len(down)} requests, {down_500} answered 500"
                 + (f", unexpected: {sorted(set((r[1], r[2]) for r in wrong_down))}" if wrong_down else ""))
    wrong_up = [r for r in up if r[2] not in expected_status(r[1], True)]
    checks.check(name, "before and after: the pages as usual (200, 404 for a missing article)",
                 not wrong_up, f"{len(up)} requests, {len(wrong_up)} unexpected"
                 + (f": {sorted(set((r[1], r[2]) for r in wrong_up))[:5]}" if wrong_up else ""))
    recoveries = []
    for _, start in outages:
        first_ok = min((r[0] for r in results if r[0] > start and r[2] == 200), default=None)
        recoveries.append(None if first_ok is None else round((first_ok - start) * 1000))
    checks.check(name, "pages recover without restarting the program",
                 web.alive() and web.proc.pid == pid and None not in recoveries,
                 f"first 200 after each start: {recoveries} ms, same process {pid}")
    leaked = [r for r in results if web.password.encode() in (r[4] if isinstance(r[4], bytes) else b"")]
    checks.check(name, "no answer holds the database password", not leaked,
                 f"{len(leaked)} of {len(results)} answers")


# --- the long mixed run ---------------------------------------------------

HOSTILE = {
    "CL+TE": b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "two CLs": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    "TE not chunked last": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
    "unknown TE": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: zstd, chunked\r\n\r\n0\r\n\r\n",
    "obs-fold": b"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n",
    "NUL in target": b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n",
    "space before colon": b"GET / HTTP/1.1\r\nHost : x\r\n\r\n",
    "two Hosts": b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "bad escape": b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    "HTTP/9.9": b"GET / HTTP/9.9\r\nHost: x\r\n\r\n",
    "no Host": b"GET / HTTP/1.1\r\n\r\n",
    "TLS hello": b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
    "1 MiB header": b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1_048_576 + 8192) + b"\r\n\r\n",
}


def hostile_client(stop, counts):
    """Until `stop` is set: malformed requests (each answered and closed), a
    request cut off half-way, a connection closed without a byte, and a page
    abandoned after its first bytes. Counts the outcomes by kind."""
    kinds = [*HOSTILE, "cut-off request", "connect and close", "abandoned page (reset)"]
    i = 0
    while not stop.is_set():
        kind = kinds[i % len(kinds)]
        i += 1
        try:
            with socket.create_connection((harness.WEB_HOST, harness.WEB_PORT), timeout=20) as s:
                if kind in HOSTILE:
                    s.sendall(HOSTILE[kind])
                    s.shutdown(socket.SHUT_WR)
                    answer = s.recv(64)
                    outcome = answer[9:12].decode(errors="replace") if answer else "closed"
                elif kind == "cut-off request":
                    s.sendall(b"GET /42/its-slug HTTP/1.1\r\nHo")
                    outcome = "sent"
                elif kind == "connect and close":
                    outcome = "sent"
                else:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    s.recv(100)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    outcome = "sent"
        except OSError as e:
            outcome = type(e).__name__
        key = f"{kind} {outcome}"
        counts[key] = counts.get(key, 0) + 1
        time.sleep(0.01)


def scenario_mixed(web, pg, checks, answers=100_000, wrk_threads=4, connections=32):
    name = "mixed"
    base = web.quiet_snapshot()
    base_rss = base["rss_mib"]
    done_dir = tempfile.mkdtemp(prefix="qb-wrk.")
    env = {**os.environ, "QB_ANSWERS_PER_THREAD": str(answers // wrk_threads), "QB_DONE_DIR": done_dir}
    started = time.monotonic()
    wrk = subprocess.Popen(["wrk", "-t", str(wrk_threads), "-c", str(connections), "-d", "300s",
                            "--timeout", "20s", "-s", str(HERE / "mixed.lua"),
                            f"http://{harness.WEB_HOST}:{harness.WEB_PORT}"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    stop, counts = threading.Event(), {}
    hostile = threading.Thread(target=hostile_client, args=(stop, counts))
    hostile.start()
    # Failures answer much faster than pages, so the outages are short:
    # most answers still come from a working database.
    outages = 0
    next_outage = started + 5
    while wrk.poll() is None:
        if len(os.listdir(done_dir)) >= wrk_threads:
            wrk.send_signal(signal.SIGINT)  # every thread has its share
            break
        if time.monotonic() >= next_outage and outages < 2:
            pg.stop("fast" if outages == 0 else "immediate")
            pg.start()
            outages += 1
            next_outage = time.monotonic() + 7
        time.sleep(0.2)
    out, _ = wrk.communicate(timeout=60)
    took = time.monotonic() - started
    stop.set()
    hostile.join()
    shutil.rmtree(done_dir, ignore_errors=True)

    statuses = {int(c): int(n) for c, n in re.findall(r"^status (\d+) (\d+)$", out, re.M)}
    errors = re.search(r"^errors connect (\d+) read (\d+) write (\d+) status \d+ timeout (\d+)$", out, re.M)
    socket_errors = sum(int(x) for x in errors.groups()) if errors else -1
    checks.check(name, f"{answers} requests answered, none lost",
                 sum(statuses.values()) >= answers and socket_errors == 0,
                 f"{sum(statuses.values())} answers in {took:.0f} s "
                 f"({json.dumps(dict(sorted(statuses.items())))}), {outages} database outages, "
                 f"socket errors {socket_errors}")
    for code, body in sorted(set(re.findall(r"^sample (\d+) (.*)$", out, re.M))):
        log(f"a {code} answer: {body}")
    checks.check(name, "hostile clients alongside", sum(counts.values()) > 0,
                 ", ".join(f"{k}: {v}" for k, v in sorted(counts.items())))
    after = settle(web, pg, base)
    backends = pg.backends()
    checks.check(name, "no descriptor, thread or database session left behind",
                 after["fds"] <= base["fds"] and after["threads"] <= base["threads"] and backends == 0,
                 f"fds {base['fds']} -> {after['fds']}, threads {base['threads']} -> {after['threads']}, "
                 f"database sessions {backends}, RSS {base_rss} -> {after['rss_mib']} MiB")


# --- clients that vanish mid-answer -----------------------------------------

def fetch_and_vanish(path, read_bytes, reset):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window, so the server is still writing when the client goes.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(20)
    s.connect((harness.WEB_HOST, harness.WEB_PORT))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = 0
    while got < read_bytes:
        chunk = s.recv(read_bytes - got)
        if not chunk:
            break
        got += len(chunk)
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    return got


def in_parallel(fn, count, workers):
    it = iter(range(count))
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                i = next(it, None)
            if i is None:
                return
            fn(i)
    ts = [threading.Thread(target=work) for _ in range(workers)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def scenario_disconnect(web, pg, checks, full=300, vanished=2000):
    name = "disconnect"
    pg.load_articles(extra_today=3000)
    try:
        status, body, _ = harness.get("/")
        page = len(body) if status == 200 else 0
        base = web.quiet_snapshot()
        log_lines = web.log_text().count("\n")
        cpu0 = web.cpu_seconds()
        in_parallel(lambda i: harness.get("/"), full, 8)
        cpu_full = (web.cpu_seconds() - cpu0) / full
        cpu0 = web.cpu_seconds()
        in_parallel(lambda i: fetch_and_vanish("/", 1024, reset=i % 2 == 0), vanished, 16)
        after = settle(web, pg, base)
        cpu_vanished = (web.cpu_seconds() - cpu0) / vanished
        new_lines = web.log_text().count("\n") - log_lines
        checks.check(name, f"{vanished} clients gone after 1 KiB of a {page // 1024} KiB page",
                     page > 256 * 1024 and cpu_vanished < cpu_full,
                     f"server CPU {cpu_vanished * 1000:.2f} ms per abandoned page vs "
                     f"{cpu_full * 1000:.2f} ms per full page; {new_lines} log lines")
        probe = harness.Prober()
        probe.run_for(3)
        checks.check(name, "nothing left behind, the site still answers",
                     after["fds"] <= base["fds"] and after["threads"] <= base["threads"]
                     and pg.backends() == 0 and not probe.failures() and web.alive(),
                     f"fds {base['fds']} -> {after['fds']}, threads {after['threads']}, "
                     f"database sessions {pg.backends()}, RSS {base['rss_mib']} -> {after['rss_mib']} MiB")
    finally:
        pg.load_articles()


# --- clients that read a large page slowly, or never -------------------------

SLOW_READER_ARTICLES = 20_000  # today's articles: a home page of about 7.8 MB
# The program's room for unsent answers in memory (ServerOptions'
# held_memory_bytes); past it they go to temporary files.
HELD_MEMORY_MIB = 256


def open_non_readers(count, rate, in_making=32):
    """Opens `count` connections, `rate` a second, each with a 4 KiB receive
    window, that ask for the home page and never read; returns the sockets.
    No more than `in_making` wait for the first bytes of their page at once,
    so that the pages are asked for no faster than the machine makes them
    (it is shared: a burst beyond that measures the renders running at
    once, not the answers held)."""
    request = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    socks, waiting, start = [], select.poll(), time.monotonic()
    pending = 0
    for i in range(count):
        while True:
            for fd, _ in waiting.poll(0 if pending < in_making else 50):
                waiting.unregister(fd)
                pending -= 1
            if pending < in_making:
                break
        pause = start + i / rate - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect((harness.WEB_HOST, harness.WEB_PORT))
        s.sendall(request)
        socks.append(s)
        waiting.register(s, select.POLLIN)
        pending += 1
    return socks


def idle(web, seconds=0.3):
    """Whether the program used less than a tenth of a CPU for `seconds`."""
    cpu = web.cpu_seconds()
    time.sleep(seconds)
    return web.cpu_seconds() - cpu < seconds / 10


def all_answered(socks):
    """Whether the first bytes of every answer have arrived at `socks`."""
    p = select.poll()
    for s in socks:
        p.register(s, select.POLLIN)
    return len(p.poll(0)) == len(socks)


def read_slowly(pause, bytes_per_second, seconds=30):
    """Asks for the home page, waits `pause` seconds, then reads it at
    `bytes_per_second`; returns the body (chunks decoded), or None."""
    with socket.create_connection((harness.WEB_HOST, harness.WEB_PORT), timeout=20) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        time.sleep(pause)
        raw, start, end = bytearray(), time.monotonic(), time.monotonic() + seconds
        while time.monotonic() < end:
            ahead = start + len(raw) / bytes_per_second - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
            try:
                chunk = s.recv(65536)
            except OSError:
                return None
            if not chunk:
                break
            raw += chunk
    return dechunk(bytes(raw))


def dechunk(raw):
    """The body of one chunked 200 answer, or None when it is not whole."""
    head, sep, rest = raw.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 200 ") or b"transfer-encoding: chunked" not in head.lower():
        return None
    body = bytearray()
    while True:
        line, sep, rest = rest.partition(b"\r\n")
        if not sep:
            return None
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return bytes(body) if rest == b"\r\n" else None
        if len(rest) < size + 2 or rest[size:size + 2] != b"\r\n":
            return None
        body += rest[:size]
        rest = rest[size + 2:]


def same_page(a, b):
    """Whether two renders of the home page are the same but for the ages of
    the articles, which move on with the clock."""
    age = re.compile(rb"Prije \d+ [a-z]+\.")
    return a is not None and b is not None and age.sub(b"", a) == age.sub(b"", b)


class Sampler:
    """The program's threads and resident memory every 0.2 s, and the site's
    database sessions every 0.5 s, while it runs."""

    def __init__(self, web, pg):
        self.web, self.pg = web, pg
        self.samples, self.backends = [], []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        last_pg = 0
        while not self._stop.is_set():
            now = time.monotonic()
            self.samples.append((now, self.web.threads(), self.web.rss_mib()))
            if now - last_pg >= 0.5:
                self.backends.append((now, self.pg.backends()))
                last_pg = now
            time.sleep(0.2)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()

    def peak(self, since=0.0):
        s = [x for x in self.samples if x[0] >= since] or [(0, 0, 0)]
        b = [x[1] for x in self.backends if x[0] >= since] or [0]
        return max(x[1] for x in s), max(x[2] for x in s), max(b)


def reader_within(prober, seconds):
    """Whether every request of the reader got its 200 (404 for nothing
    here) within `seconds`; and a figure."""
    results = prober.results
    bad = [r for r in results if r[2] != 200 or r[3] > seconds]
    lat = prober.latency()
    return (bool(results) and not bad,
            f"reader: {len(results)} requests, {len(bad)} not 200 within {seconds:g} s"
            + "".join(f" ({r[1]} {r[2]} in {r[3]:.1f} s)" for r in bad[:3])
            + f", p50 {lat.get('p50_ms')} ms, max {lat.get('max_ms')} ms")


class Reading:
    """A reader (harness.Prober) on a thread of its own while the block runs."""

    def __init__(self):
        self.prober = harness.Prober()
        self._thread = threading.Thread(target=self.prober.run_for, args=(3600,))

    def __enter__(self):
        self._thread.start()
        return self.prober

    def __exit__(self, *_):
        self.prober.stop()
        self._thread.join()


def scenario_slowreaders(web, pg, checks, held=150, many=1000, slow=12):
    name = "slowreaders"
    # A few minutes' worth, so that they are all of today soon after midnight too.
    pg.load_articles(extra_today=SLOW_READER_ARTICLES, spacing="10 milliseconds")
    try:
        status, page, took = harness.get("/")
        if status != 200:
            checks.check(name, "the long home page answers", False, f"status {status}")
            return
        log(f"home page of {SLOW_READER_ARTICLES} articles: {len(page) / 1e6:.1f} MB in {took * 1000:.0f} ms")
        base = web.quiet_snapshot()
        base_socks = web.held()[0]

        # 150 clients that never read, held 5 s.
        with Sampler(web, pg) as sampler, Reading() as prober:
            started = time.monotonic()
            socks = open_non_readers(held, rate=50, in_making=8)
            opened = time.monotonic()
            time.sleep(5)
            at = web.snapshot()
            backends = pg.backends()
        peak_threads, peak_rss, peak_backends = sampler.peak()
        checks.check(name, f"{held} clients that never read the page, held 5 s",
                     at["threads"] <= 64 and backends <= 8 and at["rss_mib"] <= 1536,
                     f"{held} opened in {opened - started:.1f} s, {held * len(page) / 2**20:.0f} MiB "
                     f"unsent; after 5 s: threads {at['threads']}, database sessions {backends}, RSS "
                     f"{at['rss_mib']:.0f} MiB (base {base['rss_mib']:.0f}); peaks while opening: threads "
                     f"{peak_threads}, sessions {peak_backends}, RSS {peak_rss:.0f} MiB")
        ok, figure = reader_within(prober, 1.0)
        checks.check(name, f"beside the {held}, a reader gets its 200 within 1 s", ok, figure)
        for s in socks:
            s.close()
        settle(web, pg, base)

        # 1,000 of them, and a few clients that read the page slowly.
        bodies = [None] * slow
        paces = [(0, 900_000), (0, 1_500_000), (4, 4_000_000)]  # (pause, bytes a second)

        def read(i):
            bodies[i] = read_slowly(*paces[i % len(paces)])
        readers = [threading.Thread(target=read, args=(i,)) for i in range(slow)]
        with Sampler(web, pg) as sampler:
            with Reading() as prober:
                started = time.monotonic()
                for t in readers:
                    t.start()
                socks = open_non_readers(many, rate=100, in_making=8)
                opened = time.monotonic()
            # Once every page is made (its first bytes are at its client, no
            # session is left and the program is idle), it holds the answers
            # and nothing else of their requests.
            harness.wait_for(lambda: all_answered(socks) and pg.backends() == 0 and idle(web), 12)
            made = time.monotonic()
            time.sleep(1)
            at = web.snapshot()
            held_socks, held_files = web.held()
            held_rss = max(x[2] for x in sampler.samples if x[0] >= made)
            for t in readers:
                t.join()
        peak_threads, peak_rss, peak_backends = sampler.peak()
        status, reference, _ = harness.get("/")
        if status != 200:
            reference = None  # an error text: no page to compare with
        whole = sum(1 for b in bodies if same_page(b, reference))
        alive = web.alive()
        checks.check(name, f"{many} clients that never read: memory within the budget plus 128 MiB",
                     alive and held_rss <= HELD_MEMORY_MIB + 128 + base["rss_mib"],
                     f"{many} opened in {opened - started:.1f} s, {many * len(page) / 2**30:.1f} GiB "
                     f"unsent; every page made {made - started:.1f} s after the first was asked for; then "
                     f"{held_socks - base_socks} connections held ({held_files} with a temporary file), "
                     f"RSS {held_rss:.0f} MiB (base {base['rss_mib']:.0f}, budget {HELD_MEMORY_MIB}), "
                     f"threads {at['threads']}; peaks: RSS {peak_rss:.0f} MiB, threads {peak_threads}, "
                     f"sessions {peak_backends}; process alive: {alive}")
        ok, figure = reader_within(prober, 2.0)
        checks.check(name, f"beside the {many}, a reader gets its 200 within 2 s", ok, figure)
        checks.check(name, "clients that read slowly get the whole page, byte for byte", whole == slow,
                     f"{whole} of {slow} (paces: " +
                     ", ".join(f"{p} s then {r / 1e6:g} MB/s" for p, r in paces) + ")")
        for s in socks:
            s.close()
        after = settle(web, pg, base)
        checks.check(name, "nothing left behind", after["fds"] <= base["fds"] and pg.backends() == 0,
                     f"fds {base['fds']} -> {after['fds']}, threads {after['threads']}, RSS "
                     f"{after['rss_mib']:.0f} MiB")
    finally:
        pg.load_articles()


def log_kinds(text, top=4):
    """The most frequent kinds of log line, numbers and addresses blanked."""
    kinds = {}
    for line in text.splitlines():
        msg = re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line)
        msg = re.sub(r"\d+", "N", msg)[:90]
        kinds[msg] = kinds.get(msg, 0) + 1
    common = sorted(kinds.items(), key=lambda kv: -kv[1])[:top]
    return "; ".join(f"{n}x \"{k}\"" for k, n in common)


SCENARIOS = {
    "idle": scenario_idle,
    "slow": scenario_slow,
    "pgdown": scenario_pgdown,
    "mixed": scenario_mixed,
    "disconnect": scenario_disconnect,
    "slowreaders": scenario_slowreaders,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenarios", nargs="*", metavar="SCENARIO", help=", ".join(SCENARIOS))
    ap.add_argument("--web", required=True, help="the web program to run")
    ap.add_argument("--report", help="also write the table of figures to this file")
    ap.add_argument("--time-limit", type=int, default=1200, help="seconds before the run gives up")
    args = ap.parse_args()
    scenarios = args.scenarios or list(SCENARIOS)
    unknown = [s for s in scenarios if s not in SCENARIOS]
    if unknown:
        ap.error(f"unknown scenario {unknown[0]!r}; known: {', '.join(SCENARIOS)}")

    signal.signal(signal.SIGALRM, lambda *_: sys.exit("reliability: time limit reached"))
    signal.alarm(args.time_limit)
    raise_nofile()
    checks = Checks()
    root = harness.temp_root()
    password = "rel-" + secrets.token_hex(12)
    pg = harness.Postgres(pathlib.Path(root) / "pg", password)
    web = harness.Web(args.web, ROOT, password, pathlib.Path(root) / "web.log")
    try:
        log(f"private PostgreSQL in {root}")
        pg.create()
        pg.load_articles()
        web.start()
        for path, want in (("/", 200), (harness.ARTICLE_PATH, 200), (harness.MISSING_PATH, 404)):
            status, body, _ = harness.get(path)
            if status != want:
                raise RuntimeError(f"{path} answered {status} instead of {want}: {body[:200]!r}")
        log(f"web {web.proc.pid} serves the site: {web.snapshot()}")
        for s in scenarios:
            log(f"--- {s}")
            SCENARIOS[s](web, pg, checks)
            if not web.alive():
                checks.check(s, "the program is still running", False, f"exit status {web.proc.returncode}")
                break
        logged = web.log_text()
        checks.check("all", "the database password is in no log line", password not in logged,
                     f"{logged.count(chr(10))} lines logged; {log_kinds(logged)}")
        # A program built with a sanitizer reports on its standard error.
        reports = re.findall(r"^(?:==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|.*runtime error:).*$",
                             logged, re.M)
        checks.check("all", "no sanitizer report", not reports and web.alive(),
                     f"{len(reports)} reports" + (f", first: {reports[0][:120]}" if reports else ""))
    finally:
        web.stop()
        pg.destroy()
        shutil.rmtree(root, ignore_errors=True)
    table = checks.markdown()
    print("\n" + table)
    if args.report:
        pathlib.Path(args.report).write_text(table)
    return 1 if checks.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
