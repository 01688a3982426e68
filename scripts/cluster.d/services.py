"""The services of the simulated hosts, each configured from the files in deploy/."""
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

from hosts import log
from testbed import (PG_BIN, PG_PORT, ROOT, Cluster, as_postgres, owned_by_postgres, postgres_dir,
                     raise_nofile, run, stop)

PGBIN = PG_BIN
DEPLOY = ROOT / "deploy"


def sample_cert(folder, name):
    """A self-signed pair made by the kit's own script (never a committed key)."""
    run([str(DEPLOY / "nginx" / "make-sample-cert"), str(folder), name])
    return folder / "cert.pem", folder / "key.pem"


class Database(Cluster):
    """A PostgreSQL server (testbed.Cluster) on its host's bridge address: the primary, or a hot
    standby of it."""

    def __init__(self, host, root, primary=None, slot=None):
        super().__init__(root, port=PG_PORT, wrap=lambda cmd: host.cmd(cmd, pin=False))
        self.host = host
        self.primary = primary
        self.slot = slot

    def local_conf(self):
        # The kit's settings first, then what a throwaway cluster on one machine changes.
        kind = "replica" if self.primary else "primary"
        kit_conf = self.root / f"{kind}.conf"
        shutil.copy(DEPLOY / "postgresql" / f"{kind}.conf", kit_conf)
        owned_by_postgres(kit_conf, 0o644)
        return f"""include '{kit_conf}'
listen_addresses = '{self.host.addr}'
port = {PG_PORT}
unix_socket_directories = '{self.sock}'
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
shared_buffers = 128MB
fsync = off
synchronous_commit = off
full_page_writes = off
timezone = 'UTC'
log_timezone = 'UTC'
log_min_messages = warning
"""

    def create_primary(self, data_sql, passwords):
        self.initdb("", auth_local="peer", superuser_password=passwords["postgres"])
        cert, key = sample_cert(self.root / "tls", self.host.name)
        for src, dst in ((cert, "server.crt"), (key, "server.key")):
            shutil.copy(src, self.data / dst)
            owned_by_postgres(self.data / dst)
        (self.data / "postgresql.conf").write_text(self.local_conf())
        shutil.copy(DEPLOY / "postgresql" / "pg_hba.conf", self.data / "pg_hba.conf")
        owned_by_postgres(self.data / "pg_hba.conf")
        self.start()
        self.psql("create database quellbrookweb encoding 'UTF8' template template0;", db="postgres")
        self.psql(data_sql)
        self.psql_file(DEPLOY / "postgresql" / "site.sql")
        # The passwords travel in psql's environment, never on a command line.
        self.psql("""
\\getenv quellbrook QB_CLUSTER_SITE_PASSWORD
\\getenv replicator QB_CLUSTER_REPLICATION_PASSWORD
set log_min_error_statement = panic;
alter role quellbrook password :'quellbrook';
alter role replicator password :'replicator';
""", db="postgres", env={"QB_CLUSTER_SITE_PASSWORD": passwords["quellbrook"],
                         "QB_CLUSTER_REPLICATION_PASSWORD": passwords["replicator"]})
        for name in ("replica1", "replica2"):
            self.psql(f"select pg_create_physical_replication_slot('{name}');", db="postgres")

    def create_replica(self, passwords):
        postgres_dir(self.root)
        postgres_dir(self.sock)
        passfile = self.root / "pgpass"
        passfile.write_text(f"{self.primary.host.addr}:{PG_PORT}:replication:replicator:"
                            f"{passwords['replicator']}\n{self.primary.host.addr}:{PG_PORT}:*:replicator:"
                            f"{passwords['replicator']}\n")
        owned_by_postgres(passfile)
        self.env = {"PGPASSFILE": str(passfile)}
        # The slot exists already on the primary: the kit's script makes it with -C, the run
        # made both at once so that a replica created again finds it.
        script = (DEPLOY / "postgresql" / "make-replica").read_text().replace(" -C -S ", " -S ")
        local_script = self.root / "make-replica"
        local_script.write_text(script)
        os.chmod(local_script, 0o755)
        run(self.host.cmd(["env", f"PGPASSFILE={passfile}"] +
                          as_postgres(["bash", str(local_script), self.primary.host.addr, self.slot,
                                       str(self.data)]), pin=False), cwd="/")
        conf = self.data / "postgresql.conf"
        conf.write_text(self.local_conf())
        owned_by_postgres(conf)
        self.start()

    def pg_ctl(self, *args, check=True):
        # The server runs on its host's CPUs; runuser keeps PGPASSFILE in the environment.
        env = ["env", f"PGPASSFILE={self.env['PGPASSFILE']}"] if self.env else []
        return run(self.host.cmd(env + as_postgres([str(PGBIN / "pg_ctl"), "-D", str(self.data)] +
                                                   list(args))), cwd="/", check=check)

    def start(self, options=None):
        self.pg_ctl("-l", str(self.root / "server.log"), "-w", "-s", "start")

    def stop(self, mode="fast"):
        self.pg_ctl("-m", mode, "-w", "-s", "stop", check=False)

    def restart(self):
        self.pg_ctl("-l", str(self.root / "server.log"), "-m", "fast", "-w", "-s", "restart")

    def psql(self, sql, db="quellbrookweb", env=None, check=True):
        return super().psql(sql, db=db, env=env, check=check)

    def psql_file(self, path):
        return self.psql(Path(path).read_text(), db="postgres")

    def stored_secret(self):
        return self.psql("select rolpassword from pg_authid where rolname = 'quellbrook';")


