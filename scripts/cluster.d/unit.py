"""The service manager of a simulated web host, which has no systemd of its own: runs the unit of
the package installed under the host's root the way its [Service] section says (ExecStart,
WorkingDirectory and EnvironmentFile, all inside that root; Restart=on-failure after RestartSec;
SIGTERM to stop) and takes the commands an operator gives systemctl on a socket.

  unit.py serve SOCKET ROOT LOG   runs the unit until SIGTERM, which stops the program too
  unit.py ctl SOCKET start|stop|restart|status

The program dies with the manager (PR_SET_PDEATHSIG), and the manager with whoever started it.
"""
import contextlib
import ctypes
import os
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "lib"))
from services import unit_environment  # noqa: E402
from testbed import raise_nofile  # noqa: E402

UNIT = "lib/systemd/system/quellbrook-web.service"
PR_SET_PDEATHSIG = 1


def die_with_parent(sig):
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, sig)


def seconds(text):
    text = text.strip()
    return float(text[:-1]) if text.endswith("s") else float(text)


class Unit:
    def __init__(self, root, log_path):
        self.root = Path(root)
        self.log_path = log_path
        self.lock = threading.Lock()
        self.proc = None
        self.failed = False
        self.generation = 0

    def inside(self, path):
        return self.root / path.lstrip("/")

    def service(self):
        """The [Service] settings of the unit as installed now: a new package may change them."""
        settings, section = {}, None
        for line in self.inside(UNIT).read_text().splitlines():
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings[key.strip()] = value.strip()
        return settings

    def start(self):
        with self.lock:
            if self.proc and self.proc.poll() is None:
                return "active"
            s = self.service()
            argv = shlex.split(s["ExecStart"].lstrip("-@+!:"))
            argv[0] = str(self.inside(argv[0]))
            env = unit_environment(self.inside(s["EnvironmentFile"].lstrip("-")))
            log = open(self.log_path, "ab")

            def child():
                raise_nofile()
                die_with_parent(signal.SIGKILL)
            try:
                self.proc = subprocess.Popen(argv, cwd=self.inside(s["WorkingDirectory"]), env=env, stdout=log,
                                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=child)
            except OSError as e:
                self.failed = True
                return f"failed: {e}"
            finally:
                log.close()
            self.failed = False
            self.generation += 1
            restart = s.get("Restart") == "on-failure"
            delay = seconds(s.get("RestartSec", "0.1s"))
            threading.Thread(target=self.watch, args=(self.proc, self.generation, restart, delay),
                             daemon=True).start()
            return "active"

    def watch(self, proc, generation, restart, delay):
        code = proc.wait()
        if code in (0, -signal.SIGTERM):
            return
        with self.lock:
            if generation != self.generation:
                return
            self.failed = True
            self.proc = None
        print(f"unit: the program ended with {code}" + (f"; starting it again in {delay:g} s" if restart else ""),
              file=sys.stderr, flush=True)
        if restart:
            time.sleep(delay)
            with self.lock:
                again = generation == self.generation
            if again:
                self.start()

    def stop(self):
        with self.lock:
            self.generation += 1
            proc, self.proc = self.proc, None
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return "inactive"

    def status(self):
        with self.lock:
            if self.proc and self.proc.poll() is None:
                return f"active {self.proc.pid}"
            return "failed" if self.failed else "inactive"

    def command(self, word):
        if word == "start":
            return self.start()
        if word == "stop":
            return self.stop()
        if word == "restart":
            self.stop()
            return self.start()
        if word == "status":
            return self.status()
        return f"failed: no command {word}"


def serve(sock_path, root, log_path):
    die_with_parent(signal.SIGTERM)
    unit = Unit(root, log_path)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(sock_path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(sock_path)
    server.listen(8)

    def stop(_signum, _frame):
        unit.stop()
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"unit: {unit.start()}", file=sys.stderr, flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            word = conn.makefile().readline().strip()
            conn.sendall((unit.command(word) + "\n").encode())


def ctl(sock_path, word):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(sock_path)
        s.sendall(f"{word}\n".encode())
        answer = s.makefile().readline().strip()
    print(answer)
    return 0 if answer.startswith(("active", "inactive")) else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "ctl":
        return ctl(*sys.argv[2:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
