"""A load that keeps every answer: CONNS keep-alive connections ask for PATHS in turn over https
for SECONDS, and the counts of answers by status in each 100 ms go to standard output as JSON.

An answer that did not come is counted by what happened instead: "refused" (no connection),
"reset" (the connection broke before the answer) or "timeout" (no answer within 5 s).
Usage: probe.py HOST SECONDS CONNS PATH...
"""
import asyncio
import json
import ssl
import sys
import time

from readers import parse_head

BUCKET = 0.1
ANSWER_TIMEOUT = 5.0


async def read_answer(reader):
    status, headers = parse_head(await reader.readuntil(b"\r\n\r\n"))
    if "content-length" in headers:
        await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    return status, headers.get("connection", "").lower() == "close"


async def client(host, paths, start, end, counts, offset):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the balancer's sample certificate is self-signed
    conn = None
    i = offset
    while time.monotonic() < end:
        t = time.monotonic()
        try:
            if conn is None:
                try:
                    conn = await asyncio.wait_for(asyncio.open_connection(host, 443, ssl=ctx), ANSWER_TIMEOUT)
                except (OSError, asyncio.TimeoutError):
                    record(counts, start, t, "refused")
                    await asyncio.sleep(0.05)
                    continue
            reader, writer = conn
            path = paths[i % len(paths)]
            i += 1
            writer.write(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            status, close = await asyncio.wait_for(read_answer(reader), ANSWER_TIMEOUT)
            record(counts, start, time.monotonic(), str(status))
            if close:
                writer.close()
                conn = None
        except asyncio.TimeoutError:
            record(counts, start, time.monotonic(), "timeout")
            conn[1].close()
            conn = None
        except (OSError, asyncio.IncompleteReadError, ValueError, IndexError, ssl.SSLError):
            record(counts, start, time.monotonic(), "reset")
            if conn:
                conn[1].close()
            conn = None
    if conn:
        conn[1].close()


def record(counts, start, t, what):
    bucket = counts.setdefault(int((t - start) / BUCKET), {})
    bucket[what] = bucket.get(what, 0) + 1


async def main():
    host, seconds, conns, paths = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
    counts = {}
    start_epoch = time.time()
    start = time.monotonic()
    end = start + seconds
    await asyncio.gather(*(client(host, paths, start, end, counts, k) for k in range(conns)))
    json.dump({"start_epoch": start_epoch, "bucket_s": BUCKET, "buckets": {str(k): v for k, v in sorted(counts.items())}}, sys.stdout)


if __name__ == "__main__":
    asyncio.run(main())
