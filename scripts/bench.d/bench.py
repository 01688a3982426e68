#!/usr/bin/env python3
"""The benchmark suite. scripts/bench builds the program and runs this inside a
network namespace of its own, so the fixed ports 5432 and 8080 are private.

Sections (run all, or some with --only):
  pages      the two pages under wrk against pgbench -C, scram-sha-256 and md5
  nodb       the 404 and the 301 against nginx, keep-alive and a connection per request
  memory     resident set idle, with idle keep-alive connections, after many requests
  micro      every Google Benchmark program of the build that needs no database
  store      the store's connect, query and close from 1, 8, 32 threads (bench/store_bench)
             against pgbench -C, scram-sha-256 and md5
  pgbouncer  the pages section again with PgBouncer on 5432 in front of the cluster
  profile    perf profile of the program under one load (--profile-url), not in "all"

Results go to BUILD/bench-results/results.json (a section run replaces only its own
entry) with every tool's raw output beside it; docs/performance.md is rewritten
between its "bench:begin" and "bench:end" markers from that file.
"""
import argparse
import datetime
import json
import os
import platform
import re
import resource
import secrets
import shlex
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PGBIN = Path("/usr/lib/postgresql/15/bin")
APP_PORT = 8080
NGINX_PORT = 8081
PG_PORT = 5432
PG_BEHIND_BOUNCER_PORT = 5433
ALL_SECTIONS = ["micro", "nodb", "memory", "store", "pages", "pgbouncer"]
AUTHS = ["scram-sha-256", "md5"]
ARTICLE_ID = 20030
TODAY_ROWS = 30
OLDER_ROWS = 20000
NOT_FOUND_PATH = "/no-such-page"
UNCLEAN_PATH = "/a/./b"
CLEAN_PATH = "/a/b"
NEEDS_DATABASE = {"store_bench"}
RENDER_BENCHMARKS = {"template_bench", "page_bench"}  # home page renders held to the target
RENDER_TARGET_MBPS = 300  # run by their own section, with the cluster up

HOME_SELECT = ("select id,title, content, slug, original_url, source_id, created_at from articles "
               "where created_at > {a} and created_at < {b} and LENGTH(content) > 10 order by id desc;")
ARTICLE_SELECT = ("select id,title, content, slug, original_url, source_id, created_at from articles "
                  "where id = {a} and slug = {b};")

children = []  # every long-running process this script started, stopped at exit


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


def slug_of(article_id):
    return f"vijest-broj-{article_id}"


PAGES = {"home": "/", "article": f"/{ARTICLE_ID}/{slug_of(ARTICLE_ID)}"}


# ---------------------------------------------------------------- processes

def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def pinned(cpus, cmd):
    return (["taskset", "-c", cpu_list(cpus)] if cpus else []) + cmd


