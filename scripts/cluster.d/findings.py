"""The cluster run's figures: lines on the terminal, tables and plots in docs/deployment.md."""
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "lib"))
from testbed import replace_marked  # noqa: E402

BEGIN = "<!-- cluster:begin (written by scripts/cluster) -->"
END = "<!-- cluster:end -->"
BUSY_LIMIT = 80  # a CPU at least this busy is counted as what bounds a row


def load_line(r):
    return (f"{r['page']:7} N={r['hosts']} M={r['replicas']} cache={'on ' if r['cache'] else 'off'} "
            f"c={r['conns']:3}: {r['rps']:8.0f}/s p50 {fmt_ms(r['p50_ms'])} p99 {fmt_ms(r['p99_ms'])} "
            f"errors {r['non_2xx_3xx'] + r['socket_errors']}  busy {busy_text(r['busy'], all_=True)}")


def fmt_ms(v):
    if v is None:
        return "-"
    return f"{v:.1f} ms" if v < 100 else f"{v:.0f} ms"


def busy_text(busy, all_=False):
    if all_:
        return " ".join(f"{k}={v}%" for k, v in busy.items())
    hot = [(v, k) for k, v in busy.items() if v >= BUSY_LIMIT]
    if not hot:
        hot = sorted(((v, k) for k, v in busy.items()), reverse=True)[:2]
    return ", ".join(f"{k} {v}%" for v, k in sorted(hot, reverse=True))


def fault_summary(data):
    width = data["bucket_s"]
    at = data["fault_at"]
    sent = 0
    failed = {}
    fail_times = []
    timeline = []
    for key, counts in data["buckets"].items():
        t = int(key) * width
        n = sum(counts.values())
        sent += n
        bad = {s: c for s, c in counts.items() if s != "200"}
        for s, c in bad.items():
            failed[s] = failed.get(s, 0) + c
        if bad:
            fail_times.append(t)
        timeline.append((round(t - at, 2), counts.get("200", 0),
                         sum(c for s, c in bad.items() if s[:1] in "345"),
                         sum(c for s, c in bad.items() if not s[:1].isdigit())))
    # A 100 ms in which nothing was answered is a point of the timeline too.
    seen = {int(k) for k in data["buckets"]}
    for k in range(min(seen), max(seen) + 1) if seen else ():
        if k not in seen:
            timeline.append((round(k * width - at, 2), 0, 0, 0))
    recovered = max(0.0, max(fail_times) + width - at) if fail_times else 0.0
    return {"key": data["key"], "what": data["what"], "sent": sent, "failed": failed,
            "first_fail": (min(fail_times) - at) if fail_times else None, "recovered_after": recovered,
            "retried": data["retried"], "undo_at": (data["undo_at"] - at) if data["undo_at"] else None,
            "timeline": sorted(timeline)}


def failed_text(failed):
    return ", ".join(f"{c} × {s}" for s, c in sorted(failed.items())) or "none"


def fault_line(r):
    return (f"{r['key']}: sent {r['sent']}, failed {failed_text(r['failed'])}, all 200 again "
            f"{r['recovered_after']:.1f} s after the fault; {r['retried']} passed on by the balancer")


# Tables

def pages_table(rows, page, conns_list, role_cpu):
    head = "| micro-cache | web hosts | replicas | " + " | ".join(
        f"{c} connections: pages/s (p50 / p99)" for c in conns_list) + f" | busy CPUs at {conns_list[-1]} |"
    lines = [head, "|" + "---|" * (4 + len(conns_list))]
    keyed = {(r["cache"], r["hosts"], r["replicas"], r["conns"]): r for r in rows if r["page"] == page}
    for cache in (False, True):
        for n in sorted({r["hosts"] for r in rows}):
            for m in sorted({r["replicas"] for r in rows}):
                cells = []
                for c in conns_list:
                    r = keyed.get((cache, n, m, c))
                    if not r:
                        cells.append("-")
                        continue
                    errors = r["non_2xx_3xx"] + r["socket_errors"]
                    cells.append(f"{r['rps']:,.0f} ({fmt_ms(r['p50_ms'])} / {fmt_ms(r['p99_ms'])})"
                                 + (f", {errors:,} failed" if errors else ""))
                last = keyed.get((cache, n, m, conns_list[-1]))
                lines.append(f"| {'on' if cache else 'off'} | {n} | {m} | " + " | ".join(cells) +
                             f" | {busy_text(last['busy']) if last else '-'} |")
    return "\n".join(lines)


