"""The pages in headless Chromium, with the balancer's Content-Security-Policy and without it."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

# Stored content that tries both ways of running script inside an article: an element and an
# inline event handler (its image does not exist, so the handler fires wherever script may run).
HOSTILE_ID = 990001
HOSTILE_SLUG = "skripta-u-sadrzaju"
HOSTILE_CONTENT = ('<p>Članak sa skriptom u sadržaju.</p>'
                   '<script>document.body.setAttribute("data-script-ran", "yes")</script>'
                   '<img src="/nema-slike.png" alt="" '
                   'onerror="document.body.setAttribute(\'data-handler-ran\', \'yes\')">')
WIDTHS = {390: 844, 1366: 900}


def hostile_sql():
    content = HOSTILE_CONTENT.replace("'", "''")
    return (f"insert into articles values ({HOSTILE_ID}, 'Skripta u sadržaju', '{content}', "
            f"'{HOSTILE_SLUG}', 'https://portal.example/skripta', 1, now()) on conflict (id) do nothing;")


def chromium_cmd(profile):
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if not exe:
        raise SystemExit("cluster: chromium not found on PATH")
    cmd = [exe, "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--hide-scrollbars", "--ignore-certificate-errors", f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium's sandbox does not start as root
    return cmd


def check(client, shots_dir, with_csp_base, without_csp_base, pages):
    """Screenshots of `pages` ({name: path}) at each width from both bases, and the hostile
    article's DOM after load from both. Returns the findings for the report."""
    shots_dir.mkdir(parents=True, exist_ok=True)
    result = {"shots": [], "hostile": {}}
    with tempfile.TemporaryDirectory() as profile:
        base_cmd = chromium_cmd(profile)
        for name, path in pages.items():
            for width, height in WIDTHS.items():
                digests = {}
                for label, base in (("csp", with_csp_base), ("plain", without_csp_base)):
                    shot = shots_dir / f"{name}-{width}-{label}.png"
                    run_chromium(client, base_cmd + [f"--window-size={width},{height}",
                                                     f"--screenshot={shot}", base + path])
                    digests[label] = hashlib.sha256(shot.read_bytes()).hexdigest() if shot.exists() else None
                result["shots"].append({"page": name, "width": width,
                                        "same": digests["csp"] is not None and digests["csp"] == digests["plain"],
                                        "files": [f"{name}-{width}-csp.png", f"{name}-{width}-plain.png"]})
        hostile_path = f"/{HOSTILE_ID}/{HOSTILE_SLUG}"
        for label, base in (("csp", with_csp_base), ("plain", without_csp_base)):
            p = run_chromium(client, base_cmd + ["--enable-logging=stderr", "--v=0",
                                                 "--virtual-time-budget=3000", "--dump-dom", base + hostile_path])
            body = re.search(r"<body[^>]*>", p.stdout)
            tag = body.group(0) if body else ""
            result["hostile"][label] = {
                "script_ran": 'data-script-ran="yes"' in tag,
                "handler_ran": 'data-handler-ran="yes"' in tag,
                "refusals": len(re.findall(r"Content Security Policy", p.stderr)),
            }
    return result


def run_chromium(client, cmd):
    return subprocess.run(client.cmd(cmd), capture_output=True, text=True, timeout=120)
