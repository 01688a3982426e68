"""The load tools: wrk and pgbench runs with their outputs parsed, and single requests."""
import math
import os
import re
import shlex
import socket
import subprocess
import time

from common import APP_PORT, HERE, PG_PORT, PGBIN, pinned, run
from testbed import parse_wrk  # noqa: F401 (parse_wrk: kept under this module's name too)

# A windowed wrk run: the load runs this long before the counted window and at least this
# long after it, so that the window sees neither wrk's start nor its stop.
WINDOW_LEAD_S = 0.5
WINDOW_TAIL_S = 0.5


def wrk_threads(conns, cpus):
    """wrk's threads for `conns` connections on `cpus` CPUs: the most, up to one a CPU, that share
    the connections evenly. wrk gives each thread conns / threads connections, rounded down, so
    with 6 threads it holds only 6 of 8 connections open, and the rate then reads as if the
    page took a third longer."""
    return max(t for t in range(1, max(1, min(conns, cpus)) + 1) if conns % t == 0)


class Loads:
    # pgbench's query protocol: "simple" (one round trip per statement) or "prepared".
    pgbench_mode = "simple"
    """Runs the load tools, keeping each raw output under the results folder."""

    def __init__(self, out_dir, duration, cpus, pg_password=None):
        self.out_dir = out_dir
        self.duration = duration
        self.cpus = cpus
        self.count = 0
        # pgbench takes the password from the environment, never from its command line.
        self.pg_env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        if pg_password is not None:
            self.pg_env["PGPASSWORD"] = pg_password

    def save(self, name, cmd, text):
        self.count += 1
        path = self.out_dir / f"{self.count:03d}-{name}.txt"
        path.write_text("$ " + shlex.join(cmd) + "\n" + text)
        return path.name

    @staticmethod
    def wrk_command(conns, seconds, cpus):
        threads = wrk_threads(conns, len(cpus) if cpus else len(os.sched_getaffinity(0)))
        return ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--timeout", "10s", "--latency"]

    def wrk(self, name, url, conns, close=False, duration=None, cpus=None, path_check=None):
        cpus = cpus if cpus is not None else self.cpus
        cmd = self.wrk_command(conns, duration or self.duration, cpus)
        if close:
            cmd += ["-H", "Connection: close"]
        cmd.append(url)
        p = run(pinned(cpus, cmd), check=False)
        result = parse_wrk(p.stdout)
        result["raw"] = self.save(name, cmd, p.stdout + p.stderr)
        result["cmd"] = shlex.join(cmd)
        return result

    def wrk_window(self, name, url, conns, window, server_cpu=None):
        """wrk on `url` with its rate counted inside a window of `window` seconds that starts
        WINDOW_LEAD_S into the run and ends at least WINDOW_TAIL_S before wrk stops
        (window.lua). wrk's own count leaves out the requests in flight when it stops, about
        half a request per connection, which pgbench, finishing what it started, does not:
        against a server that answers after a fixed 100 ms, one-second runs of wrk read
        0.89-0.92x of what the server gives, while pgbench's one- and four-second rates agree.
        `server_cpu()`, the server's CPU seconds so far, is read at both ends of the window.
        Latencies are wrk's, over the whole run."""
        seconds = math.ceil(WINDOW_LEAD_S + window + WINDOW_TAIL_S)  # wrk takes whole seconds
        start = time.monotonic() + WINDOW_LEAD_S
        cmd = self.wrk_command(conns, seconds, self.cpus) + [
            "-s", str(HERE / "window.lua"), url, "--", f"{start:.6f}", f"{start + window:.6f}"]
        proc = subprocess.Popen(pinned(self.cpus, cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        busy = None
        if server_cpu:
            time.sleep(max(0.0, start - time.monotonic()))
            before = server_cpu()
            time.sleep(max(0.0, start + window - time.monotonic()))
            busy = server_cpu() - before
        out, _ = proc.communicate()
        result = parse_wrk(out)
        m = re.search(r"^Requests in the window: (\d+)$", out, re.M)
        counted = int(m.group(1)) if m else 0
        result.update(rps=counted / window, requests=counted, run_requests=result["requests"])
        if busy is not None and counted:
            result["server_cpu_ms"] = busy * 1000.0 / counted
        result["raw"] = self.save(name, cmd, out)
        result["cmd"] = shlex.join(cmd)
        return result

    def pgbench(self, name, script, conns, defines, cpus, duration=None, host="127.0.0.1"):
        cmd = [str(PGBIN / "pgbench"), "-n", "-C", "-M", self.pgbench_mode, "-c", str(conns), "-j", str(conns),
               "-T", str(duration or self.duration), "-f", str(script), "-h", host, "-p", str(PG_PORT),
               "-U", "quellbrook"]
        for k, v in defines.items():
            cmd += ["-D", f"{k}={v}"]
        cmd.append("quellbrookweb")
        p = run(pinned(cpus, cmd), check=False, env=self.pg_env)
        out = p.stdout + p.stderr

        def num(pattern, cast=float):
            m = re.search(pattern, out)
            return cast(m.group(1)) if m else None

        tps = num(r"tps = ([\d.]+)") or 0.0
        return {
            "rps": tps,
            "requests": num(r"number of transactions actually processed: (\d+)", int),
            "failed": num(r"number of failed transactions: (\d+)", int),
            "exit": p.returncode,
            "query_latency_ms": num(r"latency average = ([\d.]+) ms"),
            "connect_ms": num(r"average connection time = ([\d.]+) ms"),
            # pgbench leaves connecting out of its latency; the whole round, by Little's law:
            "mean_ms": conns / tps * 1000.0 if tps else None,
            "raw": self.save(name, cmd, out),
            "cmd": shlex.join(cmd),
        }


def merge_slices(slices):
    """One run's figures from its equally long slices of one tool: the rate and the latencies are
    the slices' means, the counts their sums, the raw outputs all listed."""
    def mean(key):
        values = [r[key] for r in slices if r.get(key) is not None]
        return sum(values) / len(values) if values else None

    rps = mean("rps") or 0.0
    merged = {"rps": rps, "slice_rps": [r["rps"] for r in slices], "raw": [r.get("raw") for r in slices]}
    for key in ("p50_ms", "p99_ms", "mean_ms", "query_latency_ms", "connect_ms", "server_cpu_ms"):
        if any(key in r for r in slices):
            merged[key] = mean(key)
    for key in ("requests", "non_2xx_3xx", "socket_errors", "failed"):
        if any(key in r for r in slices):
            merged[key] = sum(r.get(key) or 0 for r in slices)
    merged["exit"] = max((r.get("exit") or 0 for r in slices), default=0)
    errors = [r["error"] for r in slices if r.get("error")]
    if errors:
        merged["error"] = errors[0]
    return merged


def http_get(path, port=APP_PORT):
    """One request: (status, headers dict with lower-case names, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body