def as_postgres(cmd):
    """`cmd` as the postgres user when running as root; run it with cwd="/" so that user
    never has to enter a folder it may not read."""
    return (["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []) + cmd


def raise_nofile():
    """Lets a child hold as many descriptors as the hard limit allows."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def run(cmd, **kw):
    kw.setdefault("check", True)
    kw.setdefault("text", True)
    kw.setdefault("capture_output", True)
    try:
        return subprocess.run(cmd, **kw)
    except subprocess.CalledProcessError as e:
        sys.exit(f"bench: {' '.join(map(str, cmd))} failed ({e.returncode}):\n{e.stdout}{e.stderr}")


def start(cmd, log_path, **kw):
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


def wait_port(port, proc=None, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(value.split()[0])
    return out


# ---------------------------------------------------------------- PostgreSQL

class Postgres:
    """A throwaway cluster in its own folder, listening on 127.0.0.1 and a socket there."""

    def __init__(self, root, cpus, password):
        self.root = root
        self.data = root / "data"
        self.cpus = cpus
        self.password = password
        self.port = PG_PORT
        self.auth = None

    def create(self):
        run(as_postgres([str(PGBIN / "initdb"), "-D", str(self.data), "-U", "postgres", "-A", "trust",
                         "-E", "UTF8", "--locale=C", "--no-sync"]), cwd="/")
        with open(self.data / "postgresql.conf", "a") as f:
            f.write(f"""
listen_addresses = '127.0.0.1'
unix_socket_directories = '{self.root}'
max_connections = 400
shared_buffers = 256MB
fsync = off
synchronous_commit = off
full_page_writes = off
timezone = 'UTC'
log_timezone = 'UTC'
log_min_messages = warning
""")
        self.start()
        self.psql("create role quellbrook login;", db="postgres")
        self.psql("create database quellbrookweb owner quellbrook encoding 'UTF8' template template0;",
                  db="postgres")
        self.psql(DATA_SQL)

    def start(self):
        run(pinned(self.cpus, as_postgres([str(PGBIN / "pg_ctl"), "-D", str(self.data), "-l",
                                           str(self.root / "server.log"), "-o", f"-p {self.port}",
                                           "-w", "-s", "start"])), cwd="/")

    def stop(self):
        run(as_postgres([str(PGBIN / "pg_ctl"), "-D", str(self.data), "-m", "fast", "-w", "-s", "stop"]),
            check=False, cwd="/")

    def restart_on(self, port):
        self.stop()
        self.port = port
        self.start()

    def psql(self, sql, db="quellbrookweb"):
        return run([str(PGBIN / "psql"), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h", str(self.root),
                    "-p", str(self.port), "-U", "postgres", "-d", db], input=sql).stdout.strip()

    def set_auth(self, method):
        """Stores the password in the form `method` needs and asks for that login over TCP."""
        encryption = "md5" if method == "md5" else "scram-sha-256"
        self.psql(f"set password_encryption = '{encryption}';\n"
                  f"alter role quellbrook password '{self.password}';")
        (self.data / "pg_hba.conf").write_text(
            f"local all postgres trust\nhost all all 127.0.0.1/32 {method}\n")
        self.psql("select pg_reload_conf();")
        wait_auth(self.port, method)
        self.auth = method

    def stored_secret(self):
        return self.psql("select rolpassword from pg_authid where rolname = 'quellbrook';")


AUTH_CODES = {"md5": 5, "scram-sha-256": 10}


def auth_request(port):
    """The authentication request code the server at `port` answers a start-up with."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        body = struct.pack("!I", 196608) + b"user\0quellbrook\0database\0quellbrookweb\0\0"
        s.sendall(struct.pack("!I", len(body) + 4) + body)
        head = b""
        while len(head) < 9:
            chunk = s.recv(9 - len(head))
            if not chunk:
                return None
            head += chunk
        return struct.unpack("!I", head[5:9])[0] if head[:1] == b"R" else None


def wait_auth(port, method, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if auth_request(port) == AUTH_CODES[method]:
                return
        except OSError:
            pass
        time.sleep(0.05)
    sys.exit(f"bench: the server on port {port} does not ask for a {method} login")


DATA_SQL = f"""
create table articles (
  id bigint primary key,
  title text,
  content text,
  slug text,
  original_url text,
  source_id bigint,
  created_at timestamptz
);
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


class PgBouncer:
    """PgBouncer on 127.0.0.1:5432 in session mode, in front of the cluster on another port."""

    def __init__(self, root, cpus, pg):
        self.root = root
        self.cpus = cpus
        self.pg = pg
        self.proc = None

    def write_config(self, method):
        # The stored secret (SCRAM verifier or MD5 hash), never the password itself.
        auth_file = self.root / "userlist.txt"
        auth_file.write_text(f'"quellbrook" "{self.pg.stored_secret()}"\n')
        conf = self.root / "pgbouncer.ini"
        conf.write_text(f"""[databases]
quellbrookweb = host=127.0.0.1 port={self.pg.port} dbname=quellbrookweb

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {PG_PORT}
unix_socket_dir =
auth_type = {method}
auth_file = {auth_file}
pool_mode = session
max_client_conn = 2000
default_pool_size = 64
ignore_startup_parameters = extra_float_digits
logfile = {self.root}/pgbouncer.log
log_connections = 0
log_disconnections = 0
""")
        for p in (auth_file, conf):
            if os.geteuid() == 0:
                shutil.chown(p, "postgres")
            p.chmod(0o600)
        return conf

    def set_auth(self, method):
        self.pg.set_auth(method)
        conf = self.write_config(method)
        if self.proc is None:
            # -u: PgBouncer refuses to run as root and drops to that user itself, so the process
            # started here is PgBouncer and takes its signals (SIGHUP reloads, SIGINT stops).
            user = ["-u", "postgres"] if os.geteuid() == 0 else []
            self.proc = start(pinned(self.cpus, ["pgbouncer"] + user + [str(conf)]),
                              self.root / "pgbouncer.out", preexec_fn=raise_nofile)
            if not wait_port(PG_PORT, self.proc):
                sys.exit("bench: pgbouncer did not start; see " + str(self.root / "pgbouncer.log"))
        else:
            self.proc.send_signal(signal.SIGHUP)
        wait_auth(PG_PORT, method)

    def close(self):
        if self.proc:
            stop(self.proc, signal.SIGINT)
            self.proc = None


# ---------------------------------------------------------------- load tools

UNITS_MS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_wrk(out):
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


class Loads:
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

    def wrk(self, name, url, conns, close=False, duration=None, cpus=None, path_check=None):
        cpus = cpus if cpus is not None else self.cpus
        threads = max(1, min(conns, len(cpus) if cpus else os.cpu_count()))
        cmd = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{duration or self.duration}s",
               "--timeout", "10s", "--latency"]
        if close:
            cmd += ["-H", "Connection: close"]
        cmd.append(url)
        p = run(pinned(cpus, cmd), check=False)
        result = parse_wrk(p.stdout)
        result["raw"] = self.save(name, cmd, p.stdout + p.stderr)
        result["cmd"] = shlex.join(cmd)
        return result

    def pgbench(self, name, script, conns, defines, cpus):
        cmd = [str(PGBIN / "pgbench"), "-n", "-C", "-M", "prepared", "-c", str(conns), "-j", str(conns),
               "-T", str(self.duration), "-f", str(script), "-h", "127.0.0.1", "-p", str(PG_PORT),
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


# ---------------------------------------------------------------- the program

class Program:
    def __init__(self, exe, cpus, password, log_path):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env["QUELLBROOK_DB_PASSWORD"] = password
        self.proc = start(pinned(cpus, [str(exe)]), log_path, cwd=ROOT, env=env, preexec_fn=raise_nofile)
        if not wait_port(APP_PORT, self.proc):
            stop(self.proc)
            sys.exit(f"bench: the program did not start listening on {APP_PORT}; see {log_path}")
        # Through taskset the program is the child of the exec'd taskset: same pid.
        self.pid = self.proc.pid

    def status(self):
        return proc_status(self.pid)

    def close(self):
        stop(self.proc)


class Nginx:
    def __init__(self, root, cpus):
        conf = root / "nginx.conf"
        conf.write_text(f"""worker_processes 2;
daemon off;
master_process on;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_timeout 15s;
  keepalive_requests 1000000000;
  absolute_redirect off;
  client_body_temp_path {root}/nginx-tmp/body;
  proxy_temp_path {root}/nginx-tmp/proxy;
  fastcgi_temp_path {root}/nginx-tmp/fastcgi;
  uwsgi_temp_path {root}/nginx-tmp/uwsgi;
  scgi_temp_path {root}/nginx-tmp/scgi;
  server {{
    listen 127.0.0.1:{NGINX_PORT} backlog=4096;
    location / {{
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\\n";
    }}
    location = {CLEAN_PATH} {{
      return 301 {CLEAN_PATH};
    }}
  }}
}}
""")
        (root / "nginx-tmp").mkdir(exist_ok=True)
        self.proc = start(pinned(cpus, ["nginx", "-e", str(root / "nginx-error.log"), "-p", str(root),
                                        "-c", str(conf)]), root / "nginx.out")
        if not wait_port(NGINX_PORT, self.proc):
            sys.exit("bench: nginx did not start; see " + str(root / "nginx-error.log"))

    def close(self):
        stop(self.proc, signal.SIGQUIT)


# ---------------------------------------------------------------- sections

def cpu_layout():
    cpus = sorted(os.sched_getaffinity(0))
    n = len(cpus)
    layout = {"all": cpus}
    if n >= 8:
        layout["pages"] = {"pg": cpus[:n - 6], "app": cpus[n - 6:n - 2], "load": cpus[n - 2:]}
    else:
        layout["pages"] = {"pg": None, "app": None, "load": None}
    if n >= 3:
        layout["nodb"] = {"server": cpus[:2], "load": cpus[2:6]}
    else:
        layout["nodb"] = {"server": None, "load": None}
    return layout


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.runs = args.runs or (1 if args.quick else 3)
        self.duration = args.duration or (2 if args.quick else 4)
        self.layout = cpu_layout()
        self.build = Path(args.build_dir).resolve()
        self.report = Path(args.report).resolve()
        self.results_dir = self.build / "bench-results"
        self.results_dir.mkdir(parents=True, exist_ok=True)
        self.results_file = self.results_dir / "results.json"
        self.results = json.loads(self.results_file.read_text()) if self.results_file.exists() else {}
        self.tmp = Path(tempfile.mkdtemp(prefix="qb-bench-"))
        if os.geteuid() == 0:
            shutil.chown(self.tmp, "postgres")
        self.tmp.chmod(0o700)
        self.password = secrets.token_hex(16)
        self.pg = None
        self.exe = Path(args.server) if args.server else self.build / "cmd" / "web" / "web"
        self.today = datetime.date.today()

    def section_dir(self, name):
        d = self.results_dir / name
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
        return d

    def save(self, name, value):
        value["finished"] = datetime.datetime.now().isoformat(timespec="seconds")
        value["load_before"] = self.load_before
        value["quick"] = self.quick
        self.results[name] = value
        self.results["machine"] = machine_facts()
        self.results_file.write_text(json.dumps(self.results, indent=1))
        write_report(self.results, self.report)

    def postgres(self):
        if self.pg is None:
            log("creating the cluster and its data")
            self.pg = Postgres(self.tmp, self.layout["pages"]["pg"], self.password)
            self.pg.create()
        return self.pg

    def program(self, cpus, name):
        if not self.exe.exists():
            return None
        return Program(self.exe, cpus, self.password, self.tmp / f"program-{name}.log")

    def check_pages(self):
        """Each page once: (ok, what went wrong)."""
        for page, path in PAGES.items():
            status, _, body = http_get(path)
            if status != 200:
                return False, f"{page} page {path} answered {status}: {body[:200].decode(errors='replace')}"
        return True, ""

    # -- pages: ours against pgbench -C
    def pgbench_scripts(self, d):
        home = d / "home.sql"
        home.write_text(HOME_SELECT.format(a=":today", b=":tomorrow") + "\n")
        article = d / "article.sql"
        article.write_text(f"\\set id {ARTICLE_ID}\n" + ARTICLE_SELECT.format(a=":id", b=":slug") + "\n")
        day = {"today": self.today.isoformat(), "tomorrow": (self.today + datetime.timedelta(days=1)).isoformat()}
        return {"home": (home, day), "article": (article, {"slug": slug_of(ARTICLE_ID)})}

    def pages(self, name="pages", configure=None):
        pg = self.postgres()
        d = self.section_dir(name)
        cpus = self.layout["pages"]
        loads = Loads(d, self.duration, cpus["load"], self.password)
        scripts = self.pgbench_scripts(d)
        configure = configure or pg.set_auth
        conns_list = [1, 8, 32]
        rows, problem = [], None
        program = self.program(cpus["app"], name)
        if program is None:
            problem = f"no program at {self.exe}"
        else:
            configure(AUTHS[0])
            ok, problem = self.check_pages()
            if ok:
                problem = None
                loads.wrk("warmup", f"http://127.0.0.1:{APP_PORT}/", 8, duration=1)
        for rep in range(self.runs):
            for page, path in PAGES.items():
                script, defines = scripts[page]
                for conns in conns_list:
                    for auth in AUTHS:
                        configure(auth)
                        log(f"{name}: run {rep + 1}/{self.runs} {page} c={conns} {auth}")
                        tag = f"{page}-c{conns}-{auth}-r{rep}"
                        # Who goes first alternates by round, so a drift in the machine's load
                        # does not always favour the same side.
                        for tool in (("pgbench", "ours") if rep % 2 == 0 else ("ours", "pgbench")):
                            if tool == "pgbench":
                                r = loads.pgbench("pgbench-" + tag, script, conns, defines, cpus["app"])
                            elif problem is None:
                                r = loads.wrk("wrk-" + tag, f"http://127.0.0.1:{APP_PORT}{path}", conns)
                            else:
                                continue
                            rows.append(dict(r, tool=tool, page=page, conns=conns, auth=auth, rep=rep))
        if program is not None:
            program.close()
        self.save(name, {"rows": rows, "problem": problem, "runs": self.runs, "duration": self.duration,
                         "cpus": cpus, "article_path": PAGES["article"]})

    def pgbouncer(self):
        pg = self.postgres()
        pg.restart_on(PG_BEHIND_BOUNCER_PORT)
        bouncer = PgBouncer(self.tmp, self.layout["pages"]["pg"], pg)
        try:
            self.pages("pgbouncer", configure=bouncer.set_auth)
        finally:
            bouncer.close()
            pg.restart_on(PG_PORT)

    # -- nodb: ours against nginx on the same two CPUs
    def nodb(self):
        d = self.section_dir("nodb")
        cpus = self.layout["nodb"]
        loads = Loads(d, self.duration, cpus["load"])
        program = self.program(cpus["server"], "nodb")
        if program is None:
            self.save("nodb", {"rows": [], "problem": f"no program at {self.exe}"})
            return
        nginx = Nginx(self.tmp, cpus["server"])
        probes = {}
        for server, port in (("ours", APP_PORT), ("nginx", NGINX_PORT)):
            for path in (NOT_FOUND_PATH, UNCLEAN_PATH):
                status, headers, body = http_get(path, port)
                probes[f"{server} {path}"] = {"status": status, "body": body.decode(errors="replace"),
                                              "content-type": headers.get("content-type"),
                                              "nosniff": headers.get("x-content-type-options"),
                                              "location": headers.get("location")}
        rows = []
        for rep in range(self.runs):
            for what, path in (("404", NOT_FOUND_PATH), ("301", UNCLEAN_PATH)):
                for mode in ("keepalive", "close"):
                    order = (("nginx", NGINX_PORT), ("ours", APP_PORT))
                    for server, port in (order if rep % 2 == 0 else order[::-1]):
                        log(f"nodb: run {rep + 1}/{self.runs} {what} {mode} {server}")
                        r = loads.wrk(f"{server}-{what}-{mode}-r{rep}", f"http://127.0.0.1:{port}{path}", 64,
                                      close=(mode == "close"))
                        rows.append(dict(r, server=server, what=what, mode=mode, rep=rep))
        nginx.close()
        program.close()
        self.save("nodb", {"rows": rows, "probes": probes, "runs": self.runs, "duration": self.duration,
                           "cpus": cpus})

    # -- memory
    def memory(self):
        d = self.section_dir("memory")
        cpus = self.layout["nodb"]
        loads = Loads(d, self.duration, cpus["load"])
        program = self.program(cpus["server"], "memory")
        if program is None:
            self.save("memory", {"problem": f"no program at {self.exe}"})
            return
        time.sleep(1)
        out = {"idle": program.status(), "held": {}}
        # Requests first, so the held connections' thread stacks do not blur the growth figure.
        for key, close, target in (("requests", False, 200_000 if self.quick else 1_000_000),
                                   ("requests_close", True, 20_000 if self.quick else 100_000)):
            log(f"memory: {target:,} requests" + (", a new connection each" if close else ""))
            out[key], total = [], 0
            for _ in range(100):
                if total >= target:
                    break
                r = loads.wrk(key, f"http://127.0.0.1:{APP_PORT}{NOT_FOUND_PATH}", 64, close=close, duration=2)
                total += r["requests"]
                out[key].append({"total": total, **program.status()})
        for count in (1000, 10000):
            log(f"memory: holding {count} idle connections")
            holder = subprocess.Popen([sys.executable, str(HERE / "hold_conns.py"), "127.0.0.1", str(APP_PORT),
                                       str(count), NOT_FOUND_PATH], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, preexec_fn=raise_nofile)
            line = holder.stdout.readline().split()
            time.sleep(0.5)
            st = program.status()
            holder.stdin.close()
            holder.wait(30)
            st["ready"] = int(line[1]) if len(line) > 1 else 0
            st["failed"] = int(line[3]) if len(line) > 3 else count
            out["held"][str(count)] = st
            end = time.monotonic() + 20
            while program.status()["Threads"] > out["idle"]["Threads"] + 2 and time.monotonic() < end:
                time.sleep(0.2)
            out["held"][str(count)]["after_close"] = program.status()
        program.close()
        self.save("memory", out)

    # -- store: the database side of a page without HTTP, against pgbench -C
    def store(self):
        pg = self.postgres()
        d = self.section_dir("store")
        cpus = self.layout["pages"]
        exe = self.build / "bench" / "store_bench"
        if not exe.exists():
            self.save("store", {"rows": [], "problem": f"no benchmark at {exe}"})
            return
        loads = Loads(d, self.duration, cpus["load"], self.password)
        scripts = self.pgbench_scripts(d)
        env = dict(loads.pg_env, QUELLBROOK_DB_PASSWORD=self.password)
        rows = []
        for rep in range(self.runs):
            for page, bm in (("home", "BM_HomeQuery"), ("article", "BM_ArticleQuery")):
                script, defines = scripts[page]
                for conns in (1, 8, 32):
                    for auth in AUTHS:
                        pg.set_auth(auth)
                        log(f"store: run {rep + 1}/{self.runs} {page} c={conns} {auth}")
                        tag = f"{page}-c{conns}-{auth}-r{rep}"
                        r = loads.pgbench("pgbench-" + tag, script, conns, defines, cpus["app"])
                        rows.append(dict(r, tool="pgbench", page=page, conns=conns, auth=auth, rep=rep))
                        out = d / f"store-{tag}.json"
                        cmd = [str(exe), f"--benchmark_filter=^{bm}/real_time/threads:{conns}$",
                               f"--benchmark_min_time={self.duration}", f"--benchmark_out={out}",
                               "--benchmark_out_format=json"]
                        p = run(pinned(cpus["app"], cmd), check=False, cwd=ROOT, env=env)
                        name = loads.save("store-" + tag, cmd, p.stdout + p.stderr)
                        got = json.loads(out.read_text())["benchmarks"] if out.exists() else []
                        b = got[0] if got else {}
                        rows.append({"tool": "ours", "page": page, "conns": conns, "auth": auth, "rep": rep,
                                     "rps": b.get("items_per_second", 0.0), "raw": name,
                                     "error": b.get("error_message"),
                                     "mean_ms": conns / b["items_per_second"] * 1000.0
                                     if b.get("items_per_second") else None})
        self.save("store", {"rows": rows, "runs": self.runs, "duration": self.duration, "cpus": cpus,
                            "article_path": PAGES["article"]})

    # -- micro-benchmarks
    def micro(self):
        d = self.section_dir("micro")
        cpu = self.layout["pages"]["app"]
        rows = []
        exes = sorted(p for p in self.build.rglob("*_bench")
                      if p.is_file() and os.access(p, os.X_OK) and "CMakeFiles" not in p.parts
                      and p.name not in NEEDS_DATABASE)
        for exe in exes:
            log(f"micro: {exe.name}")
            out = d / f"{exe.name}.json"
            cmd = [str(exe), f"--benchmark_out={out}", "--benchmark_out_format=json",
                   f"--benchmark_repetitions={self.runs}"]
            if self.runs > 1:
                cmd.append("--benchmark_report_aggregates_only=true")
            if self.quick:
                cmd.append("--benchmark_min_time=0.05")
            p = run(pinned(cpu[:1] if cpu else None, cmd), check=False, cwd=ROOT)
            (d / f"{exe.name}.txt").write_text(p.stdout + p.stderr)
            if not out.exists():
                rows.append({"exe": exe.name, "name": "(did not run)", "error": p.stderr[-500:]})
                continue
            for b in json.loads(out.read_text()).get("benchmarks", []):
                if self.runs > 1 and b.get("aggregate_name") != "median":
                    continue
                keep = {k: v for k, v in b.items() if isinstance(v, (int, float)) and k not in (
                    "family_index", "per_family_instance_index", "repetitions", "repetition_index",
                    "threads", "iterations", "cpu_time")}
                rows.append({"exe": exe.name, "name": b.get("run_name", b["name"]),
                             "time_unit": b.get("time_unit", "ns"), "label": b.get("label", ""), **keep})
        self.save("micro", {"rows": rows, "runs": self.runs, "cpu": cpu[:1] if cpu else None})

    # -- profile: perf record of the program under one load
    def profile(self):
        url_path = self.args.profile_url
        d = self.section_dir("profile")
        if url_path in (NOT_FOUND_PATH, UNCLEAN_PATH):
            server_cpus, load_cpus = self.layout["nodb"]["server"], self.layout["nodb"]["load"]
        else:
            self.postgres().set_auth(self.args.profile_auth)
            server_cpus, load_cpus = self.layout["pages"]["app"], self.layout["pages"]["load"]
        program = self.program(server_cpus, "profile")
        if program is None:
            sys.exit(f"bench: no program at {self.exe}")
        data = d / "perf.data"
        # Whole CPUs rather than the process: following every new thread of a process costs perf
        # more than the thread itself, which would hide what a new connection costs.
        target = ["-a", "-C", cpu_list(server_cpus)] if server_cpus else ["-p", str(program.pid)]
        perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "--call-graph", "dwarf,16384",
                                 "-o", str(data)] + target,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        loads = Loads(d, self.duration, load_cpus)
        r = loads.wrk("load", f"http://127.0.0.1:{APP_PORT}{url_path}", self.args.profile_conns,
                      close=self.args.profile_close)
        perf.send_signal(signal.SIGINT)
        perf.wait(120)
        program.close()
        for sort, name in (("symbol", "by-symbol"), ("dso", "by-dso")):
            p = run(["perf", "report", "-i", str(data), "--stdio", "--no-children", "--sort", sort,
                     "--comm", "web",
                     "--percent-limit", "0.5", "-g", "none"], check=False)
            (d / f"{name}.txt").write_text(p.stdout)
        p = run(["perf", "report", "-i", str(data), "--stdio", "--children", "--percent-limit", "2",
                 "-g", "caller,0.5,callee,function,percent"], check=False)
        (d / "call-graph.txt").write_text(p.stdout)
        log(f"profile: {r['rps']:.0f} req/s; reports in {d}")

    def close(self):
        for p in list(children):
            stop(p)
        if self.pg is not None:
            self.pg.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


# ---------------------------------------------------------------- report

def machine_facts():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break

    def version(cmd):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True)
            return (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError):
            return "not installed"

    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    return {
        "cores": os.cpu_count(),
        "cpu_model": model,
        "kernel": platform.release(),
        "memory_gib": round(mem_kib / 1048576, 1),
        "postgres": version([str(PGBIN / "postgres"), "--version"]),
        "pgbench": version([str(PGBIN / "pgbench"), "--version"]),
        "wrk": version(["wrk", "--version"]),
        "nginx": version(["nginx", "-v"]),
        "pgbouncer": version(["pgbouncer", "--version"]),
        "compiler": version(["g++", "--version"]),
    }


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=0):
    if v is None:
        return "-"
    return f"{v:,.{digits}f}"


def verdict(value, target):
    if value is None:
        return "-"
    return "met" if value >= target else "**missed**"


def when(sec):
    load = f", load average {sec['load_before']} at its start" if sec.get("load_before") else ""
    return f"Finished {sec['finished']}{load}{' (quick mode)' if sec.get('quick') else ''}"


def pages_report(sec, title):
    lines = [f"### {title}", ""]
    if not sec.get("rows"):
        return lines + ["Not run yet.", ""]
    cpus = sec.get("cpus") or {}
    lines += [f"{when(sec)}; {sec['runs']} run(s) of {sec['duration']} s per figure. "
              f"CPUs: PostgreSQL {cpus.get('pg')}, "
              f"the program and pgbench {cpus.get('app')}, wrk {cpus.get('load')}. "
              f"Article page: `{sec.get('article_path')}`.", ""]
    if sec.get("problem"):
        lines += [f"Our program was not measured: {sec['problem']}", ""]
    rows = sec["rows"]

    def pick(tool, page, conns, auth, rep=None):
        return [r for r in rows if r["tool"] == tool and r["page"] == page and r["conns"] == conns
                and r["auth"] == auth and (rep is None or r["rep"] == rep)]

    def ratio_median(num, den):
        ratios = []
        for n in num:
            d = [r for r in den if r["rep"] == n["rep"]]
            if d and d[0]["rps"]:
                ratios.append(n["rps"] / d[0]["rps"])
        return median(ratios)

    lines += ["| page | conns | login | pgbench -C req/s | ours req/s | ours / pgbench | "
              "ours / pgbench md5 | target | ours p50 ms | ours p99 ms | ours mean ms | pgbench mean ms | "
              "ours non-2xx, errors |",
              "|---|---:|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|"]
    for page in ("home", "article"):
        for conns in sorted({r["conns"] for r in rows}):
            for auth in AUTHS:
                pgb, ours = pick("pgbench", page, conns, auth), pick("ours", page, conns, auth)
                md5 = pick("pgbench", page, conns, "md5")
                same = ratio_median(ours, pgb)
                to_md5 = ratio_median(ours, md5)
                judged = same if auth == "md5" else to_md5
                target = "0.9x pgbench md5"
                errs = sum(r.get("non_2xx_3xx", 0) + r.get("socket_errors", 0) + bool(r.get("error"))
                           for r in ours) if ours else None
                lines.append(
                    f"| {page} | {conns} | {auth} | {fmt(median(r['rps'] for r in pgb))} | "
                    f"{fmt(median(r['rps'] for r in ours))} | {fmt(same, 2)} | {fmt(to_md5, 2)} | "
                    f"{target}: {verdict(judged, 0.9)} | {fmt(median(r.get('p50_ms') for r in ours), 2)} | "
                    f"{fmt(median(r.get('p99_ms') for r in ours), 2)} | {fmt(median(r['mean_ms'] for r in ours), 2)} | "
                    f"{fmt(median(r['mean_ms'] for r in pgb), 2)} | {fmt(errs)} |")
    failed = [r for r in rows if r["tool"] == "pgbench" and (r.get("exit") or r.get("failed"))]
    if failed:
        lines += ["", f"pgbench reported failures in {len(failed)} run(s), e.g. {failed[0]['raw']}."]
    lines.append("")
    return lines


def report_lines(res):
    m = res.get("machine", {})
    lines = ["## Machine", "",
             f"- {m.get('cores')} cores, {m.get('cpu_model')}, {m.get('memory_gib')} GiB, kernel {m.get('kernel')}",
             f"- {m.get('postgres')}; {m.get('pgbench')}; {m.get('pgbouncer')}",
             f"- {m.get('wrk')}; {m.get('nginx')}; {m.get('compiler')}",
             "", "## Pages against pgbench -C", "",
             "Each figure is the median of the runs; each ratio is taken between the two tools' runs of the "
             "same round (back to back, who goes first alternating by round) and the median of those ratios is shown. "
             "pgbench's own latency leaves connecting out, so its mean is clients / tps, which counts it; "
             "wrk's p50 and p99 count everything from the first byte sent to the last byte received.", ""]
    lines += pages_report(res.get("pages", {}), "PostgreSQL directly on 5432")
    lines += pages_report(res.get("pgbouncer", {}), "PgBouncer on 5432 in front of the cluster")
    lines += ["## The store alone against pgbench -C", "",
              "bench/store_bench: open a handle, run the page's query on a new connection, close it, from 1, 8 "
              "and 32 threads; \"ours\" here is the store without the HTTP layer.", ""]
    lines += pages_report(res.get("store", {}), "PostgreSQL directly on 5432, no HTTP")
    lines += ["## Paths without the database against nginx", ""]
    sec = res.get("nodb", {})
    if not sec.get("rows"):
        lines += [f"Not run yet. {sec.get('problem', '')}", ""]
    else:
        cpus = sec.get("cpus", {})
        lines += [f"{when(sec)}; {sec['runs']} run(s) of {sec['duration']} s, 64 connections; "
                  f"both servers on CPUs {cpus.get('server')}, wrk on {cpus.get('load')}.", "",
                  "| answer | connections | nginx req/s | ours req/s | ours / nginx | target | nginx p99 ms | "
                  "ours p99 ms | socket errors (nginx, ours) |",
                  "|---|---|---:|---:|---:|---|---:|---:|---|"]
        rows = sec["rows"]
        for what in ("404", "301"):
            for mode in ("keepalive", "close"):
                ng = [r for r in rows if r["what"] == what and r["mode"] == mode and r["server"] == "nginx"]
                us = [r for r in rows if r["what"] == what and r["mode"] == mode and r["server"] == "ours"]
                ratios = [u["rps"] / n["rps"] for u in us for n in ng if n["rep"] == u["rep"] and n["rps"]]
                ratio = median(ratios)
                label = "keep-alive" if mode == "keepalive" else "one per request"
                lines.append(
                    f"| {what} | {label} | {fmt(median(r['rps'] for r in ng))} | "
                    f"{fmt(median(r['rps'] for r in us))} | {fmt(ratio, 2)} | >= 1.0: {verdict(ratio, 1.0)} | "
                    f"{fmt(median(r['p99_ms'] for r in ng), 2)} | {fmt(median(r['p99_ms'] for r in us), 2)} | "
                    f"{sum(r['socket_errors'] for r in ng)}, {sum(r['socket_errors'] for r in us)} |")
        lines += ["", "What each server answered:", "", "| server and path | status | Content-Type | nosniff | "
                  "Location | body |", "|---|---|---|---|---|---|"]
        for k, p in sec.get("probes", {}).items():
            body = p["body"].replace("\n", "\\n").replace("|", "\\|")
            body = body if len(body) <= 40 else f"{len(p['body'])} bytes of HTML"
            lines.append(f"| `{k}` | {p['status']} | {p['content-type'] or '-'} | {p['nosniff'] or '-'} | "
                         f"{p['location'] or '-'} | `{body}` |")
        lines.append("")
    lines += ["## Memory", ""]
    sec = res.get("memory", {})
    if "idle" not in sec:
        lines += [f"Not run yet. {sec.get('problem', '')}", ""]
    else:
        mib = lambda kib: f"{kib / 1024:,.1f} MiB"  # noqa: E731
        idle = sec["idle"]
        lines += [f"{when(sec)}.", "",
                  "| state | resident set | threads | target |", "|---|---:|---:|---|",
                  f"| idle after start | {mib(idle['VmRSS'])} | {idle['Threads']} | < 16 MiB: "
                  f"{'met' if idle['VmRSS'] < 16384 else '**missed**'} |"]
        trail = []
        for count, st in sec.get("held", {}).items():
            target = "< 1 GiB: " + ("met" if st["VmRSS"] < 1048576 else "**missed**") if count == "10000" else ""
            lines.append(f"| {int(count):,} idle keep-alive connections ({st['ready']:,} answered, "
                         f"{st['failed']} failed) | {mib(st['VmRSS'])} | {st['Threads']} | {target} |")
            after = st.get("after_close")
            if after:
                lines.append(f"| the same, closed again | {mib(after['VmRSS'])} | {after['Threads']} | |")
        for key, what in (("requests", "keep-alive, 64 connections"),
                          ("requests_close", "a new connection each, 64 at a time")):
            req = sec.get(key, [])
            if not req:
                continue
            first, last = req[0], req[-1]
            growth = last["VmRSS"] - first["VmRSS"]
            ok = growth <= max(512, first["VmRSS"] // 50)
            lines.append(f"| after {first['total']:,} requests (404, {what}) | "
                         f"{mib(first['VmRSS'])} | {first['Threads']} | |")
            lines.append(f"| after {last['total']:,} requests | {mib(last['VmRSS'])} | {last['Threads']} | "
                         f"no growth: {'met' if ok else '**missed**'} ({growth:+,} KiB) |")
        for key in ("requests", "requests_close"):
            if sec.get(key):
                trail.append(f"Resident set along the {key.replace('_', ' with ')} (requests: KiB): " +
                             ", ".join(f"{s['total']:,}: {s['VmRSS']:,}" for s in sec[key]))
        lines += [""] + [t + "\n" for t in trail]
    lines += ["## Micro-benchmarks", ""]
    sec = res.get("micro", {})
    if not sec.get("rows"):
        lines += ["Not run yet.", ""]
    else:
        lines += [f"{when(sec)}; median of {sec['runs']} repetition(s), one core ({sec.get('cpu')}).", "",
                  "| program | benchmark | time per iteration | MB/s | items/s | target | counters |",
                  "|---|---|---:|---:|---:|---|---|"]
        for r in sec["rows"]:
            if "error" in r:
                lines.append(f"| {r['exe']} | did not run | | | | | |")
                continue
            extra = {k: v for k, v in r.items() if k not in (
                "exe", "name", "time_unit", "label", "real_time", "bytes_per_second", "items_per_second",
                "finished")}
            counters = ", ".join(counter_text(k, v) for k, v in extra.items())
            bps = r.get("bytes_per_second")
            ips = r.get("items_per_second")
            target = ""
            if bps and r["exe"] in RENDER_BENCHMARKS and "Home" in r["name"]:
                target = f">= {RENDER_TARGET_MBPS} MB/s: {verdict(bps / 1e6, RENDER_TARGET_MBPS)}"
            lines.append(f"| {r['exe']} | `{r['name']}` | {fmt(r.get('real_time'), 1)} {r['time_unit']} | "
                         f"{fmt(bps / 1e6, 1) if bps else '-'} | {fmt(ips) if ips else '-'} | {target} | "
                         f"{counters} |")
        lines.append("")
    return lines


def counter_text(name, value):
    # An inverted rate comes out of Google Benchmark in seconds per item.
    if name.startswith("ns/") and value < 1e-3:
        return f"{name} {value * 1e9:,.0f}"
    return f"{name} {value:,.3g}"


BEGIN, END = "<!-- bench:begin -->", "<!-- bench:end -->"


def write_report(res, path):
    body = "\n".join([BEGIN, "<!-- Written by scripts/bench from its last run; edit outside the markers. -->", ""]
                     + report_lines(res) + [END])
    text = path.read_text() if path.exists() else "# Performance\n\n" + BEGIN + "\n" + END + "\n"
    if BEGIN in text and END in text:
        head, _, rest = text.partition(BEGIN)
        _, _, tail = rest.partition(END)
        text = head + body + tail
    else:
        text = text.rstrip("\n") + "\n\n" + body + "\n"
    path.write_text(text)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="one run each, short durations")
    ap.add_argument("--only", default="all", help="comma-separated sections (default: all)")
    ap.add_argument("--runs", type=int, help="runs per figure (default 3, quick 1)")
    ap.add_argument("--duration", type=int, help="seconds per load run (default 4, quick 2)")
    ap.add_argument("--build-dir", default=str(ROOT / "build-bench"))
    ap.add_argument("--server", help="the program to measure (default BUILD/cmd/web/web)")
    ap.add_argument("--profile-url", default="/", help="path loaded in the profile section")
    ap.add_argument("--profile-conns", type=int, default=8)
    ap.add_argument("--profile-auth", default="scram-sha-256", choices=AUTHS)
    ap.add_argument("--profile-close", action="store_true", help="a new connection per request")
    ap.add_argument("--report", default=str(ROOT / "docs" / "performance.md"),
                    help="the page the figures are written into")
    ap.add_argument("--report-only", action="store_true", help="rewrite the report from the results")
    args = ap.parse_args()
    sections = ALL_SECTIONS if args.only == "all" else args.only.split(",")
    unknown = set(sections) - set(ALL_SECTIONS) - {"profile"}
    if unknown:
        ap.error(f"unknown sections: {', '.join(sorted(unknown))}")
    os.environ["TZ"] = "UTC"
    time.tzset()

    if args.report_only:
        results = Path(args.build_dir) / "bench-results" / "results.json"
        write_report(json.loads(results.read_text()), Path(args.report))
        return
    bench = Bench(args)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: sys.exit("bench: interrupted"))
    started = time.monotonic()
    try:
        for s in sections:
            t = time.monotonic()
            log(f"section {s}")
            bench.load_before = Path("/proc/loadavg").read_text().split()[0]
            getattr(bench, s)()
            log(f"section {s} took {time.monotonic() - t:.0f} s")
    finally:
        bench.close()
    log(f"done in {time.monotonic() - started:.0f} s; report in {bench.report}")


if __name__ == "__main__":
    main()