def longest_silence(timeline, width=0.1):
    """The longest stretch after the fault in which no answer of any kind came, in seconds."""
    longest = run = 0
    last = max(t for t, *_ in timeline)
    for t, ok, bad, lost in timeline:
        if t < 0 or t >= last:
            continue
        run = run + 1 if ok + bad + lost == 0 else 0
        longest = max(longest, run)
    return longest * width


def faults_table(faults):
    lines = ["| fault (64 connections, home and article in turn) | answers | failed (count × status) "
             "| passed on to another host | all 200 again after | longest time without any answer |",
             "|---|---|---|---|---|---|"]
    for f in faults:
        lines.append(f"| {f['what']} | {f['sent']:,} | {failed_text(f['failed'])} | {f['retried']:,} | "
                     f"{f['recovered_after']:.1f} s | {longest_silence(f['timeline']):.1f} s |")
    return "\n".join(lines)


def browser_table(b):
    lines = ["| page | width | the same with and without the policy |", "|---|---|---|"]
    for s in b["shots"]:
        lines.append(f"| {s['page']} | {s['width']} px | {'yes, pixel for pixel' if s['same'] else 'no: see the screenshots'} |")
    lines += ["", "| the hostile article | `<script>` ran | `onerror=` ran | refusals in the console |", "|---|---|---|---|"]
    for label, text in (("plain", "from a web host directly, no policy"), ("csp", "through the balancer, with the policy")):
        h = b["hostile"][label]
        lines.append(f"| {text} | {'yes' if h['script_ran'] else 'no'} | {'yes' if h['handler_ran'] else 'no'} "
                     f"| {h['refusals']} |")
    return "\n".join(lines)


# Plots

def gnuplot(script, cwd):
    subprocess.run(["gnuplot"], input=script, text=True, check=True, cwd=cwd, capture_output=True)


def plot_pages(rows, out_dir, svg):
    conns = max(r["conns"] for r in rows)
    series = []
    for page in ("home", "article"):
        for cache in (False, True):
            for m in sorted({r["replicas"] for r in rows}):
                name = f"{page}-{'cache' if cache else 'nocache'}-m{m}.dat"
                pts = sorted((r["hosts"], r["rps"]) for r in rows
                             if r["page"] == page and r["cache"] == cache and r["replicas"] == m and r["conns"] == conns)
                (out_dir / name).write_text("".join(f"{n} {v:.0f}\n" for n, v in pts))
                series.append((page, cache, m, name))
    panels = []
    for page in ("home", "article"):
        parts = [f"'{name}' using 1:2 with linespoints dt {2 if cache else 1} pt {6 + m} lw 2 "
                 f"title '{'micro-cache, ' if cache else ''}{m} replica{'s' if m != 1 else ''}'"
                 for p, cache, m, name in series if p == page]
        panels.append(f"set title '{page} page, {conns} connections'\nplot " + ", ".join(parts))
    gnuplot(f"""set terminal svg size 960,420 dynamic font 'sans,12'
set output '{svg}'
set multiplot layout 1,2
set logscale y
set xlabel 'web hosts'
set ylabel 'pages per second'
set xtics 1
set xrange [0.8:3.2]
set grid ytics
set key bottom right font 'sans,10'
{chr(10).join(panels)}
unset multiplot
""", out_dir)


def plot_faults(faults, out_dir, svg):
    panels = []
    for f in faults:
        name = f"fault-{f['key']}.dat"
        (out_dir / name).write_text("".join(f"{t} {ok} {bad} {lost}\n" for t, ok, bad, lost in f["timeline"]))
        title = f["what"].replace("'", "")
        panels.append(f"set title '{title}' font 'sans,11'\n"
                      f"plot '{name}' using 1:2 with steps lw 1.5 lc rgb '#1d7a46' title '200', "
                      f"'' using 1:3 with steps lw 1.5 lc rgb '#b3261e' title 'error status', "
                      f"'' using 1:4 with steps lw 1.5 lc rgb '#f2a900' title 'no answer'")
    stacked_plot(panels, out_dir, svg, "seconds from the fault",
                 "set arrow 1 from 0, graph 0 to 0, graph 1 nohead dt 2 lc rgb '#5a6170'")


