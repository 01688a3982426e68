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
  store_unpinned  the store section with nothing pinned and PostgreSQL on "localhost"
  pgbouncer  the pages section again with PgBouncer on 5432 in front of the cluster
  unpinned   the pages section with nothing pinned and PostgreSQL on "localhost"
  heap       the resident set before, during and after a burst of large home pages
  bigday     the home page of a day of HEAP_DAY_ROWS articles against pgbench -C, nothing pinned
  rowcost    the program's own CPU time per home page of that day, each --heap-server program
  profile    perf profile of the program under one load (--profile-url), not in "all"

Results go to BUILD/bench-results/results.json (a section run replaces only its own
entry) with every tool's raw output beside it. With --write-report, docs/performance.md
is rewritten between its "bench:begin" and "bench:end" markers from that file after
each section; --report-only rewrites it from the file without running anything.
"""
import argparse
import contextlib
import datetime
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import (ALL_SECTIONS, APP_PORT, ARTICLE_ID, ARTICLE_SELECT, AUTHS, BARE_PORTS, CONCURRENCY, HERE,
                    HOME_SELECT, NEEDS_DATABASE, NGINX_PORT, NOT_FOUND_PATH, HEAP_DAY_ROWS, HEAP_DAY_SQL, HEAP_LOAD_S, HEAP_READERS, OLDER_ROWS, PAGES,
                    PG_BEHIND_BOUNCER_PORT,
                    PG_PORT, ROOT, SLICES, TODAY_ROWS, UNCLEAN_PATH, children, cpu_list, cpu_times, log, pinned, raise_nofile, run,
                    slug_of, start, stop, wait_port)
from loads import Loads, http_get, merge_slices, parse_wrk
from report import machine_facts, write_report
from servers import Nginx, PgBouncer, Postgres, Program


def cpu_layout():
    cpus = sorted(os.sched_getaffinity(0))
    n = len(cpus)
    layout = {"all": cpus}
    if n >= 8:
        layout["pages"] = {"pg": cpus[:n - 6], "app": cpus[n - 6:n - 2], "load": cpus[n - 2:]}
    elif n >= 6:
        # The six CPUs a shared machine leaves quiet for measuring: half for the server.
        layout["pages"] = {"pg": cpus[:n // 2], "app": cpus[n // 2:n - 1], "load": cpus[n - 1:]}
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
        # The page the figures go into, only when asked for (--write-report).
        self.report = Path(args.report).resolve() if args.write_report else None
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
        self.machine = machine_facts()  # before anything runs: the commit that was built
        self.exe = Path(args.server) if args.server else self.build / "cmd" / "web" / "web"
        Loads.pgbench_mode = args.pgbench_mode
        self.concurrency = [int(c) for c in args.concurrency.split(",")] if args.concurrency else CONCURRENCY

    def section_dir(self, name):
        d = self.results_dir / name
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
        return d

    def save(self, name, value):
        value["finished"] = datetime.datetime.now().isoformat(timespec="seconds")
        value["load_before"] = self.load_before
        busy, stolen = (now - then for now, then in zip(cpu_times(), self.times_before))
        value["steal_share"] = stolen / (busy + stolen) if busy + stolen else None
        value["quick"] = self.quick
        value["commit"] = self.machine["commit"].split(" ")[0]
        self.results[name] = value
        self.results["machine"] = self.machine
        self.results_file.write_text(json.dumps(self.results, indent=1))
        if self.report is not None:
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
        """What went wrong when a page is not answered with 200, else None."""
        for page, path in PAGES.items():
            status, _, body = http_get(path)
            if status != 200:
                return f"{page} page {path} answered {status}: {body[:200].decode(errors='replace')}"
        return None

    # -- pages: ours against pgbench -C
    def pgbench_scripts(self, d):
        # The simple protocol puts a variable's text into the statement as it stands: texts go in quotes.
        quoted = (lambda v: f"'{v}'") if Loads.pgbench_mode == "simple" else (lambda v: v)
        home = d / "home.sql"
        home.write_text(HOME_SELECT.format(a=quoted(":today"), b=quoted(":tomorrow")) + "\n")
        article = d / "article.sql"
        article.write_text(f"\\set id {ARTICLE_ID}\n" + ARTICLE_SELECT.format(a=":id", b=quoted(":slug")) + "\n")
        today = datetime.date.today()  # the program's own day: both run in the same zone
        day = {"today": today.isoformat(), "tomorrow": (today + datetime.timedelta(days=1)).isoformat()}
        return {"home": (home, day), "article": (article, {"slug": slug_of(ARTICLE_ID)})}

    def slice_seconds(self):
        return max(1, round(self.duration / min(SLICES, self.duration)))

    def rounds(self, name, loads, configure, ours, cpus=None, pg_host="127.0.0.1"):
        """pgbench -C and `ours(tag, page, conns, seconds)` (a result row, or None when not
        measured) for every page, concurrency and login, `self.runs` runs.

        A run of one page and concurrency is up to `SLICES` short slices of each tool under each login,
        all four interleaved: the machine's speed drifts by a fifth over tens of seconds here, and
        interleaving makes the drift reach both tools and both logins alike. Slice by slice the
        login order flips (one reconfiguration per slice) and so does who goes first."""
        scripts = self.pgbench_scripts(loads.out_dir)
        cpus = cpus or self.layout["pages"]
        app_cpus = cpus["app"]
        server_cpu = self.server_cpu(cpus)
        count, seconds = min(SLICES, self.duration), self.slice_seconds()
        rows = []
        for rep in range(self.runs):
            for page in self.args.pages.split(",") if self.args.pages else PAGES:
                script, defines = scripts[page]
                for conns in self.concurrency:
                    log(f"{name}: run {rep + 1}/{self.runs} {page} c={conns}")
                    slices = {}
                    for s in range(count):
                        for i, auth in enumerate(AUTHS if s % 2 == 0 else AUTHS[::-1]):
                            if s == 0 or i == 1:
                                configure(auth)
                            tag = f"{page}-c{conns}-{auth}-r{rep}-s{s}"
                            for tool in (("pgbench", "ours") if (rep + s) % 2 == 0 else ("ours", "pgbench")):
                                busy = server_cpu() if server_cpu else None
                                if tool == "pgbench":
                                    r = loads.pgbench("pgbench-" + tag, script, conns, defines, app_cpus,
                                                      duration=seconds, host=pg_host)
                                else:
                                    r = ours(tag, page, conns, seconds)
                                if r is None:
                                    continue
                                if busy is not None and r.get("requests") and "server_cpu_ms" not in r:
                                    r["server_cpu_ms"] = (server_cpu() - busy) * 1000.0 / r["requests"]
                                slices.setdefault((tool, auth), []).append(r)
                    for (tool, auth), got in slices.items():
                        rows.append(dict(merge_slices(got), tool=tool, page=page, conns=conns,
                                         auth=auth, rep=rep))
        return rows

    def server_cpu(self, cpus):
        """What reads the server's CPU seconds so far: the busy time of its CPUs when it has CPUs
        of its own, else the CPU of the backends that have ended (on CPUs shared with everything
        else, only the backends' own time can be told apart); None where neither applies."""
        if cpus["pg"]:
            return lambda: cpu_times(cpus["pg"])[0]
        if self.pg is not None:
            return self.pg.ended_backends_cpu
        return None

    def pages(self, name="pages", configure=None, cpus=None, pg_host="127.0.0.1"):
        configure = configure or self.postgres().set_auth
        cpus = cpus or self.layout["pages"]
        loads = Loads(self.section_dir(name), self.duration, cpus["load"], self.password)
        program = self.program(cpus["app"], name)
        if program is None:
            problem = f"no program at {self.exe}"
        else:
            configure(AUTHS[0])
            problem = self.check_pages()
            if problem is None:
                loads.wrk("warmup", f"http://127.0.0.1:{APP_PORT}/", 8, duration=1)

        def ours(tag, page, conns, seconds):
            if problem is not None:
                return None
            return loads.wrk_window("wrk-" + tag, f"http://127.0.0.1:{APP_PORT}{PAGES[page]}", conns,
                                    seconds, server_cpu=self.server_cpu(cpus))

        rows = self.rounds(name, loads, configure, ours, cpus, pg_host)
        if program is not None:
            program.close()
        self.save(name, {"rows": rows, "problem": problem, "runs": self.runs, "duration": self.duration,
                         "slice_s": self.slice_seconds(), "cpus": cpus, "article_path": PAGES["article"],
                         "server_cpu": "busy" if cpus["pg"] else "backends",
                         "all_cpus": self.layout["all"], "pg_host": pg_host,
                         "pgbench_mode": Loads.pgbench_mode})

    def unpinned(self):
        """The pages section as a new installation runs: nothing pinned, PostgreSQL listening on
        "localhost" (both loopback addresses, as Debian's default configuration has it) and
        pgbench reaching it by that name, as the program does."""
        with self.nothing_pinned() as cpus:
            self.pages("unpinned", cpus=cpus, pg_host="localhost")

    @contextlib.contextmanager
    def nothing_pinned(self):
        """The cluster restarted on every CPU and listening on "localhost" while the block runs
        (it yields the CPU layout that pins nothing), then back on its own CPUs and 127.0.0.1."""
        pg = self.postgres()
        pg.restart_with(cpus=None, listen="localhost")
        try:
            yield {"pg": None, "app": None, "load": None}
        finally:
            pg.restart_with(cpus=self.layout["pages"]["pg"], listen="127.0.0.1")

    def bigday(self):
        """The home page of a busy day (`HEAP_DAY_ROWS` articles, a page of several megabytes)
        against pgbench -C running the same statement over the same rows, with nothing pinned,
        as the unpinned section runs."""
        pg = self.postgres()
        first = OLDER_ROWS + TODAY_ROWS + 1
        pg.psql(HEAP_DAY_SQL.format(first=first, last=first + HEAP_DAY_ROWS - TODAY_ROWS - 1))
        pages, self.args.pages = self.args.pages, "home"
        try:
            with self.nothing_pinned() as cpus:
                self.pages("bigday", cpus=cpus, pg_host="localhost")
        finally:
            self.args.pages = pages
            pg.psql(f"delete from articles where id >= {first}; vacuum analyze articles;")

    def rowcost(self):
        """The program's own CPU time (user and system, /proc/PID/stat) per home page of the busy
        day at one connection: what the rows cost on their way to the page, apart from the
        server's time, which on a loaded machine moves the page rate far more. Each program of
        --heap-server (default: the one built) in turn, `self.runs` rounds, the order flipping
        round by round."""
        pg = self.postgres()
        d = self.section_dir("rowcost")
        first = OLDER_ROWS + TODAY_ROWS + 1
        busy = not self.args.rowcost_usual_day
        if busy:
            pg.psql(HEAP_DAY_SQL.format(first=first, last=first + HEAP_DAY_ROWS - TODAY_ROWS - 1))
        pg.set_auth("md5")
        path = PAGES[self.args.rowcost_page]
        loads = Loads(d, self.duration, None)
        servers = [Path(x) for x in self.args.heap_server.split(",")] if self.args.heap_server else [self.exe]
        hz = os.sysconf("SC_CLK_TCK")

        def cpu_s(pid):
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / hz  # utime, stime

        rows = []
        try:
            for rnd in range(self.runs):
                for exe in servers if rnd % 2 == 0 else servers[::-1]:
                    log(f"rowcost: round {rnd + 1}/{self.runs} {exe}")
                    program = Program(exe, None, self.password, d / f"program-{rnd}-{exe.name}.log")
                    status, _, body = http_get(path)
                    before = cpu_s(program.pid)
                    r = loads.wrk(f"wrk-{rnd}-{exe.name}", f"http://127.0.0.1:{APP_PORT}{path}", 1)
                    spent = cpu_s(program.pid) - before
                    st = program.status()
                    program.close()
                    rows.append({"exe": str(exe), "round": rnd, "status": status, "page_bytes": len(body),
                                 "requests": r["requests"], "rps": r["rps"], "cpu_s": spent,
                                 "rss_kib": st["VmRSS"], "hwm_kib": st["VmHWM"],
                                 "cpu_ms_per_page": spent * 1000.0 / r["requests"] if r["requests"] else None})
        finally:
            if busy:
                pg.psql(f"delete from articles where id >= {first}; vacuum analyze articles;")
        self.save("rowcost", {"rows": rows, "runs": self.runs, "duration": self.duration,
                              "day_rows": HEAP_DAY_ROWS if busy else TODAY_ROWS, "path": path})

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
        # What the serving model itself allows: a thread per connection, as the program served,
        # and threads sharing one epoll set, as nginx's workers do.
        servers = [("nginx", NGINX_PORT), ("ours", APP_PORT)]
        bare = []
        bare_exe = self.build / "bench" / "bare_server"
        if bare_exe.exists():
            threads = str(len(cpus["server"]) if cpus["server"] else os.cpu_count())
            for name, args in (("bare-threads", ["threads"]), ("bare-epoll", ["epoll"])):
                port = BARE_PORTS[name]
                cmd = [str(bare_exe)] + args + [str(port)] + ([threads] if args == ["epoll"] else [])
                proc = start(pinned(cpus["server"], cmd), d / f"{name}.log")
                if wait_port(port, proc):
                    bare.append(proc)
                    servers.append((name, port))
                else:
                    stop(proc)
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
                    # The bare servers answer every path with the 404, so they run in its rows only.
                    here = [sp for sp in servers if what == "404" or not sp[0].startswith("bare-")]
                    for server, port in (here if rep % 2 == 0 else here[::-1]):
                        log(f"nodb: run {rep + 1}/{self.runs} {what} {mode} {server}")
                        r = loads.wrk(f"{server}-{what}-{mode}-r{rep}", f"http://127.0.0.1:{port}{path}", 64,
                                      close=(mode == "close"))
                        rows.append(dict(r, server=server, what=what, mode=mode, rep=rep))
        nginx.close()
        program.close()
        for proc in bare:
            stop(proc)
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

    # -- heap: the resident set along a burst of large home pages, and after it
    def heap(self):
        """A day of `HEAP_DAY_ROWS` articles (a home page of several megabytes), `HEAP_READERS`
        readers of the home page for `HEAP_LOAD_S` seconds; the resident set is sampled before,
        during and after. Each program of --heap-server (default: the one built) runs in turn,
        with each setting of --heap-env (GLIBC_TUNABLES values, "-" for none)."""
        pg = self.postgres()
        d = self.section_dir("heap")
        cpus = {"pg": None, "app": None, "load": None} if self.args.heap_unpinned else self.layout["pages"]
        loads = Loads(d, self.duration, cpus["load"])
        first = OLDER_ROWS + TODAY_ROWS + 1
        pg.psql(HEAP_DAY_SQL.format(first=first, last=first + HEAP_DAY_ROWS - TODAY_ROWS - 1))
        configured = self.postgres().auth or "md5"
        pg.set_auth(configured)
        servers = [Path(x) for x in self.args.heap_server.split(",")] if self.args.heap_server else [self.exe]
        envs = self.args.heap_env.split(",") if self.args.heap_env else ["-"]
        out = {"rows": [], "day_rows": HEAP_DAY_ROWS, "readers": HEAP_READERS, "load_s": HEAP_LOAD_S,
               "cpus": cpus}
        try:
            for exe in servers:
                for tunables in envs:
                    label = exe.name if len(servers) > 1 else "the program"
                    if tunables != "-":
                        label += f", GLIBC_TUNABLES={tunables}"
                    log(f"heap: {label}")
                    extra = {} if tunables == "-" else {"GLIBC_TUNABLES": tunables}
                    program = Program(exe, cpus["app"], self.password, d / f"program-{len(out['rows'])}.log",
                                      extra_env=extra)
                    status, _, body = http_get("/")  # templates and first connection warm
                    page_bytes = len(body)
                    curve, started = [], time.monotonic()

                    def sample(phase):
                        st = program.status()
                        curve.append({"t": round(time.monotonic() - started, 2), "phase": phase,
                                      "rss_kib": st["VmRSS"], "threads": st["Threads"]})

                    while time.monotonic() - started < 2:
                        sample("before")
                        time.sleep(0.25)
                    wrk = subprocess.Popen(
                        pinned(cpus["load"], ["wrk", "-t", "2", "-c", str(HEAP_READERS), "-d", f"{HEAP_LOAD_S}s",
                                              "--timeout", "20s", "--latency", f"http://127.0.0.1:{APP_PORT}/"]),
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                    while wrk.poll() is None:
                        sample("load")
                        time.sleep(0.25)
                    ended = time.monotonic() - started
                    while time.monotonic() - started < ended + 8:
                        sample("after")
                        time.sleep(0.25)
                    text = wrk.stdout.read()
                    result = parse_wrk(text)
                    result["raw"] = loads.save(f"heap-{len(out['rows'])}", wrk.args, text)
                    program.close()
                    out["rows"].append({"label": label, "status": status, "page_bytes": page_bytes,
                                        "curve": curve, "load_ended_s": round(ended, 2), **result})
        finally:
            pg.psql(f"delete from articles where id >= {first}; vacuum analyze articles;")
        self.save("heap", out)

    # -- store: the database side of a page without HTTP, against pgbench -C
    def store(self, name="store", cpus=None, pg_host="127.0.0.1"):
        pg = self.postgres()
        cpus = cpus or self.layout["pages"]
        exe = self.build / "bench" / "store_bench"
        if not exe.exists():
            self.save(name, {"rows": [], "problem": f"no benchmark at {exe}"})
            return
        loads = Loads(self.section_dir(name), self.duration, cpus["load"], self.password)
        env = dict(loads.pg_env, QUELLBROOK_DB_PASSWORD=self.password)
        benchmarks = {"home": "BM_HomeQuery", "article": "BM_ArticleQuery"}

        def ours(tag, page, conns, seconds):
            out = loads.out_dir / f"store-{tag}.json"
            cmd = [str(exe), f"--benchmark_filter=^{benchmarks[page]}/real_time/threads:{conns}$",
                   f"--benchmark_min_time={seconds}", f"--benchmark_out={out}",
                   "--benchmark_out_format=json"]
            p = run(pinned(cpus["app"], cmd), check=False, cwd=ROOT, env=env)
            raw = loads.save("store-" + tag, cmd, p.stdout + p.stderr)
            got = json.loads(out.read_text())["benchmarks"] if out.exists() else []
            rate = got[0].get("items_per_second", 0.0) if got else 0.0
            return {"rps": rate, "raw": raw, "error": got[0].get("error_message") if got else p.stderr[-300:],
                    "mean_ms": conns / rate * 1000.0 if rate else None}

        rows = self.rounds(name, loads, pg.set_auth, ours, cpus, pg_host)
        self.save(name, {"rows": rows, "runs": self.runs, "duration": self.duration,
                         "slice_s": self.slice_seconds(), "cpus": cpus, "article_path": PAGES["article"],
                         "all_cpus": self.layout["all"], "pg_host": pg_host})

    def store_unpinned(self):
        """The store section as the unpinned section runs the pages: nothing pinned, PostgreSQL on
        "localhost" and pgbench reaching it by that name. Beside the unpinned pages, it tells the
        program's HTTP side apart from its database side."""
        with self.nothing_pinned() as cpus:
            self.store("store_unpinned", cpus=cpus, pg_host="localhost")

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
        if self.args.profile_big_day:
            first = OLDER_ROWS + TODAY_ROWS + 1
            self.postgres().psql(HEAP_DAY_SQL.format(first=first, last=first + HEAP_DAY_ROWS - TODAY_ROWS - 1))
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="one run each, short durations")
    ap.add_argument("--only", default="all", help="comma-separated sections (default: all)")
    ap.add_argument("--runs", type=int, help="runs per figure (default 3, quick 1)")
    ap.add_argument("--duration", type=int, help="seconds per load run (default 4, quick 2)")
    ap.add_argument("--build-dir", default=str(ROOT / "build-release"))
    ap.add_argument("--server", help="the program to measure (default BUILD/cmd/web/web)")
    ap.add_argument("--profile-url", default="/", help="path loaded in the profile section")
    ap.add_argument("--profile-conns", type=int, default=8)
    ap.add_argument("--profile-auth", default="scram-sha-256", choices=AUTHS)
    ap.add_argument("--profile-close", action="store_true", help="a new connection per request")
    ap.add_argument("--profile-big-day", action="store_true",
                    help="profile with the busy day of the bigday section in the table")
    ap.add_argument("--pgbench-mode", default="simple", choices=["simple", "prepared"],
                    help="pgbench's query protocol (-M); simple is one round trip per statement")
    ap.add_argument("--pages", help="comma-separated pages (home, article) of the pages sections; default both")
    ap.add_argument("--concurrency", help="comma-separated concurrencies of the pages sections; default 1,8,32")
    ap.add_argument("--heap-server", help="comma-separated programs for the heap section")
    ap.add_argument("--rowcost-page", default="home", choices=sorted(PAGES), help="the page of the rowcost section")
    ap.add_argument("--rowcost-usual-day", action="store_true",
                    help="the rowcost section on the usual day of the cluster, without the busy day's rows")
    ap.add_argument("--heap-unpinned", action="store_true",
                    help="the heap section with nothing pinned: every thread free on every CPU")
    ap.add_argument("--heap-env", help="comma-separated GLIBC_TUNABLES values for the heap section, - for none")
    ap.add_argument("--write-report", action="store_true",
                    help="write the figures into the report (--report) after each section")
    ap.add_argument("--report", default=str(ROOT / "docs" / "performance.md"),
                    help="the page the figures are written into (default docs/performance.md)")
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
            bench.times_before = cpu_times()
            getattr(bench, s)()
            log(f"section {s} took {time.monotonic() - t:.0f} s")
    finally:
        bench.close()
    where = bench.report or f"{bench.results_file} (--write-report writes {args.report})"
    log(f"done in {time.monotonic() - started:.0f} s; figures in {where}")


if __name__ == "__main__":
    main()
