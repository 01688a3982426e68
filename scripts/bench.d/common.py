"""What the benchmark scripts share: the fixed facts of the set-up, and running processes."""
import os
import resource
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PGBIN = Path("/usr/lib/postgresql/15/bin")
APP_PORT = 8080
NGINX_PORT = 8081
BARE_PORTS = {"bare-threads": 8082, "bare-epoll": 8083}  # bench/bare_server, one per model
PG_PORT = 5432
PG_BEHIND_BOUNCER_PORT = 5433
ALL_SECTIONS = ["micro", "nodb", "memory", "heap", "store", "pages", "unpinned", "bigday", "rowcost", "pgbouncer"]
AUTHS = ["scram-sha-256", "md5"]
SLICES = 4  # a run of a page figure is this many interleaved slices per tool and login
CONCURRENCY = [1, 8, 32]  # connections of wrk, clients of pgbench, threads of store_bench
ARTICLE_ID = 20030
TODAY_ROWS = 30
OLDER_ROWS = 20000
# The heap section's busy day: a home page of about 7.8 MB.
HEAP_DAY_ROWS = 20000
HEAP_READERS = 16
HEAP_LOAD_S = 5
HEAP_DAY_SQL = """
insert into articles
select i, 'Vijest ' || i || ': "Grad" & okolica <danas> - događaji u regiji',
       repeat('Ovo je rečenica sadržaja članka s <b>oznakama</b>, navodnicima "i" znakom &amp;. ', 6 + i % 12),
       'vijest-broj-' || i, 'https://portal.example/vijesti/' || i || '?izvor=rss&v=2', 1 + i % 3,
       date_trunc('day', now()) + (now() - date_trunc('day', now())) * (({last} - i + 1) / ({last} - {first} + 2.0))
from generate_series({first}, {last}) as i;
vacuum analyze articles;
"""
NOT_FOUND_PATH = "/no-such-page"
UNCLEAN_PATH = "/a/./b"
CLEAN_PATH = "/a/b"
NEEDS_DATABASE = {"store_bench"}  # run by their own section, with the cluster up
RENDER_BENCHMARKS = {"template_bench", "page_bench"}  # home page renders held to the target
RENDER_TARGET_MBPS = 300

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


def replace_marked(text, begin, end, body):
    """`text` with what stands between the markers `begin` and `end` replaced by `body` (which
    holds the markers itself), or `body` appended when the markers are not there."""
    if begin in text and end in text:
        head, _, rest = text.partition(begin)
        _, _, tail = rest.partition(end)
        return head + body + tail
    return text.rstrip("\n") + "\n\n" + body + "\n"

