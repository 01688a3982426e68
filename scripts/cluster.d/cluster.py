"""Builds the simulated hosts, runs the loads and the faults, checks the pages in Chromium and
writes the findings. Run through scripts/cluster, which puts it into a private network namespace."""
import argparse
import contextlib
import fcntl
import glob
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from testbed import (ARTICLE_ID, DATA_SQL, ROOT, children, cpu_times, parse_wrk,  # noqa: E402
                     slug_of, stop)

import browser  # noqa: E402
import findings  # noqa: E402
import rolling  # noqa: E402
from hosts import Host, log, make_bridge  # noqa: E402
from services import DEPLOY, Database, Nginx, PgBouncer, Program  # noqa: E402

PAGES = {"home": "/", "article": f"/{ARTICLE_ID}/{slug_of(ARTICLE_ID)}"}
ROLES = ["web1", "web2", "web3", "databases", "balancer", "client"]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build-dir", required=True, type=Path)
    ap.add_argument("--quick", action="store_true", help="fewer layouts, shorter loads (about 5 minutes)")
    ap.add_argument("--cpus", default="9-14",
                    help="six CPUs for web1, web2, web3, the databases, the balancer and the client")
    ap.add_argument("--lock", type=Path, help="a file to flock around each measured part")
    ap.add_argument("--duration", type=float, help="seconds per load (default 6, quick 3)")
    ap.add_argument("--keep", action="store_true", help="keep the hosts' folders (logs, data) after the run")
    ap.add_argument("--no-docs", action="store_true", help="print the figures, leave docs/ as it is")
    ap.add_argument("--rolling", action="store_true",
                    help="instead of the loads and faults, upgrade the web hosts one by one under load with "
                         "deploy/rolling-upgrade (about 2 minutes)")
    return ap.parse_args()


def cpu_set(text):
    cpus = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus += list(range(int(a), int(b or a) + 1))
    return cpus


@contextlib.contextmanager
def locked(path):
    if path is None:
        yield
        return
    with open(path, "a") as f:
        log(f"waiting for {path}")
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


