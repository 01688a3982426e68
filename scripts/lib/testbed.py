"""What the load and fault harnesses (scripts/bench.d, scripts/reliability.d,
scripts/cluster.d) run on: a throwaway PostgreSQL cluster, the processes they
start and stop, and a few facts and readers they share.

Each harness puts this folder on its module path first:

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "lib"))
    import testbed

Everything here listens on loopback or on a private bridge only; the scripts
run their harness inside a network namespace of their own.
"""
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
PG_BIN = Path("/usr/lib/postgresql/15/bin")
PG_PORT = 5432
ARTICLES_SCHEMA = ROOT / "schema" / "articles.sql"

children = []  # every long-running process started through start(), stopped at exit


def program_name():
    """"bench", "reliability", "cluster": the harness that runs, for its failure texts."""
    return Path(sys.argv[0]).stem


# ---- Processes ----

def as_postgres(cmd):
    """`cmd` as the postgres user when running as root; run it with cwd="/" so that user
    never has to enter a folder it may not read."""
    return (["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []) + cmd


def run(cmd, **kw):
    """Runs `cmd` to its end and returns the result; a failure ends the harness with the
    command's output, unless check=False."""
    kw.setdefault("check", True)
    kw.setdefault("text", True)
    kw.setdefault("capture_output", True)
    try:
        return subprocess.run(cmd, **kw)
    except subprocess.CalledProcessError as e:
        sys.exit(f"{program_name()}: {' '.join(map(str, cmd))} failed ({e.returncode}):\n"
                 f"{e.stdout or ''}{e.stderr or ''}")


def start(cmd, log_path, **kw):
    """Starts `cmd` with its output going to `log_path`; stop() or the end of the run ends it."""
    f = open(log_path, "ab")
    p = subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
    f.close()
    children.append(p)
    return p


def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if p in children:
        children.remove(p)


def raise_nofile():
    """Lets a child hold as many descriptors as the hard limit allows."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def pinned(cpus, cmd):
    return (["taskset", "-c", cpu_list(cpus)] if cpus else []) + cmd


def wait_for(check, seconds, step=0.1):
    """Polls `check` until it returns a true value or `seconds` pass; returns its last value."""
    end = time.monotonic() + seconds
    while True:
        value = check()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_port(port, proc=None, seconds=15):
    """Whether something listens on 127.0.0.1:`port` within `seconds`; False at once when
    `proc` ends first."""
    return wait_for(lambda: (proc is not None and proc.poll() is not None) or port_open(port),
                    seconds, 0.05) and (proc is None or proc.poll() is None)


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(value.split()[0])
    return out


def cpu_times(cpus=None):
    """(busy, stolen) seconds of `cpus` (all when None) since boot. Busy leaves out idle, I/O
    wait and steal: the time the hypervisor ran something else while this machine wanted the
    CPU, which is the host's load, not ours."""
    hz = os.sysconf("SC_CLK_TCK")
    busy = stolen = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and (cpus is None or int(name[3:]) in cpus):
                user, nice, system, _idle, _iowait, irq, softirq, steal = (int(x) for x in fields[:8])
                busy += user + nice + system + irq + softirq
                stolen += steal
    return busy / hz, stolen / hz


# ---- Reports ----

def replace_marked(text, begin, end, body):
    """`text` with what stands between the markers `begin` and `end` replaced by `body` (which
    holds the markers itself), or `body` appended when the markers are not there."""
    if begin in text and end in text:
        head, _, rest = text.partition(begin)
        _, _, tail = rest.partition(end)
        return head + body + tail
    return text.rstrip("\n") + "\n\n" + body + "\n"


UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_wrk(out):
    """The figures of wrk's report: rate, counts, socket errors and latencies in ms."""
    def num(pattern, default=None, cast=float):
        m = re.search(pattern, out, re.M)
        return cast(m.group(1)) if m else default

    lat = {p: float(v) * UNITS_MS[u]
           for p, v, u in re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)}
    mean = re.search(r"^\s+Latency\s+([\d.]+)(us|ms|s|m)", out, re.M)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "rps": num(r"Requests/sec:\s+([\d.]+)", 0.0),
        "requests": num(r"(\d+) requests in", 0, int),
        "non_2xx_3xx": num(r"Non-2xx or 3xx responses: (\d+)", 0, int),
        "socket_errors": sum(int(x) for x in errors.groups()) if errors else 0,
        "p50_ms": lat.get("50"),
        "p99_ms": lat.get("99"),
        "mean_ms": float(mean.group(1)) * UNITS_MS[mean.group(2)] if mean else None,
    }


# ---- The load runs' day of articles ----

ARTICLE_ID = 20030  # the article page that load runs ask for
TODAY_ROWS = 30
OLDER_ROWS = 20000


def slug_of(article_id):
    return f"vijest-broj-{article_id}"


