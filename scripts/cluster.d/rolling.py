"""A rolling upgrade of the simulated web hosts under load, by deploy/rolling-upgrade run on the
balancer host: the hosts' programs are run by a stand-in service manager (unit.py) from a root
that dpkg manages, the readers (readers.py) check every answer, and three runs follow each other:

  restart   each host's program restarted while the host stays in rotation: what the readers
            see when nothing drains a host first
  upgrade   the build's own package again under newer versions, host after host, ROUNDS times
  broken    a newer package still whose templates do not parse: the program starts, but every
            page answers 500, so the upgrade must stop at the first host and leave it out
"""
import json
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from testbed import ROOT, children, replace_marked  # noqa: E402
from findings import stacked_plot  # noqa: E402
from hosts import log  # noqa: E402
from services import DEPLOY, wait_tcp  # noqa: E402

HERE = Path(__file__).resolve().parent
SCRIPT = DEPLOY / "rolling-upgrade"
CONNS = 64
ROUNDS = 3  # upgrades in a row under one load: more answers while hosts come and go
SETTLE_S = 3  # of load before and after each run
# Restarts in rotation come further apart than the balancer's fail_timeout (5 s): closer, the
# hosts restarted before are still left out when the next one goes, and nothing answers.
RESTART_GAP_S = 6
BROKEN_TEMPLATE = '{{define "notice"}}{{.Title}{{end}}\n'
BEGIN = "<!-- rolling:begin (written by scripts/cluster --rolling) -->"
END = "<!-- rolling:end -->"
HOST_LINE = re.compile(r"rolling-upgrade: (\S+): upgraded to (\S+); out of rotation ([\d.]+) s: leave ([\d.]+), "
                       r"idle ([\d.]+), install ([\d.]+), start ([\d.]+), return ([\d.]+)")


def version_of(deb):
    return subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], check=True, capture_output=True,
                          text=True).stdout.strip()


def make_packages(build_dir, base_deb, out):
    """The build's package under each of the next ROUNDS versions, made by cpack from the same
    build, and one more whose templates fail to load."""
    base = version_of(base_deb)
    out.mkdir(parents=True, exist_ok=True)
    debs = []
    for k in range(1, ROUNDS + 1):
        version = f"{base}+{k}"
        subprocess.run(["cpack", "-G", "DEB", "-B", str(out / "cpack"), "--config",
                        str(build_dir / "CPackConfig.cmake"), "-D", f"CPACK_PACKAGE_VERSION={version}"],
                       check=True, capture_output=True)
        debs.append(next((out / "cpack").glob(f"quellbrook-web_{version}_*.deb")))
    new_deb, new_version, broken_version = debs[-1], f"{base}+{ROUNDS}", f"{base}+{ROUNDS + 1}"
    tree = out / "broken"
    subprocess.run(["dpkg-deb", "-R", str(new_deb), str(tree)], check=True)
    (tree / "usr/share/quellbrook-web/web/tpl/notice.html").write_text(BROKEN_TEMPLATE)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {broken_version}", control.read_text()))
    broken_deb = out / new_deb.name.replace(new_version, broken_version)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(broken_deb)], check=True,
                   capture_output=True)
    return debs, broken_deb


def failed_count(totals):
    return sum(n for what, n in totals.items() if what not in ("200", "cut"))


def run_line(name, r):
    t = r["readers"]["totals"]
    return f"{name}: sent {sum(t.values())}, failed {failed_count(t)}, cut {t.get('cut', 0)}"


def detail_line(name, r):
    errors = ", ".join(f"{h} {n}" for h, n in r["relay_errors"].items())
    return (f"{name}: {r['during']} answers while it ran, {r['readers']['retried']} sent again on a new "
            f"connection, {r['passed_on']} passed on by the balancer, relay errors {errors}")


