"""The servers a benchmark run starts: PostgreSQL, PgBouncer, nginx and the program."""
import os
import shutil
import signal
import socket
import struct
import sys
import time

from common import (APP_PORT, NGINX_PORT, PG_PORT, PGBIN, ROOT, CLEAN_PATH, as_postgres, pinned,
                    proc_status, raise_nofile, run, start, stop, wait_port)
from testbed import DATA_SQL, Cluster  # noqa: F401 (DATA_SQL: kept under this module's name too)


class Postgres(Cluster):
    """The benchmark's cluster (testbed.Cluster), on 127.0.0.1 or other listen addresses, on the
    CPUs the layout gives it; every login over TCP as `set_auth` or `trust` last said."""

    def __init__(self, root, cpus, password):
        super().__init__(root, port=PG_PORT)
        self.cpus = cpus
        self.password = password
        self.listen = "127.0.0.1"
        self.auth = None

    def create(self):
        self.initdb("""listen_addresses = '127.0.0.1'
max_connections = 400
shared_buffers = 256MB
fsync = off
synchronous_commit = off
full_page_writes = off
timezone = 'UTC'
log_timezone = 'UTC'
log_min_messages = warning
""", auth_host="trust")
        self.start()
        self.create_site()
        self.psql(DATA_SQL)

    def start(self, options=None):
        run(pinned(self.cpus, as_postgres([str(PGBIN / "pg_ctl"), "-D", str(self.data), "-l",
                                           str(self.log_path), "-o",
                                           f"-p {self.port} -c listen_addresses={self.listen}",
                                           "-w", "-s", "start"])), cwd="/")

    def restart_on(self, port):
        self.stop()
        self.port = port
        self.start()

    def restart_with(self, cpus, listen):
        """Restarts on other CPUs (None: wherever the scheduler likes) and listen addresses."""
        self.stop()
        self.cpus, self.listen = cpus, listen
        self.start()
        if self.auth is not None:
            self.set_auth(self.auth)

    def ended_backends_cpu(self):
        """CPU seconds of the server's ended processes (its backends): the postmaster's
        children's user and system time, which grows as it reaps each one."""
        pid = int((self.data / "postmaster.pid").read_text().split()[0])
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")

    def psql(self, sql, db="quellbrookweb", env=None, check=True):
        return super().psql(sql, db=db, env=env, check=check)

    def set_auth(self, method):
        """Stores the password in the form `method` needs and asks for that login over TCP."""
        encryption = "md5" if method == "md5" else "scram-sha-256"
        self.psql(f"""
\\getenv password QB_BENCH_PASSWORD
set log_min_error_statement = panic;
set password_encryption = '{encryption}';
alter role quellbrook password :'password';
""", env={"QB_BENCH_PASSWORD": self.password})
        (self.data / "pg_hba.conf").write_text(
            f"local all postgres trust\nhost all all 127.0.0.1/32 {method}\nhost all all ::1/128 {method}\n")
        self.psql("select pg_reload_conf();")
        wait_auth(self.port, method)
        self.auth = method

    def trust(self):
        """Lets every login over TCP in without a password (PgBouncer's own, behind it)."""
        (self.data / "pg_hba.conf").write_text(
            "local all postgres trust\nhost all all 127.0.0.1/32 trust\nhost all all ::1/128 trust\n")
        self.psql("select pg_reload_conf();")
        wait_auth(self.port, "trust")
        self.auth = "trust"

    def stored_secret(self):
        return self.psql("select rolpassword from pg_authid where rolname = 'quellbrook';")


AUTH_CODES = {"trust": 0, "md5": 5, "scram-sha-256": 10}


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


class PgBouncer:
    """PgBouncer on 127.0.0.1:5432 in session mode, in front of the cluster on another port."""

    def __init__(self, root, cpus, pg):
        self.root = root
        self.cpus = cpus
        self.pg = pg
        self.proc = None
        # The role's stored secret in each form (SCRAM verifier, MD5 hash), never the password
        # itself. PgBouncer checks the client's login against it; the cluster behind it then
        # trusts PgBouncer's own logins, so that switching the measured login changes nothing
        # there (a login that fails while the two are switched would stop PgBouncer's logins to
        # the cluster for server_login_retry).
        self.secrets = {}
        for method in ("md5", "scram-sha-256"):
            pg.set_auth(method)
            self.secrets[method] = pg.stored_secret()
        pg.trust()

    def write_config(self, method):
        auth_file = self.root / "userlist.txt"
        auth_file.write_text(f'"quellbrook" "{self.secrets[method]}"\n')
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


class Program:
    def __init__(self, exe, cpus, password, log_path, extra_env=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env["QUELLBROOK_DB_PASSWORD"] = password
        env.update(extra_env or {})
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
