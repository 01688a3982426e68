"""docs/performance.md's figures, written from the results of the sections."""
import math
import os
import platform
import statistics
import subprocess

from common import AUTHS, PGBIN, RENDER_BENCHMARKS, RENDER_TARGET_MBPS, ROOT, replace_marked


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
    commit = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%h %s"], capture_output=True,
                            text=True).stdout.strip()
    changed = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                             capture_output=True, text=True).stdout.strip()
    if commit and changed:
        commit += f" (and {len(changed.splitlines())} files changed in the work tree)"
    return {
        "commit": commit or "unknown",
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


def ratio_text(v):
    """A ratio cut (not rounded) to two decimals, so the shown figure never passes a target that
    the measured one missed."""
    return "-" if v is None else f"{math.floor(v * 100) / 100:.2f}"


def verdict(value, target):
    if value is None:
        return "-"
    return "met" if value >= target else "**missed**"


def when(sec):
    load = f", load average {sec['load_before']} at its start" if sec.get("load_before") else ""
    if sec.get("steal_share") is not None:
        load += f", the host withholding {sec['steal_share'] * 100:.0f} % of the CPU time it asked for (steal)"
    built = f" at commit {sec['commit']}" if sec.get("commit") else ""
    return f"Finished {sec['finished']}{built}{load}{' (quick mode)' if sec.get('quick') else ''}"


def first_raw(row):
    raw = row.get("raw")
    return raw[0] if isinstance(raw, list) and raw else raw


def pages_report(sec, title, held_to_target=True, scram_floor=0.9):
    """`held_to_target`: the rows are judged against the target (through PgBouncer they are only compared);
    `scram_floor`: the share of pgbench's md5 rate that the program under scram-sha-256 is held to."""
    lines = [f"### {title}", ""]
    if not sec.get("rows"):
        return lines + ["Not run yet.", ""]
    cpus = sec.get("cpus") or {}
    slicing = (f"{len(sec['rows'][0]['slice_rps'])} slices of {sec['slice_s']} s" if sec.get("slice_s")
               else f"{sec['duration']} s")
    if any(cpus.get(k) for k in ("pg", "app", "load")):
        placing = (f"CPUs: PostgreSQL {cpus.get('pg')}, "
                   f"the program and pgbench {cpus.get('app')}, wrk {cpus.get('load')}.")
    else:
        placing = f"Nothing pinned: every process free on CPUs {sec.get('all_cpus')}."
    if sec.get("pg_host"):
        placing += f" The program and pgbench reach PostgreSQL as \"{sec['pg_host']}\"."
    mode = f" pgbench `-M {sec['pgbench_mode']}`." if sec.get("pgbench_mode") else ""
    lines += [f"{when(sec)}; {sec['runs']} run(s) of {slicing} per tool, login and figure. "
              f"{placing} Article page: `{sec.get('article_path')}`.{mode}", ""]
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

    cpu_label = "backends' CPU" if sec.get("server_cpu") == "backends" else "server CPU"
    lines += ["| page | conns | login | pgbench -C req/s | ours req/s | ours / pgbench | "
              "ours / pgbench md5 | target | ours p50 ms | ours p99 ms | ours mean ms | pgbench mean ms | "
              f"{cpu_label} ms per request, ours / pgbench | ours non-2xx, errors |",
              "|---|---:|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|"]
    for page in ("home", "article"):
        if not any(r["page"] == page for r in rows):
            continue  # a section that measured the other page only
        for conns in sorted({r["conns"] for r in rows}):
            for auth in AUTHS:
                pgb, ours = pick("pgbench", page, conns, auth), pick("ours", page, conns, auth)
                md5 = pick("pgbench", page, conns, "md5")
                same = ratio_median(ours, pgb)
                to_md5 = ratio_median(ours, md5)
                judged = same if auth == "md5" else to_md5
                cpu_ours = median(r.get("server_cpu_ms") for r in ours)
                cpu_pgb = median(r.get("server_cpu_ms") for r in pgb)
                server_cpu = "-" if cpu_ours is None or cpu_pgb is None else f"{cpu_ours:.2f} / {cpu_pgb:.2f}"
                floor = 0.95 if auth == "md5" else scram_floor
                target = f"{floor}x pgbench md5"
                errs = sum(r.get("non_2xx_3xx", 0) + r.get("socket_errors", 0) + bool(r.get("error"))
                           for r in ours) if ours else None
                lines.append(
                    f"| {page} | {conns} | {auth} | {fmt(median(r['rps'] for r in pgb))} | "
                    f"{fmt(median(r['rps'] for r in ours))} | {ratio_text(same)} | {ratio_text(to_md5)} | "
                    f"{(target + ': ' + verdict(judged, floor)) if held_to_target else 'compared only'} | {fmt(median(r.get('p50_ms') for r in ours), 2)} | "
                    f"{fmt(median(r.get('p99_ms') for r in ours), 2)} | {fmt(median(r['mean_ms'] for r in ours), 2)} | "
                    f"{fmt(median(r['mean_ms'] for r in pgb), 2)} | {server_cpu} | {fmt(errs)} |")
    failed = [r for r in rows if r["tool"] == "pgbench" and (r.get("exit") or r.get("failed"))]
    if failed:
        lines += ["", f"pgbench reported failures in {len(failed)} run(s), e.g. {first_raw(failed[0])}."]
    lines.append("")
    return lines


def report_lines(res):
    """The figures' part of docs/performance.md, section by section."""
    return (machine_report(res.get("machine", {}))
            + pages_sections(res)
            + store_report(res.get("store", {}), res.get("store_unpinned"))
            + nodb_report(res.get("nodb", {}))
            + memory_report(res.get("memory", {}))
            + heap_report(res.get("heap", {}))
            + (rowcost_report(res["rowcost"]) if res.get("rowcost") else [])
            + micro_report(res.get("micro", {})))


def machine_report(m):
    """The machine, and how the page figures are taken."""
    lines = ["## Machine", "",
             f"- {m.get('cores')} cores, {m.get('cpu_model')}, {m.get('memory_gib')} GiB, kernel {m.get('kernel')}",
             f"- {m.get('postgres')}; {m.get('pgbench')}; {m.get('pgbouncer')}",
             f"- {m.get('wrk')}; {m.get('nginx')}; {m.get('compiler')}",
             f"- last run at commit {m.get('commit', 'unknown')}; each section says the commit it measured",
             "", "## Pages against pgbench -C", "",
             "A run of one page and concurrency is a few short slices of each tool under each login, all four "
             "interleaved (the login flips slice by slice, and so does who goes first), so that a drift of the "
             "machine's speed during the run reaches both tools and both logins alike; a run's rate and latencies "
             "are the means of its slices. Each figure is the median of the runs; each ratio is taken within a run "
             "and the median of those ratios is shown. A slice of pgbench is a run of `-T` seconds, and pgbench "
             "finishes and counts the transactions still running when its time is up. wrk drops the requests in "
             "flight when it stops, so a slice of wrk counts the requests it sends inside a window of the "
             "same length, from 0.5 s into a longer run to at least 0.5 s before its end "
             "(scripts/bench.d/window.lua; each connection sends its next request as soon as an answer is in, so "
             "they come at the answers' rate, and wrk need not copy each body into its script). pgbench's own latency leaves connecting out, so its mean is clients / tps, which counts it; "
             "wrk's p50 and p99 count everything from the first byte sent to the last byte received, over its whole run. "
             "The server's CPU per request is the busy time of PostgreSQL's CPUs during a slice (for wrk, its window) over the "
             "requests the slice completed: what one page or one pgbench transaction costs the server. With nothing pinned "
             "it is the backends' CPU alone (the user and system time of the postmaster's ended children), as PostgreSQL's "
             "CPUs are everyone's.", ""]
    return lines


def pages_sections(res):
    """The pages against pgbench -C: directly, with nothing pinned (when run), through PgBouncer."""
    lines = pages_report(res.get("pages", {}), "PostgreSQL directly on 5432")
    if res.get("unpinned"):
        lines += pages_report(res["unpinned"], "PostgreSQL directly on \"localhost\", nothing pinned",
                              scram_floor=0.95)
    if res.get("bigday"):
        lines += pages_report(res["bigday"], "A busy day: the home page of 20,000 articles, nothing pinned")
    lines += pages_report(res.get("pgbouncer", {}), "PgBouncer on 5432 in front of the cluster", held_to_target=False)
    return lines


def store_report(sec, unpinned=None):
    lines = ["## The store alone against pgbench -C", "",
             "bench/store_bench: open a handle, run the page's query on a new connection, close it, from 1, 8 "
             "and 32 threads; \"ours\" here is the store without the HTTP layer.", ""]
    lines += pages_report(sec, "PostgreSQL directly on 5432, no HTTP")
    if unpinned:
        lines += pages_report(unpinned, "PostgreSQL directly on \"localhost\", nothing pinned, no HTTP",
                              scram_floor=0.95)
    return lines


def nodb_report(sec):
    lines = ["## Paths without the database against nginx", ""]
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
                    f"{fmt(median(r['rps'] for r in us))} | {ratio_text(ratio)} | >= 1.0: {verdict(ratio, 1.0)} | "
                    f"{fmt(median(r['p99_ms'] for r in ng), 2)} | {fmt(median(r['p99_ms'] for r in us), 2)} | "
                    f"{sum(r['socket_errors'] for r in ng)}, {sum(r['socket_errors'] for r in us)} |")
        if any(r["server"].startswith("bare-") for r in rows):
            lines += ["", "What the serving models themselves reach on the same CPUs: bench/bare_server sends the "
                      "same 404 bytes without parsing, routing or timing anything, once with a thread per "
                      "connection (ended threads wait for the next connection), as the program served before "
                      f"its event loops, and once with {len(cpus.get('server') or []) or 'as many as CPUs'} "
                      "threads sharing one epoll set, as nginx's workers and the program's loops do.", "",
                      "| answer | connections | bare, a thread per connection | bare, threads sharing epoll | "
                      "nginx | ours | ours / bare epoll | nginx / bare epoll |",
                      "|---|---|---:|---:|---:|---:|---:|---:|"]
            for what in ("404",):
                for mode in ("keepalive", "close"):
                    def rate(server):
                        return median(r["rps"] for r in rows
                                      if r["what"] == what and r["mode"] == mode and r["server"] == server)

                    def ratio(num, den):
                        got = {r["rep"]: r["rps"] for r in rows
                               if r["what"] == what and r["mode"] == mode and r["server"] == den}
                        return median(r["rps"] / got[r["rep"]] for r in rows
                                      if r["what"] == what and r["mode"] == mode and r["server"] == num
                                      and got.get(r["rep"]))

                    label = "keep-alive" if mode == "keepalive" else "one per request"
                    lines.append(f"| {what} | {label} | {fmt(rate('bare-threads'))} | {fmt(rate('bare-epoll'))} | "
                                 f"{fmt(rate('nginx'))} | {fmt(rate('ours'))} | "
                                 f"{ratio_text(ratio('ours', 'bare-epoll'))} | "
                                 f"{ratio_text(ratio('nginx', 'bare-epoll'))} |")
        lines += ["", "What each server answered:", "", "| server and path | status | Content-Type | nosniff | "
                  "Location | body |", "|---|---|---|---|---|---|"]
        for k, p in sec.get("probes", {}).items():
            body = p["body"].replace("\n", "\\n").replace("|", "\\|")
            body = body if len(body) <= 40 else f"{len(p['body'])} bytes of HTML"
            lines.append(f"| `{k}` | {p['status']} | {p['content-type'] or '-'} | {p['nosniff'] or '-'} | "
                         f"{p['location'] or '-'} | `{body}` |")
        lines.append("")
    return lines