class Rolling:
    def __init__(self, cluster, work, base_deb, pages):
        self.c = cluster
        self.pages = list(pages.values())
        self.work = work
        self.base_deb = base_deb
        self.prefix = cluster.lb.ns[: -len(cluster.lb.name)]
        self.conf = work / "rolling-upgrade.conf"

    def root(self, h):
        return self.work / h.name / "root"

    def sock(self, h):
        return self.work / h.name / "unit.sock"

    def dpkg_root(self, h):
        return ["dpkg", f"--root={self.root(h)}", "--force-depends", "--force-confold", "--force-confdef"]

    # Setting up

    def prepare(self):
        """Registers the installed package with a dpkg database of each host's root, hands its
        program to the host's service manager, names the hosts in upstream.conf and writes the
        upgrade's settings for the simulation."""
        for h, program in zip(self.c.webs, self.c.programs):
            program.kill()
            admin = self.root(h) / "var/lib/dpkg"
            for d in ("info", "updates", "triggers"):
                (admin / d).mkdir(parents=True, exist_ok=True)
            (admin / "status").touch()
            subprocess.run(self.dpkg_root(h) + ["-i", str(self.base_deb)], check=True, capture_output=True)
            h.start([sys.executable, str(HERE / "unit.py"), "serve", str(self.sock(h)), str(self.root(h)),
                     str(self.root(h) / "web.log")], self.work / h.name / "unit.log")
            if not wait_tcp(h, "127.0.0.1", 8080):
                raise SystemExit(f"cluster: the program on {h.name} did not start under its service manager")
        lines = [f"server {h.addr}:80 max_fails=2 fail_timeout=5s;  # {h.name}" for h in self.c.webs]
        self.c.balancer.put("upstream.conf", "\n".join(lines) + "\n")
        self.c.balancer.reload()
        lb = self.c.balancer
        work_host = f"{self.work}/{{host}}"
        dpkg_root = " ".join(self.dpkg_root(self.c.webs[0])).replace(str(self.root(self.c.webs[0])),
                                                                         f"{work_host}/root")
        self.conf.write_text(f"""# deploy/rolling-upgrade on the simulated hosts
UPSTREAM={lb.etc}/upstream.conf
NGINX_PID={lb.root}/nginx.pid
NGINX_TEST=nginx -t -q -e {lb.root}/log/error.log -p {lb.root} -c {lb.main}
REMOTE=ip netns exec {self.prefix}{{host}} sh -c
STAGE={self.work}/stage
INSTALL={dpkg_root} -i {{deb}}
RESTART={sys.executable} {HERE / 'unit.py'} ctl {work_host}/unit.sock restart
VERSION=dpkg-query --admindir={work_host}/root/var/lib/dpkg -W -f='${{Version}}' quellbrook-web
LOGS=tail -n 5 {work_host}/root/web.log
LOCK={self.work}/rolling-upgrade.lock
""")

    # Under load

    def logs(self):
        """The balancer's access log and the relays' error logs, which the runs read from where
        they are now."""
        return [self.c.balancer.root / "log" / "quellbrook-access.log"] + [
            relay.root / "log" / "error.log" for relay in self.c.relays]

    def under_load(self, action):
        """Runs `action` while CONNS readers load both pages through the balancer; counts what
        the balancer passed on to another host and what the relays failed to get from their
        program meanwhile."""
        offsets = [f.stat().st_size if f.exists() else 0 for f in self.logs()]
        readers = subprocess.Popen(self.c.client.cmd([sys.executable, str(HERE / "readers.py"), self.c.lb.addr,
                                                      str(CONNS), "600"] + self.pages),
                                   stdout=subprocess.PIPE, text=True)
        children.append(readers)
        time.sleep(SETTLE_S)
        t0 = time.time()
        result = action()
        t1 = time.time()
        result["seconds"] = round(t1 - t0, 2)
        time.sleep(SETTLE_S)
        readers.send_signal(signal.SIGINT)
        out, _ = readers.communicate(timeout=60)
        children.remove(readers)
        result["readers"] = r = json.loads(out)
        # The answers that came while the action ran.
        result["action_at"] = [round(t - r["start_epoch"], 2) for t in (t0, t1)]
        first, last = (int((t - r["start_epoch"]) / r["bucket_s"]) for t in (t0, t1))
        result["during"] = sum(sum(b.values()) for k, b in r["buckets"].items() if first <= int(k) <= last)
        time.sleep(1.5)  # the access log is flushed every second
        texts = []
        for f, offset in zip(self.logs(), offsets):
            with open(f, errors="replace") as fh:
                fh.seek(offset)
                texts.append(fh.read())
        result["passed_on"] = len(re.findall(r"upstream=\S+, ", texts[0]))
        result["relay_errors"] = {h.name: text.count("[error]") for h, text in zip(self.c.webs, texts[1:])}
        return result

    def script(self, deb):
        p = subprocess.run(self.c.lb.cmd(["bash", str(SCRIPT), "-c", str(self.conf), str(deb)], pin=False),
                           capture_output=True, text=True, timeout=900)
        said = (p.stdout + p.stderr).strip()
        for line in said.splitlines():
            log(line)
        hosts = [dict(zip(("host", "version", "out", "leave", "idle", "install", "start", "return"),
                          [m[1], m[2]] + [float(x) for x in m.groups()[2:]]))
                 for m in map(HOST_LINE.search, said.splitlines()) if m]
        return {"rc": p.returncode, "said": said, "hosts": hosts}

    def upgrades(self, debs):
        """The script with each package in turn, as long as it succeeds."""
        rounds = []
        for deb in debs:
            t0 = time.monotonic()
            rounds.append(self.script(deb))
            rounds[-1]["seconds"] = round(time.monotonic() - t0, 2)
            if rounds[-1]["rc"] != 0:
                break
        return {"rc": rounds[-1]["rc"], "said": "\n".join(r["said"] for r in rounds),
                "hosts": [h for r in rounds for h in r["hosts"]], "rounds": [r["seconds"] for r in rounds]}

    def restart_in_rotation(self):
        for h in self.c.webs:
            subprocess.run(h.cmd([sys.executable, str(HERE / "unit.py"), "ctl", str(self.sock(h)), "restart"],
                                 pin=False), check=True, capture_output=True)
            time.sleep(RESTART_GAP_S)
        return {"rc": 0}

    # What the hosts run

    def state(self, h):
        """The installed version, whether the running program is the installed file, and
        whether the balancer sends to the host."""
        version = subprocess.run(["dpkg-query", f"--admindir={self.root(h)}/var/lib/dpkg", "-W", "-f=${Version}",
                                  "quellbrook-web"], capture_output=True, text=True).stdout.strip()
        status = subprocess.run(h.cmd([sys.executable, str(HERE / "unit.py"), "ctl", str(self.sock(h)), "status"],
                                      pin=False), capture_output=True, text=True).stdout.split()
        exe = None
        if status[:1] == ["active"]:
            exe = Path(f"/proc/{status[1]}/exe").readlink().as_posix()
        upstream = (self.c.balancer.etc / "upstream.conf").read_text()
        line = next(ln for ln in upstream.splitlines() if f" {h.addr}:" in ln)
        return {"host": h.name, "version": version, "current_exe": exe == f"{self.root(h)}/usr/lib/quellbrook-web/web",
                "in_rotation": not re.search(r"\sdown\s*;", line),
                "answers": all(self.c.lb.http_status(f"http://{h.addr}{p}") == 200 for p in self.pages)}

    def states(self):
        return [self.state(h) for h in self.c.webs]


