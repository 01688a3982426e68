"""The simulated hosts: network namespaces on one bridge, and running things inside them."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from testbed import children, run  # noqa: E402

BRIDGE = "qbbr0"
SUBNET = "10.0.0"
BRIDGE_ADDR = f"{SUBNET}.1"


def log(msg):
    print(f"cluster: {msg}", file=sys.stderr, flush=True)


class Host:
    """One host: a network namespace with a loopback and one address on the bridge, and the CPUs
    its processes are pinned to."""

    def __init__(self, prefix, name, octet, cpus):
        self.name = name
        self.ns = f"{prefix}-{name}"
        self.addr = f"{SUBNET}.{octet}"
        self.cpus = cpus

    def create(self):
        veth = f"v{self.ns[-12:]}"[:15]
        run(["ip", "netns", "add", self.ns])
        run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", self.ns])
        run(["ip", "link", "set", veth, "master", BRIDGE, "up"])
        for cmd in (["addr", "add", f"{self.addr}/24", "dev", "eth0"], ["link", "set", "eth0", "up"],
                    ["link", "set", "lo", "up"]):
            run(["ip", "-n", self.ns] + cmd)
        # A page costs a connection on loopback (program to PgBouncer) and a load holds
        # hundreds open: make room for the closed ones waiting out TIME_WAIT.
        run(self.cmd(["sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=10000 65535",
                      "net.ipv4.tcp_tw_reuse=1", "net.core.somaxconn=4096"], pin=False))

    def destroy(self):
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)

    def cmd(self, argv, pin=True):
        """`argv` run inside this host, on its CPUs."""
        pin_part = ["taskset", "-c", ",".join(map(str, self.cpus))] if pin and self.cpus else []
        return ["ip", "netns", "exec", self.ns] + pin_part + list(argv)

    def start(self, argv, log_path, pin=True, **kw):
        f = open(log_path, "ab")
        p = subprocess.Popen(self.cmd(argv, pin), stdout=f, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kw)
        f.close()
        children.append(p)
        return p

    def http_status(self, url, timeout=2):
        """The status of one GET from this host, or 0 when none came."""
        p = subprocess.run(self.cmd(["curl", "-sk", "-o", "/dev/null", "-m", str(timeout), "-w",
                                     "%{http_code}", url], pin=False), capture_output=True, text=True)
        return int(p.stdout or 0)

    def wait_http(self, url, seconds=20, want=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            status = self.http_status(url)
            if status and (want is None or status == want):
                return True
            time.sleep(0.1)
        return False


def make_bridge():
    run(["ip", "link", "add", BRIDGE, "type", "bridge"])
    run(["ip", "addr", "add", f"{BRIDGE_ADDR}/24", "dev", BRIDGE])
    run(["ip", "link", "set", BRIDGE, "up"])
    run(["ip", "link", "set", "lo", "up"])