def memory_report(sec):
    lines = ["## Memory", ""]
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
            # 48 MiB in all, and no thread per connection.
            met = st["VmRSS"] <= 48 * 1024 and st["Threads"] <= idle["Threads"] + 2
            target = "<= 48 MiB, threads not growing: " + ("met" if met else "**missed**") \
                if count == "10000" else ""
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
    return lines


def micro_report(sec):
    lines = ["## Micro-benchmarks", ""]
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


def rowcost_report(sec):
    lines = ["## The program's own CPU per page", ""]
    if not sec.get("rows"):
        return lines + ["Not run yet.", ""]
    lines += [f"{when(sec)}. The page `{sec.get('path', '/')}` on a day of {sec['day_rows']:,} articles, one connection (wrk, "
              f"{sec['duration']} s a round, {sec['runs']} rounds, the order of the programs flipping round by "
              "round), login md5; the program's user and system time (/proc/PID/stat) over the pages it served. "
              "It leaves out PostgreSQL's time, which sets the page rate on a loaded machine.", "",
              "| program | rounds | pages/s | CPU ms per page (median) | each round | resident set after a round, "
              "its peak (median) |", "|---|---:|---:|---:|---|---|"]
    for exe in dict.fromkeys(r["exe"] for r in sec["rows"]):
        mine = [r for r in sec["rows"] if r["exe"] == exe]
        per = [r["cpu_ms_per_page"] for r in mine if r["cpu_ms_per_page"]]
        lines.append(f"| `{exe}` | {len(mine)} | {fmt(median(r['rps'] for r in mine), 1)} | {fmt(median(per), 2)} | "
                     f"{', '.join(f'{p:.2f}' for p in per)} | "
                     f"{fmt(median(r.get('rss_kib', 0) / 1024 for r in mine), 1)}, "
                     f"{fmt(median(r.get('hwm_kib', 0) / 1024 for r in mine), 1)} MiB |")
    lines.append("")
    return lines