def check(results, new_version, broken_version):
    """What the runs must show; the problems found, as lines."""
    problems = []
    up, broken = results["upgrade"], results["broken"]
    for name in ("upgrade", "broken"):
        t = results[name]["readers"]["totals"]
        if failed_count(t) or t.get("cut"):
            problems.append(f"{name}: readers saw {failed_count(t)} failed and {t.get('cut', 0)} cut answers")
    if up["passed_on"] or any(up["relay_errors"].values()):
        problems.append(f"upgrade: a host failed requests meanwhile ({up['passed_on']} passed on by the balancer, "
                        f"relay errors {up['relay_errors']})")
    if up["rc"] != 0:
        problems.append(f"upgrade: the script ended with {up['rc']}")
    for s in up["after"]:
        if not (s["version"] == new_version and s["current_exe"] and s["in_rotation"] and s["answers"]):
            problems.append(f"upgrade: {s['host']} after it: {s}")
    if broken["rc"] != 1 or f"web1: / answered 500" not in broken["said"]:
        problems.append(f"broken: the script ended with {broken['rc']} without naming web1's 500")
    first, *rest = broken["after"]
    if first["in_rotation"] or first["version"] != broken_version:
        problems.append(f"broken: web1 after it: {first}")
    for s in rest:
        if not (s["version"] == new_version and s["in_rotation"] and s["answers"]):
            problems.append(f"broken: {s['host']} after it: {s}")
    return problems


def run(cluster, args, base_deb, results_dir, work, pages, locked):
    """The three runs; 0 when they show what they must."""
    roll = Rolling(cluster, work, base_deb, pages)
    new_debs, broken_deb = make_packages(args.build_dir, base_deb, work / "packages")
    versions = [version_of(d) for d in new_debs]
    new_version, broken_version = versions[-1], version_of(broken_deb)
    log(f"packages {', '.join(d.name for d in new_debs)} and {broken_deb.name} (templates that do not load)")
    roll.prepare()
    results = {"base": version_of(base_deb), "versions": versions, "new": new_version,
               "broken_version": broken_version, "conns": CONNS}
    with locked(args.lock):
        log("restarting each program in rotation, under load")
        results["restart"] = roll.under_load(roll.restart_in_rotation)
        log(detail_line("restart in rotation", results["restart"]))
        log(f"rolling upgrades to {', '.join(versions)}, under load")
        results["upgrade"] = roll.under_load(lambda: roll.upgrades(new_debs))
        results["upgrade"]["after"] = roll.states()
        log(detail_line("rolling upgrade", results["upgrade"]))
        log(f"rolling upgrade to {broken_version}, under load")
        results["broken"] = roll.under_load(lambda: roll.script(broken_deb))
        results["broken"]["after"] = roll.states()
        log(detail_line("rolling upgrade to a package that fails its check", results["broken"]))
    (results_dir / "rolling.json").write_text(json.dumps(results, indent=1))
    problems = check(results, new_version, broken_version)
    for p in problems:
        log(p)
    plot(results, results_dir, PLOT)
    if not args.no_docs:
        shutil.copy(results_dir / PLOT, ROOT / "docs" / PLOT)
        doc = ROOT / "docs" / "deployment.md"
        doc.write_text(replace_marked(doc.read_text(), BEGIN, END, section(results)))
    print(run_line("restart in rotation (for comparison)", results["restart"]))
    print(run_line("rolling upgrade to a package that fails its check", results["broken"]))
    print(run_line("rolling upgrade", results["upgrade"]))
    return 1 if problems else 0


