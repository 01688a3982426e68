"""What the benchmark scripts share: the fixed facts of the set-up. Running processes and the
cluster come from scripts/lib/testbed.py, whose names stand here too."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lib"))
from testbed import (ARTICLE_ID, OLDER_ROWS, PG_BIN, PG_PORT, ROOT, TODAY_ROWS,  # noqa: E402,F401
                     as_postgres, children, cpu_list, cpu_times, pinned, proc_status, raise_nofile,
                     replace_marked, run, slug_of, start, stop, wait_port)

PGBIN = PG_BIN
APP_PORT = 8080
NGINX_PORT = 8081
BARE_PORTS = {"bare-threads": 8082, "bare-epoll": 8083}  # bench/bare_server, one per model
PG_BEHIND_BOUNCER_PORT = 5433
ALL_SECTIONS = ["micro", "nodb", "memory", "heap", "store", "pages", "unpinned", "store_unpinned", "bigday", "rowcost", "pgbouncer"]
AUTHS = ["scram-sha-256", "md5"]
SLICES = 4  # a run of a page figure is this many interleaved slices per tool and login
CONCURRENCY = [1, 8, 32]  # connections of wrk, clients of pgbench, threads of store_bench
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


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


PAGES = {"home": "/", "article": f"/{ARTICLE_ID}/{slug_of(ARTICLE_ID)}"}