# The table and a day of TODAY_ROWS articles spread over today so far, with OLDER_ROWS of
# earlier days; the role quellbrook may read it.
DATA_SQL = ARTICLES_SCHEMA.read_text() + f"""
insert into articles
select i,
       'Vijest ' || i || ': "Grad" & okolica <danas> - događaji u regiji',
       repeat('Ovo je rečenica sadržaja članka s <b>oznakama</b>, navodnicima "i" znakom &amp;. ',
              6 + i % 12) || E'\\n\\nDrugi odlomak teksta, kraći od prvog.\\nKraj.',
       'vijest-broj-' || i,
       'https://portal.example/vijesti/' || i || '?izvor=rss&v=2',
       1 + i % 3,
       case when i > {OLDER_ROWS}
            then date_trunc('day', now()) + (now() - date_trunc('day', now())) * ((i - {OLDER_ROWS}) / {TODAY_ROWS + 1}.0)
            else date_trunc('day', now()) - interval '1 day' * (1 + i % 700) + interval '1 minute' * (i % 1440)
       end
from generate_series(1, {OLDER_ROWS + TODAY_ROWS}) as i;
grant select on articles to quellbrook;
vacuum analyze articles;
"""


# ---- A throwaway PostgreSQL cluster ----

def owned_by_postgres(path, mode=0o600):
    if os.geteuid() == 0:
        shutil.chown(path, "postgres", "postgres")
    os.chmod(path, mode)


def postgres_dir(path):
    """`path`, made if need be, as a folder of the postgres user's own."""
    path.mkdir(parents=True, exist_ok=True)
    owned_by_postgres(path, 0o700)
    return path


class Cluster:
    """A throwaway PostgreSQL cluster in `root` (data/, sock/ and its log there), of the
    postgres user when running as root. `wrap` turns each command into the one to run (a
    host's namespace, pinned CPUs); `env` is added to the environment of each.

    Every cluster is made the same way: UTF-8 with the C.UTF-8 locale, no syncing to disk,
    the superuser "postgres" over the cluster's own socket, and the site's role logging in
    over TCP with `auth_host` (scram-sha-256 unless said otherwise)."""

    def __init__(self, root, port=PG_PORT, wrap=None, env=None):
        self.root = Path(root)
        self.data = self.root / "data"
        self.sock = self.root / "sock"
        self.log_path = self.root / "server.log"
        self.port = port
        self.wrap = wrap or (lambda cmd: cmd)
        self.env = env

    def _env(self, extra=None):
        return {**os.environ, **(self.env or {}), **(extra or {})}

    def initdb(self, settings, auth_local="trust", auth_host="scram-sha-256", superuser_password=None):
        """Makes the cluster and appends `settings` to its postgresql.conf (after the
        socket folder and the port)."""
        postgres_dir(self.root)
        postgres_dir(self.sock)
        cmd = [str(PG_BIN / "initdb"), "-D", str(self.data), "-U", "postgres", "-E", "UTF8",
               "--locale=C.UTF-8", f"--auth-local={auth_local}", f"--auth-host={auth_host}", "--no-sync"]
        pwfile = self.root / "initdb.pw"
        if superuser_password is not None:
            # initdb reads the password from a real file the postgres user can read.
            pwfile.write_text(superuser_password + "\n")
            owned_by_postgres(pwfile)
            cmd += ["--pwfile", str(pwfile)]
        try:
            run(self.wrap(as_postgres(cmd)), cwd="/", env=self._env())
        finally:
            pwfile.unlink(missing_ok=True)
        with open(self.data / "postgresql.conf", "a") as conf:
            conf.write(f"\nunix_socket_directories = '{self.sock}'\nport = {self.port}\n{settings}")

    def pg_ctl(self, *args, check=True):
        return run(self.wrap(as_postgres([str(PG_BIN / "pg_ctl"), "-D", str(self.data)] + list(args))),
                   cwd="/", check=check, env=self._env())

    def start(self, options=None):
        """Starts the server and waits until it takes logins; `options` go to postgres."""
        self.pg_ctl("-l", str(self.log_path), *(["-o", options] if options else []), "-w", "-t", "60",
                    "-s", "start")

    def stop(self, mode="fast"):
        self.pg_ctl("-m", mode, "-w", "-t", "60", "-s", "stop", check=False)

    def restart(self):
        self.pg_ctl("-l", str(self.log_path), "-m", "fast", "-w", "-t", "60", "-s", "restart")

    def psql(self, sql, db="postgres", env=None, check=True):
        """Runs `sql` as the superuser over the cluster's socket; the rows, unaligned, without
        the trailing line feed. Secrets go in through `env` (\\getenv), never a command line."""
        out = run(self.wrap(as_postgres([str(PG_BIN / "psql"), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1",
                                         "-h", str(self.sock), "-p", str(self.port), "-U", "postgres",
                                         "-d", db])),
                  input=sql, cwd="/", env=self._env(env), check=False)
        if out.returncode != 0 and check:
            raise RuntimeError(f"psql failed: {out.stderr.strip()}")
        return out.stdout.strip()

    def create_site(self, password=None, env_name="QB_SITE_PASSWORD"):
        """The role quellbrook (with `password`, if given) and its database quellbrookweb."""
        if password is not None:
            self.psql(f"""
\\getenv password {env_name}
set log_min_error_statement = panic;
create role quellbrook login password :'password';
""", db="postgres", env={env_name: password})
        else:
            self.psql("create role quellbrook login;", db="postgres")
        self.psql("create database quellbrookweb owner quellbrook encoding 'UTF8' template template0;",
                  db="postgres")

    def destroy(self):
        self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)