def heap_report(sec):
    lines = ["## Memory after a burst of large pages", ""]
    if not sec.get("rows"):
        return lines + ["Not run yet.", ""]
    lines += [f"{when(sec)}. A day of {sec['day_rows']:,} articles; {sec['readers']} readers of the home page "
              f"for {sec['load_s']} s (wrk), the resident set sampled every 0.25 s. The program on CPUs "
              f"{sec['cpus'].get('app')}, wrk on {sec['cpus'].get('load')}. Target: back within 32 MiB of the "
              "resident set before the burst, 5 s after its end.", "",
              "| program | home page | pages/s | before | peak | end of load | 1 s after | 3 s after | "
              "5 s after | 8 s after | target |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    mib = lambda kib: f"{kib / 1024:,.0f} MiB"  # noqa: E731
    for r in sec["rows"]:
        curve, end = r["curve"], r["load_ended_s"]

        def at(seconds):
            later = [c for c in curve if c["t"] >= end + seconds]
            return later[0]["rss_kib"] if later else curve[-1]["rss_kib"]

        before = median(c["rss_kib"] for c in curve if c["phase"] == "before")
        load = [c["rss_kib"] for c in curve if c["phase"] == "load"]
        ok = at(5) - before <= 32 * 1024
        lines.append(f"| {r['label']} | {r['page_bytes'] / 1e6:.1f} MB | {r['rps']:.1f} | {mib(before)} | "
                     f"{mib(max(load or [0]))} | {mib(load[-1] if load else 0)} | {mib(at(1))} | {mib(at(3))} | "
                     f"{mib(at(5))} | {mib(at(8))} | {'met' if ok else '**missed**'} at 5 s |")
    lines.append("")
    for r in sec["rows"]:
        points = ", ".join(f"{c['t']:.1f}: {c['rss_kib'] / 1024:.0f}" for c in r["curve"][::2])
        lines += [f"Resident set of {r['label']} (seconds: MiB; the load from "
                  f"{min(c['t'] for c in r['curve'] if c['phase'] == 'load'):.1f} to {r['load_ended_s']:.1f} s): "
                  f"{points}", ""]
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
    path.write_text(replace_marked(text, BEGIN, END, body))