class Cluster:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        cpus = cpu_set(args.cpus)
        self.role_cpu = {role: cpus[i % len(cpus)] for i, role in enumerate(ROLES)}
        prefix = f"qb{os.getpid()}"
        self.client = Host(prefix, "client", 50, [self.role_cpu["client"]])
        self.lb = Host(prefix, "lb", 2, [self.role_cpu["balancer"]])
        self.webs = [Host(prefix, f"web{i}", 10 + i, [self.role_cpu[f"web{i}"]]) for i in (1, 2, 3)]
        self.dbs = [Host(prefix, f"db{i}", 21 + i, [self.role_cpu["databases"]]) for i in (0, 1, 2)]
        self.hosts = [self.client, self.lb] + self.webs + self.dbs
        self.databases = []
        self.bouncers = []
        self.programs = []
        self.relays = []
        self.balancer = None
        self.replicas_in_use = None

    # Building

    def build(self, deb):
        make_bridge()
        for h in self.hosts:
            h.create()
        passwords = {k: secrets.token_urlsafe(18) for k in ("postgres", "quellbrook", "replicator")}
        log("primary and replicas")
        primary = Database(self.dbs[0], self.work / "db0")
        data_sql = DATA_SQL.replace("grant select on articles to quellbrook;", "") + browser.hostile_sql()
        primary.create_primary(data_sql, passwords)
        self.databases = [primary]
        for i in (1, 2):
            replica = Database(self.dbs[i], self.work / f"db{i}", primary=primary, slot=f"replica{i}")
            replica.create_replica(passwords)
            self.databases.append(replica)
        self.wait_streaming(2)
        secret = primary.stored_secret()
        log("web hosts from " + deb.name)
        for i, h in enumerate(self.webs):
            bouncer = PgBouncer(h, self.work / h.name / "pgbouncer", secret)
            bouncer.configure(primary.host.addr)
            bouncer.start()
            program = Program(h, self.work / h.name / "root", deb)
            program.set_password(passwords["quellbrook"])
            program.start()
            relay = Nginx(h, self.work / h.name / "nginx", "web-host.conf")
            relay.start(80)
            self.bouncers.append(bouncer)
            self.programs.append(program)
            self.relays.append(relay)
        self.replicas_in_use = 0
        log("balancer")
        self.balancer = Nginx(self.lb, self.work / "lb", "balancer.conf",
                              extra_files=["security-headers.conf", "micro-cache.conf", "tls.conf",
                                           "page-cache.conf"])
        browser_free = self.balancer.etc / "unlimited-clients.conf"
        browser_free.write_text(f"{self.client.addr} 1;\n")
        subprocess.run([str(DEPLOY / "nginx" / "make-sample-cert"), str(self.balancer.etc / "tls"), "localhost"],
                       check=True, capture_output=True)
        self.set_hosts(3, reload=False)
        self.balancer.start(443)
        for page, path in PAGES.items():
            if not self.client.wait_http(self.url(path), want=200):
                raise SystemExit(f"cluster: the {page} page does not answer 200 through the balancer")

    def wait_streaming(self, count, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            n = self.databases[0].psql("select count(*) from pg_stat_replication where state = 'streaming';",
                                       db="postgres")
            if int(n or 0) >= count:
                return
            time.sleep(0.2)
        raise SystemExit(f"cluster: fewer than {count} replicas are streaming")

    def url(self, path):
        return f"https://{self.lb.addr}{path}"

    # Layouts

    def set_hosts(self, n, reload=True):
        lines = [f"server {h.addr}:80 max_fails=2 fail_timeout=5s;" for h in self.webs[:n]]
        self.balancer.put("upstream.conf", "\n".join(lines) + "\n")
        if reload:
            self.balancer.reload()

    def set_cache(self, on):
        text = (DEPLOY / "nginx" / ("micro-cache.conf" if on else "page-cache.conf")).read_text()
        self.balancer.put("page-cache.conf", text)
        self.balancer.reload()

    def set_replicas(self, m):
        """With m replicas, web host i reads from replica i mod m; with none, from the primary."""
        if m == self.replicas_in_use:
            return
        for i, bouncer in enumerate(self.bouncers):
            target = self.databases[1 + i % m] if m else self.databases[0]
            bouncer.configure(target.host.addr)
            bouncer.restart()
        self.replicas_in_use = m

    def reader_of(self, i):
        m = self.replicas_in_use
        return self.databases[1 + i % m].host.name if m else self.databases[0].host.name

    # Loads

    def wrk(self, path, conns, duration):
        cmd = ["wrk", "-t", "1", "-c", str(conns), "-d", f"{duration:g}s", "--timeout", "10s", "--latency",
               "-H", "Accept-Encoding: gzip", self.url(path)]
        cpus = sorted(set(self.role_cpu.values()))
        before = {c: cpu_times([c]) for c in cpus}
        t0 = time.monotonic()
        out = subprocess.run(self.client.cmd(cmd), capture_output=True, text=True).stdout
        elapsed = time.monotonic() - t0
        after = {c: cpu_times([c]) for c in cpus}
        result = parse_wrk(out)
        result["busy"] = {role: round(100 * (after[c][0] - before[c][0]) / elapsed)
                          for role, c in self.role_cpu.items()}
        # Time the host gave to something else while these CPUs wanted it.
        result["stolen_pct"] = round(100 * sum(after[c][1] - before[c][1] for c in cpus) / (elapsed * len(cpus)), 1)
        return result

    def measure(self, ns, ms, conns_list, duration):
        """Every layout in turn. The replicas change innermost, so that the rows that differ only
        in them are measured a minute apart: this machine's speed drifts more than that over the
        whole run."""
        rows = []
        for n in ns:
            self.set_hosts(n)
            for m in ms:
                self.set_replicas(m)
                for cache in (False, True):
                    self.set_cache(cache)
                    self.wrk(PAGES["home"], 64, 1)  # warm the connections and the cache
                    for page, path in PAGES.items():
                        for conns in conns_list:
                            r = self.wrk(path, conns, duration)
                            r.update(hosts=n, replicas=m, cache=cache, page=page, conns=conns)
                            rows.append(r)
                            log(findings.load_line(r))
        return rows

    # Faults

    def faults(self, seconds):
        self.set_cache(False)
        self.set_hosts(3)
        self.set_replicas(2)
        at = 5.0
        back = min(7.0, seconds - at - 4)
        primary, replica1 = self.databases[0], self.databases[1]
        plans = [
            ("program", f"the program on web1 killed (SIGKILL), started again 1 s later",
             lambda: self.programs[0].kill(), 1.0, lambda: self.programs[0].start(), 2),
            ("replica", f"replica db1 stopped (fast), started again {back:.0f} s later "
                        f"(read by {', '.join(h.name for i, h in enumerate(self.webs) if self.reader_of(i) == 'db1')})",
             lambda: replica1.stop(), back, lambda: replica1.start(), 2),
            ("pgbouncer", "PgBouncer on web1 restarted", lambda: self.bouncers[0].restart(), None, None, 2),
            ("primary", "the primary restarted (fast), the hosts reading the replicas",
             lambda: primary.restart(), None, None, 2),
            ("primary-only", "the primary restarted (fast), every host reading it (no replicas)",
             lambda: primary.restart(), None, None, 0),
        ]
        results = []
        for key, what, act, delay, undo, m in plans:
            self.set_replicas(m)
            time.sleep(1)
            log(f"fault: {what}")
            results.append(self.fault(key, what, seconds, at, act, delay, undo))
            if key == "replica":
                self.wait_streaming(2)
        self.set_replicas(2)
        return results

    def fault(self, key, what, seconds, at, act, delay, undo):
        access_log = self.balancer.root / "log" / "quellbrook-access.log"
        log_start = access_log.stat().st_size if access_log.exists() else 0
        probe = subprocess.Popen(self.client.cmd(["python3", str(Path(__file__).parent / "probe.py"), self.lb.addr,
                                                  str(seconds), "64"] + list(PAGES.values())),
                                 stdout=subprocess.PIPE, text=True)
        children.append(probe)
        launched = time.time()
        time.sleep(at)
        fault_epoch = time.time()
        act()
        undo_epoch = None
        if undo:
            time.sleep(delay)
            undo_epoch = time.time()
            undo()
        out, _ = probe.communicate(timeout=seconds + 30)
        children.remove(probe)
        data = json.loads(out)
        time.sleep(1.5)  # the access log is flushed every second
        with open(access_log) as f:
            f.seek(log_start)
            retried = sum(1 for line in f if re.search(r"upstream=\S+, ", line))
        data.update(key=key, what=what, fault_at=fault_epoch - data["start_epoch"],
                    undo_at=(undo_epoch - data["start_epoch"]) if undo_epoch else None,
                    retried=retried, launch_lag=data["start_epoch"] - launched)
        r = findings.fault_summary(data)
        log(findings.fault_line(r))
        return r

    # Checks of the kit's own files

    def unit_checks(self, deb):
        """The unit as the package installs it, checked in a root that holds the package and the
        system's own units (which it names), and scored for its sandboxing."""
        root = self.work / "unit-root"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        subprocess.run(["cp", "-an", "/lib/systemd/system/.", str(root / "lib/systemd/system/")], check=True)
        unit = "/lib/systemd/system/quellbrook-web.service"
        verify = subprocess.run(["systemd-analyze", "verify", f"--root={root}", unit], capture_output=True, text=True)
        security = subprocess.run(["systemd-analyze", "security", "--offline=true", f"--root={root}", unit],
                                  capture_output=True, text=True)
        m = re.search(r"Overall exposure level for \S+: ([\d.]+) (\w+)", security.stdout + security.stderr)
        said = (verify.stdout + verify.stderr).strip()
        return {"verify_ok": verify.returncode == 0 and not said, "verify_out": said,
                "exposure": float(m.group(1)) if m else None, "exposure_word": m.group(2) if m else "?"}

    def browser_checks(self, shots_dir):
        self.set_cache(False)
        return browser.check(self.client, shots_dir, f"https://{self.lb.addr}", f"http://{self.webs[0].addr}",
                             PAGES)

    # Teardown

    def teardown(self):
        for p in list(children):
            with contextlib.suppress(Exception):
                stop(p, signal.SIGINT if "pgbouncer" in " ".join(map(str, p.args)) else signal.SIGTERM)
        for db in reversed(self.databases):
            with contextlib.suppress(Exception):
                db.stop("immediate")
        for h in self.hosts:
            h.destroy()


def main():
    args = parse_args()
    quick = args.quick
    duration = args.duration or (3 if quick else 5)
    debs = sorted(glob.glob(str(args.build_dir / "quellbrook-web_*.deb")))
    if not debs:
        sys.exit(f"cluster: no package in {args.build_dir}; run scripts/cluster without --no-build")
    work = Path(tempfile.mkdtemp(prefix="qb-cluster-"))
    os.chmod(work, 0o755)
    results_dir = args.build_dir / ("rolling-results" if args.rolling else "cluster-results")
    shutil.rmtree(results_dir, ignore_errors=True)
    results_dir.mkdir(parents=True)

    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    cluster = Cluster(args, work)
    t_start = time.monotonic()
    try:
        cluster.build(Path(debs[-1]))
        if args.rolling:
            return rolling.run(cluster, args, Path(debs[-1]), results_dir, work, PAGES, locked)
        units = cluster.unit_checks(Path(debs[-1]))
        log(f"unit: verify {'passes' if units['verify_ok'] else 'fails'}, exposure {units['exposure']}")
        ns = [1, 3] if quick else [1, 2, 3]
        ms = [0, 2] if quick else [0, 1, 2]
        conns = [64] if quick else [64, 256]
        # The loads and the faults take the lock once (about 12 minutes; --quick 4), so that no
        # other measurement runs between the rows that are compared.
        with locked(args.lock):
            rows = cluster.measure(ns, ms, conns, duration)
            faults = cluster.faults(12 if quick else 20)
        shots = cluster.browser_checks(results_dir / "shots")
        facts = {"quick": quick, "duration": duration, "role_cpu": cluster.role_cpu, "units": units,
                 "rows": rows, "faults": faults, "browser": shots, "deb": Path(debs[-1]).name,
                 "minutes": round((time.monotonic() - t_start) / 60, 1)}
        (results_dir / "results.json").write_text(json.dumps(facts, indent=1))
        findings.write(facts, results_dir, None if args.no_docs else ROOT / "docs")
    except KeyboardInterrupt as e:
        log(f"stopped ({e or 'Ctrl-C'}); tearing down")
        return 130
    finally:
        cluster.teardown()
        if args.keep:
            log(f"the hosts' folders stay in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