def stacked_plot(panels, out_dir, svg, xlabel, setup=""):
    """Plots of answers per 100 ms, one above the other, in one SVG."""
    gnuplot(f"""set terminal svg size 960,{230 * len(panels)} dynamic font 'sans,11'
set output '{svg}'
set multiplot layout {len(panels)},1
set xlabel '{xlabel}'
set ylabel 'answers per 100 ms'
set yrange [0:*]
set grid
set key outside right
{setup}
{chr(10).join(panels)}
unset multiplot
""", out_dir)


# The section of docs/deployment.md

def section(facts):
    rows, conns = facts["rows"], sorted({r["conns"] for r in facts["rows"]})
    u = facts["units"]
    cpus = ", ".join(f"{role} on CPU {c}" for role, c in facts["role_cpu"].items())
    lines = [BEGIN, "",
             f"Run of `scripts/cluster{' --quick' if facts['quick'] else ''}` ({facts['minutes']} minutes, "
             f"{facts['duration']:g} s per load, package `{facts['deb']}`). One machine, shared with other "
             f"work: each simulated host is pinned to CPUs of its own ({cpus}); all three database servers "
             "share one CPU. Loads go through the balancer over https with `Accept-Encoding: gzip`, "
             "from wrk on one thread. The host withheld "
             f"{min(r.get('stolen_pct', 0) for r in rows):g}-{max(r.get('stolen_pct', 0) for r in rows):g}% "
             "of these CPUs' time during the loads (steal).", "",
             f"Service unit: `systemd-analyze verify` {'passes' if u['verify_ok'] else 'fails: ' + u['verify_out']}; "
             f"`systemd-analyze security --offline=true` gives exposure **{u['exposure']} ({u['exposure_word']})**.", ""]
    for page in ("home", "article"):
        lines += [f"#### The {page} page", "", pages_table(rows, page, conns, facts["role_cpu"]), ""]
    lines += ["![Pages per second against web hosts and replicas](deployment-pages.svg)", "",
              "#### Faults under load", "", faults_table(facts["faults"]), "",
              "![Answers per 100 ms by status across each fault](deployment-faults.svg)", "",
              "#### The Content-Security-Policy in Chromium", "", browser_table(facts["browser"]), ""]
    shots = [s for s in facts["browser"]["shots"]]
    lines += ["Screenshots with the policy: " + ", ".join(
        f"[{s['page']} at {s['width']} px](deployment-shots/{s['files'][0]})" for s in shots) + "."]
    differ = [s for s in shots if not s["same"]]
    lines += [("Without it, where they differ: " + ", ".join(
        f"[{s['page']} at {s['width']} px](deployment-shots/{s['files'][1]})" for s in differ) + ".")
        if differ else "Without it, each screenshot is the same file, byte for byte.", "", END]
    return "\n".join(lines)


def write(facts, results_dir, docs_dir):
    plot_pages(facts["rows"], results_dir, "deployment-pages.svg")
    plot_faults(facts["faults"], results_dir, "deployment-faults.svg")
    text = section(facts)
    print(text)
    if docs_dir is None:
        return
    for svg in ("deployment-pages.svg", "deployment-faults.svg"):
        shutil.copy(results_dir / svg, docs_dir / svg)
    # The screenshots without the policy are kept only where they differ from those with it.
    shots = docs_dir / "deployment-shots"
    shutil.rmtree(shots, ignore_errors=True)
    shots.mkdir()
    for s in facts["browser"]["shots"]:
        for name in s["files"][:1] if s["same"] else s["files"]:
            shutil.copy(results_dir / "shots" / name, shots / name)
    doc = docs_dir / "deployment.md"
    doc.write_text(replace_marked(doc.read_text(), BEGIN, END, text))
    Path(results_dir / "section.md").write_text(text)


if __name__ == "__main__":
    # Writes docs/ again from a finished run's results.json, without running anything:
    #   python3 scripts/cluster.d/findings.py build-release/cluster-results
    import json

    from testbed import ROOT
    results = Path(sys.argv[1])
    write(json.loads((results / "results.json").read_text()), results, ROOT / "docs")