class PgBouncer:
    """PgBouncer on a web host's 127.0.0.1:5432, from deploy/pgbouncer."""

    def __init__(self, host, root, secret):
        self.host = host
        self.root = root
        self.proc = None
        postgres_dir(root)
        self.auth_file = root / "userlist.txt"
        self.auth_file.write_text(f'"quellbrook" "{secret}"\n')
        owned_by_postgres(self.auth_file)

    def configure(self, db_addr):
        text = (DEPLOY / "pgbouncer" / "pgbouncer.ini").read_text()
        text = re.sub(r"host=\S+", f"host={db_addr}", text, count=1)
        text = text.replace("/etc/pgbouncer/userlist.txt", str(self.auth_file))
        text = text.replace("/var/log/postgresql/pgbouncer.log", str(self.root / "pgbouncer.log"))
        text = text.replace("/run/postgresql/pgbouncer.pid", str(self.root / "pgbouncer.pid"))
        self.conf = self.root / "pgbouncer.ini"
        self.conf.write_text(text)
        owned_by_postgres(self.conf)

    def start(self):
        # -u: PgBouncer refuses to run as root and drops to that user itself.
        self.proc = self.host.start(["pgbouncer", "-u", "postgres", str(self.conf)],
                                    self.root / "pgbouncer.out", preexec_fn=raise_nofile)
        if not wait_tcp(self.host, "127.0.0.1", PG_PORT):
            raise SystemExit(f"cluster: PgBouncer on {self.host.name} did not start; see {self.root}")

    def stop(self):
        if self.proc:
            stop(self.proc, signal.SIGINT)
            self.proc = None

    def restart(self):
        self.stop()
        self.start()


def wait_tcp(host, addr, port, seconds=15):
    end = time.monotonic() + seconds
    probe = f"exec 3<>/dev/tcp/{addr}/{port}"
    while time.monotonic() < end:
        if subprocess.run(host.cmd(["bash", "-c", probe], pin=False), capture_output=True).returncode == 0:
            return True
        time.sleep(0.05)
    return False


def unit_environment(env_file):
    """The program's environment from the unit's EnvironmentFile, read the way the service
    manager reads it."""
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
    for line in Path(env_file).read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            key, _, value = line.partition("=")
            env[key.strip()] = value.strip()
    return env


