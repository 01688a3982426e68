"""The pieces a reliability scenario runs against: a private PostgreSQL
cluster on 127.0.0.1:5432, the real `web` program on 127.0.0.1:8080, and
small HTTP clients that measure what a reader sees.

Everything listens on loopback only; scripts/reliability runs this inside a
network namespace of its own, so these fixed ports are private to the run.
"""
import http.client
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "lib"))
from testbed import (ARTICLES_SCHEMA, PG_BIN, PG_PORT, Cluster, as_postgres,  # noqa: E402,F401
                     port_open, wait_for)

WEB_HOST, WEB_PORT = "127.0.0.1", 8080

# The article the scenarios ask for, and one that is not there.
ARTICLE_ID, ARTICLE_SLUG = 42, "its-slug"
ARTICLE_PATH = f"/{ARTICLE_ID}/{ARTICLE_SLUG}"
MISSING_PATH = "/999999/no-such-article"


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def run_as_postgres(cmd, **kw):
    """Runs `cmd` as the postgres user from "/", a folder that user can always
    enter (the caller's may be private to root)."""
    return subprocess.run(as_postgres(cmd), cwd="/", **kw)


class Postgres(Cluster):
    """The scenarios' cluster (testbed.Cluster) on 127.0.0.1:5432, whose role
    `quellbrook` logs in with SCRAM."""

    def __init__(self, root, password):
        super().__init__(root, port=PG_PORT)
        self.log_path = self.root / "postgres.log"
        self.password = password

    def create(self):
        # The superuser works over the cluster's own unix socket only; TCP
        # logins (the program's) need the role's password.
        self.initdb("""listen_addresses = '127.0.0.1'
max_connections = 400
fsync = off
synchronous_commit = off
full_page_writes = off
""")
        self.start()
        self.create_site(self.password, env_name="QB_RELIABILITY_PASSWORD")
        self.psql(ARTICLES_SCHEMA.read_text() + "alter table articles owner to quellbrook;\n",
                  db="quellbrookweb")

    def backends(self):
        """Sessions of the site's database: those the program left open."""
        return int(self.psql("select count(*) from pg_stat_activity "
                             "where datname = 'quellbrookweb' and pid <> pg_backend_pid()"))

    def load_articles(self, today=5, extra_today=0, spacing="1 second"):
        """Article 42 (with its slug), `today` short articles of today plus
        `extra_today` more (for a long home page), `spacing` apart going
        back from now, and older ones."""
        self.psql(f"""
truncate articles;
insert into articles values
  ({ARTICLE_ID}, 'Naslov članka', 'Prvi red.' || chr(10) || 'Drugi red.', '{ARTICLE_SLUG}',
   'https://www.klix.ba/vijesti/{ARTICLE_ID}', 1, now() - interval '30 minutes');
insert into articles
  select 1000 + g, 'Vijest dana broj ' || g, repeat('Sadržaj vijesti. ', 5), 'vijest-' || g,
         'https://srpskainfo.com/' || g, 1 + g % 4, now() - g * interval '{spacing}'
  from generate_series(1, {today + extra_today}) g;
insert into articles
  select 100000 + g, 'Starija vijest ' || g, repeat('Stari sadržaj. ', 5), 'starija-' || g,
         'https://bljesak.info/' || g, 3, now() - interval '3 days' - g * interval '1 minute'
  from generate_series(1, 100) g;
""", db="quellbrookweb")

class Web:
    """The real program, started from the repository root (web/tpl)."""

    def __init__(self, binary, cwd, password, log_path):
        self.binary, self.cwd, self.password = str(binary), str(cwd), password
        self.log_path = pathlib.Path(log_path)
        self.proc = None

    def start(self):
        if port_open(WEB_PORT):
            raise RuntimeError(f"port {WEB_PORT} is taken inside the run's namespace")
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env["QUELLBROOK_DB_PASSWORD"] = self.password
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.binary], cwd=self.cwd, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self._log)
        if not wait_for(lambda: port_open(WEB_PORT) or self.proc.poll() is not None, 10):
            raise RuntimeError("web did not start listening")
        if self.proc.poll() is not None:
            raise RuntimeError(f"web exited with status {self.proc.returncode}")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def held(self):
        """(sockets, unlinked files) among the program's descriptors: its
        connections, and the temporary files of the answers it holds."""
        socks = files = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.proc.pid}/fd/{fd}")
            except OSError:
                continue
            socks += target.startswith("socket:")
            files += target.endswith(" (deleted)")
        return socks, files

    def fd_limit(self):
        with open(f"/proc/{self.proc.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return 0

    def _status(self, key):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1])
        return 0

    def threads(self):
        return self._status("Threads")

    def rss_mib(self):
        return self._status("VmRSS") / 1024

    def cpu_seconds(self):
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def snapshot(self):
        return {"fds": self.fds(), "threads": self.threads(), "rss_mib": round(self.rss_mib(), 1)}

    def quiet_snapshot(self, seconds=5):
        """A snapshot once descriptors and threads hold still for 0.3 s, so a
        connection just being closed does not count as the starting point."""
        last = self.snapshot()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.3)
            now = self.snapshot()
            if (now["fds"], now["threads"]) == (last["fds"], last["threads"]):
                return now
            last = now
        return last

    def log_text(self):
        return self.log_path.read_text(errors="replace")


def get(path, method="GET", timeout=20):
    """One request on a new connection: (status, body, seconds), or
    (None, error text, seconds) when no answer came."""
    start = time.perf_counter()
    conn = http.client.HTTPConnection(WEB_HOST, WEB_PORT, timeout=timeout)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, body, time.perf_counter() - start
    except (OSError, http.client.HTTPException) as e:
        return None, f"{type(e).__name__}: {e}", time.perf_counter() - start
    finally:
        conn.close()


def latency_summary(seconds):
    """p50 / p99 / max in milliseconds of a list of durations."""
    if not seconds:
        return {"n": 0}
    ms = sorted(s * 1000 for s in seconds)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return {"n": len(ms), "p50_ms": round(statistics.median(ms), 2), "p99_ms": round(p99, 2),
            "max_ms": round(ms[-1], 2)}


class Prober:
    """A normal reader: one request at a time, at a steady pace, on a new
    connection each (as a browser's first visit), recording every outcome."""

    def __init__(self, paths=("/", ARTICLE_PATH), pause=0.02):
        self.paths, self.pause = paths, pause
        self.results = []  # (time, path, status or None, seconds, body)
        self._stop = False

    def run_for(self, seconds):
        end = time.monotonic() + seconds
        i = 0
        while time.monotonic() < end and not self._stop:
            path = self.paths[i % len(self.paths)]
            status, body, took = get(path)
            self.results.append((time.monotonic(), path, status, took, body))
            i += 1
            time.sleep(self.pause)

    def stop(self):
        self._stop = True

    def failures(self):
        return [r for r in self.results if r[2] is None]

    def latency(self, status=200):
        return latency_summary([r[3] for r in self.results if r[2] == status])


def temp_root():
    root = tempfile.mkdtemp(prefix="qb-reliability.")
    os.chmod(root, 0o755)
    return root
