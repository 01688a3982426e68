"""Readers that check every answer they get: CONNS keep-alive connections ask the balancer for
PATHS in turn over https, gzip accepted, until SIGINT or SIGTERM (or SECONDS at most), then print
the counts as JSON.

Each request ends as one of:
  "200"     a 200 whose body is whole: all of its Content-Length or its chunks up to the last,
            and, unpacked, ending in </html>
  "cut"     an answer that began and ended before its body did
  a status  any other status, answered in full
  "none"    no answer: no connection, a connection that closed before the answer's first byte,
            or nothing within 10 s

A request on a kept-alive connection that closes before the first byte of its answer is sent
once more on a new connection, as browsers do: a server may close an idle connection just as
the next request goes out (nginx does so on every reload). Those are counted as "retried" and
end as what the second try gave.

Usage: readers.py HOST CONNS SECONDS PATH...
"""
import asyncio
import json
import signal
import ssl
import sys
import time
import zlib

BUCKET = 0.1
ANSWER_TIMEOUT = 10.0


class Cut(Exception):
    """The answer began and then ended before its body did."""


class NoAnswer(Exception):
    """The connection closed before the answer's first byte."""


def parse_head(head):
    """The status and the headers (names in lower case) of an answer's head."""
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
    return status, headers


async def read_answer(reader):
    try:
        first = await reader.readexactly(1)
    except (OSError, asyncio.IncompleteReadError, ssl.SSLError) as e:
        raise NoAnswer(str(e) or type(e).__name__)
    try:
        status, headers = parse_head(first + await reader.readuntil(b"\r\n\r\n"))
        if "content-length" in headers:
            body = await reader.readexactly(int(headers["content-length"]))
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                chunk = await reader.readexactly(size + 2)
                if chunk[-2:] != b"\r\n":
                    raise Cut("a chunk without its end")
                parts.append(chunk[:-2])
                if size == 0:
                    break
            body = b"".join(parts)
        else:
            body = await reader.read()  # ends with the connection: cannot tell a cut
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError,
            ssl.SSLError) as e:
        raise Cut(str(e) or type(e).__name__)
    if status == 200:
        try:
            if headers.get("content-encoding") == "gzip":
                body = zlib.decompress(body, 16 + zlib.MAX_WBITS)
        except zlib.error as e:
            raise Cut(f"gzip: {e}")
        if not body.rstrip().endswith(b"</html>"):
            raise Cut("a body without its end")
    return status, headers.get("connection", "").lower() == "close"


class Reader:
    def __init__(self, host, paths, offset, counts, stop):
        self.host = host
        self.paths = paths
        self.i = offset
        self.counts = counts
        self.stop = stop
        self.conn = None
        self.used = False  # whether the open connection has carried an answer already
        self.ctx = ssl.create_default_context()
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE  # the balancer's sample certificate is self-signed

    def close(self):
        if self.conn:
            self.conn[1].close()
        self.conn = None

    async def open(self):
        self.conn = await asyncio.wait_for(asyncio.open_connection(self.host, 443, ssl=self.ctx), ANSWER_TIMEOUT)
        self.used = False

    async def ask(self, path):
        """One request, sent once more on a new connection when a kept-alive one closed before
        the first byte of its answer."""
        for attempt in (1, 2):
            try:
                if self.conn is None:
                    await self.open()
                reused = self.used
                reader, writer = self.conn
                writer.write(f"GET {path} HTTP/1.1\r\nHost: {self.host}\r\nAccept-Encoding: gzip\r\n\r\n".encode())
                status, close = await asyncio.wait_for(read_answer(reader), ANSWER_TIMEOUT)
                self.used = True
                if close:
                    self.close()
                return str(status)
            except NoAnswer:
                self.close()
                if reused and attempt == 1:
                    self.count_retry()
                    continue
                return "none"
            except Cut:
                self.close()
                return "cut"
            except (OSError, ssl.SSLError, asyncio.TimeoutError):
                self.close()
                return "none"
        return "none"

    def count_retry(self):
        self.counts["retried"] = self.counts.get("retried", 0) + 1

    async def run(self, start):
        while not self.stop.is_set():
            path = self.paths[self.i % len(self.paths)]
            self.i += 1
            what = await self.ask(path)
            bucket = self.counts["buckets"].setdefault(str(int((time.monotonic() - start) / BUCKET)), {})
            bucket[what] = bucket.get(what, 0) + 1
            if what == "none":
                await asyncio.sleep(0.05)
        self.close()


async def main():
    host, conns, seconds, paths = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    loop.call_later(seconds, stop.set)
    counts = {"buckets": {}, "retried": 0}
    start_epoch, start = time.time(), time.monotonic()
    await asyncio.gather(*(Reader(host, paths, k, counts, stop).run(start) for k in range(conns)))
    totals = {}
    for bucket in counts["buckets"].values():
        for what, n in bucket.items():
            totals[what] = totals.get(what, 0) + n
    json.dump({"start_epoch": start_epoch, "bucket_s": BUCKET, "seconds": time.monotonic() - start,
               "totals": totals, "retried": counts["retried"], "buckets": counts["buckets"]}, sys.stdout)


if __name__ == "__main__":
    asyncio.run(main())