class Program:
    """The program as the Debian package installs it, unpacked into the host's own root."""

    def __init__(self, host, root, deb):
        self.host = host
        self.root = root
        self.proc = None
        run(["dpkg-deb", "-x", str(deb), str(root)])
        env_file = root / "etc" / "quellbrook-web" / "web.env"
        self.env_file = env_file
        self.unit = root / "lib" / "systemd" / "system" / "quellbrook-web.service"
        self.exe = root / "usr" / "lib" / "quellbrook-web" / "web"
        self.cwd = root / "usr" / "share" / "quellbrook-web"

    def set_password(self, password):
        text = self.env_file.read_text().replace("#QUELLBROOK_DB_PASSWORD=",
                                                 f"QUELLBROOK_DB_PASSWORD={password}")
        self.env_file.write_text(text)
        os.chmod(self.env_file, 0o600)

    def environment(self):
        return unit_environment(self.env_file)

    def start(self):
        self.proc = self.host.start([str(self.exe)], self.root / "web.log", cwd=self.cwd,
                                    env=self.environment(), preexec_fn=raise_nofile)
        if not wait_tcp(self.host, "127.0.0.1", 8080):
            raise SystemExit(f"cluster: the program on {self.host.name} did not start")

    def kill(self):
        if self.proc:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
            self.proc = None


class Nginx:
    """nginx from deploy/nginx, its paths moved into the host's folder."""

    def __init__(self, host, root, site_conf, extra_files=(), workers=1):
        self.host = host
        self.root = root
        self.etc = root / "etc"
        self.proc = None
        for d in ("etc", "log", "cache", "tmp"):
            (root / d).mkdir(parents=True, exist_ok=True)
        shutil.chown(root / "cache", "nobody")
        shutil.chown(root / "tmp", "nobody")
        for name in extra_files:
            self.put(name, (DEPLOY / "nginx" / name).read_text())
        site = self.put(site_conf, (DEPLOY / "nginx" / site_conf).read_text())
        main = root / "nginx.conf"
        main.write_text(f"""worker_processes {workers};
daemon off;
pid {root}/nginx.pid;
error_log {root}/log/error.log warn;
worker_rlimit_nofile 65536;
events {{ worker_connections 8192; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  client_body_temp_path {root}/tmp/body;
  proxy_temp_path {root}/tmp/proxy;
  fastcgi_temp_path {root}/tmp/fastcgi;
  uwsgi_temp_path {root}/tmp/uwsgi;
  scgi_temp_path {root}/tmp/scgi;
  include {site};
}}
""")
        self.main = main

    def localize(self, text):
        return (text.replace("/etc/nginx/quellbrook/", f"{self.etc}/")
                .replace("/var/cache/nginx/quellbrook", str(self.root / "cache"))
                .replace("/var/log/nginx/", f"{self.root}/log/"))

    def put(self, name, text):
        path = self.etc / name
        path.write_text(self.localize(text))
        return path

    def start(self, port):
        self.proc = self.host.start(["nginx", "-e", str(self.root / "log" / "error.log"), "-p", str(self.root),
                                     "-c", str(self.main)], self.root / "nginx.out")
        if not wait_tcp(self.host, self.host.addr, port):
            raise SystemExit(f"cluster: nginx on {self.host.name} did not start; see {self.root}/log")

    def reload(self):
        """Reloads the configuration and waits until the old workers are gone."""
        old = self.workers()
        self.proc.send_signal(signal.SIGHUP)
        end = time.monotonic() + 15
        while time.monotonic() < end:
            now = self.workers()
            if now and not (set(old) & set(now)):
                return
            time.sleep(0.05)
        log(f"nginx on {self.host.name}: old workers still running after a reload")

    def workers(self):
        p = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
        return p.stdout.split()

    def close(self):
        if self.proc:
            stop(self.proc, signal.SIGQUIT)
            self.proc = None