RUNS = (("restart", "restarts in rotation"), ("upgrade", "rolling upgrades"),
        ("broken", "the upgrade that stops at web1"))
PLOT = "deployment-rolling.svg"


def plot(r, out_dir, svg):
    """Answers per 100 ms through each run, whole and not, the script's time between the lines."""
    panels = []
    for key, title in RUNS:
        x = r[key]
        name = f"rolling-{key}.dat"
        buckets = x["readers"]["buckets"]
        rows = []
        for k in range(max(map(int, buckets)) + 1):
            b = buckets.get(str(k), {})
            rows.append(f"{k * x['readers']['bucket_s']:.1f} {b.get('200', 0)} {sum(b.values()) - b.get('200', 0)}\n")
        (out_dir / name).write_text("".join(rows))
        a, b = x["action_at"]
        panels.append(f"set title '{title}' font 'sans,11'\n"
                      f"set arrow 1 from {a}, graph 0 to {a}, graph 1 nohead dt 2 lc rgb '#5a6170'\n"
                      f"set arrow 2 from {b}, graph 0 to {b}, graph 1 nohead dt 2 lc rgb '#5a6170'\n"
                      f"plot '{name}' using 1:2 with steps lw 1.5 lc rgb '#1d7a46' title 'whole 200', "
                      f"'' using 1:3 with steps lw 1.5 lc rgb '#b3261e' title 'failed or cut'")
    stacked_plot(panels, out_dir, svg, "seconds of load")


def section(r):
    up = r["upgrade"]
    lines = [BEGIN, ""]
    lines += ["| run (64 readers, home and article in turn) | answers | failed | cut | sent again on a new connection "
              "| passed on by the balancer | relays' errors | time of the run (answers meanwhile) |",
              "|---|---|---|---|---|---|---|---|"]
    for key, what in (("restart", f"each program restarted in rotation, {RESTART_GAP_S} s apart (no upgrade)"),
                      ("upgrade", f"`rolling-upgrade` {len(r['versions'])} times in a row on web1-web3, "
                                  f"{' → '.join([r['base']] + r['versions'])}"),
                      ("broken", f"`rolling-upgrade` {r['new']} → {r['broken_version']}, "
                                 "whose templates do not load")):
        x = r[key]
        t = x["readers"]["totals"]
        lines.append(f"| {what} | {sum(t.values()):,} | {failed_count(t):,} | {t.get('cut', 0):,} | "
                     f"{x['readers']['retried']:,} | {x['passed_on']:,} | {sum(x['relay_errors'].values()):,} | "
                     f"{x['seconds']:.1f} s ({x['during']:,}) |")
    rounds = ", ".join(f"{t:.1f} s" for t in up["rounds"])
    lines += ["", f"Each host's time out of rotation in the upgrades (the script's runs took {rounds}), in seconds:",
              "", "| to | host | out of rotation | reload until the old workers exited | relay idle after that "
              "| install | restart until both pages answer 200 | reload back into rotation |",
              "|---|---|---|---|---|---|---|---|"]
    for h in up["hosts"]:
        lines.append(f"| {h['version']} | {h['host']} | {h['out']:.2f} | {h['leave']:.2f} | {h['idle']:.2f} | "
                     f"{h['install']:.2f} | {h['start']:.2f} | {h['return']:.2f} |")
    stopped = [ln for ln in r["broken"]["said"].splitlines() if "stays out of rotation" in ln]
    after = ", ".join(f"{s['host']} {s['version']} {'in' if s['in_rotation'] else 'out of'} rotation"
                      for s in r["broken"]["after"])
    lines += ["", f"The run with the broken package ended with status {r['broken']['rc']}: "
              f"`{stopped[0] if stopped else r['broken']['said'][-200:]}`. Afterwards: {after}.", "",
              f"![Answers per 100 ms in each run; the script ran between the dashed lines]({PLOT})", "", END]
    return "\n".join(lines)
