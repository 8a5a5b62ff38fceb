#!/usr/bin/env python3
"""lab/netlab up and down, twice in a row: `up` again with the same settings changes
nothing, `up` with another size rebuilds, the settings of `up` show on the path, and
every `down` leaves no namespace, process or file behind; extra target addresses answer
as the target does and go again without a trace. Takes over the machine's lab: whatever
lab was up is gone afterwards."""

import argparse
import glob
import os
import re
import time
import unittest

import labtest
from labtest import netlab, probe

DELAYQ: list[str] = []  # ["--delayq", path] when given


def lab_processes() -> dict[str, int]:
    pids = {}
    for f in glob.glob(os.path.join(labtest.RUN_DIR, "*.pid")):
        with open(f) as fh:
            pids[os.path.basename(f)] = int(fh.read())
    return pids


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def snapshot() -> dict:
    """What `up` made: namespaces, their addresses, routes and rules, the processes."""
    env = labtest.lab_env()
    nodes = ["client", "target"] + [f"r{i}" for i in range(1, int(env["TRV_LAB_ROUTERS"]) + 1)]
    listed = labtest.run(["ip", "netns", "list"]).stdout.split("\n")
    state = {"namespaces": sorted(l for l in listed if l.startswith(labtest.PREFIX)),
             "processes": lab_processes(), "env": env}
    for node in nodes:
        ns = labtest.ns(node)
        state[node] = [
            labtest.run(["ip", "-n", ns, "-br", "addr"]).stdout,
            labtest.run(["ip", "-n", ns, "route"]).stdout,
            labtest.run(["ip", "-n", ns, "-6", "route"]).stdout,
        ]
        if node.startswith("r"):
            for save in ("iptables-save", "ip6tables-save"):
                rules = labtest.run(["ip", "netns", "exec", ns, save]).stdout
                # Without comments and packet counters.
                state[node].append(re.sub(r"\[\d+:\d+\]", "", re.sub(r"(?m)^#.*$", "", rules)))
    return state


class LabUpDownTest(unittest.TestCase):
    def assert_nothing_left(self, pids: dict[str, int]):
        names = labtest.run(["ip", "netns", "list"]).stdout.split()
        self.assertEqual([n for n in names if n.startswith(labtest.PREFIX)], [])
        self.assertFalse(os.path.exists(labtest.RUN_DIR))
        self.assertEqual(glob.glob(f"/etc/netns/{labtest.PREFIX}*"), [])
        self.assertEqual({name: pid for name, pid in pids.items() if alive(pid)}, {})
        self.assertEqual(netlab("status", check=False).returncode, 3)

    def check_path(self, routers: int, delay_ms: float):
        env = labtest.lab_env()
        hops = routers + 1
        self.assertEqual(int(env["TRV_LAB_HOPS"]), hops)
        for fam in (4, 6):
            target = env[f"TRV_LAB_TARGET{fam}"]
            doc = probe("icmp", target, "--ttl", hops - 1, "--count", 2)
            self.assertEqual({r["from"] for r in doc["replies"]},
                             {env[f"TRV_LAB_HOP{hops - 1}_{fam}"]}, doc)
            # Each hold may run late by what waking a helper costs on a busy machine; a
            # machine in a slow stretch (every hold late by a millisecond) gets two more
            # tries, a second apart.
            limit_ms = 2 * hops * (delay_ms + 0.25) + 1.0
            for attempt in range(3):
                if attempt:
                    time.sleep(1)
                doc = probe("icmp", target, "--count", 3, "--interval", 0.02)
                self.assertEqual(doc["received"], 3, doc)
                self.assertEqual({r["kind"] for r in doc["replies"]}, {"echo-reply"})
                self.assertGreaterEqual(doc["min_ms"], 2 * hops * delay_ms, doc)
                if doc["min_ms"] <= limit_ms:
                    break
            self.assertLessEqual(doc["min_ms"], limit_ms, doc)

    def test_up_and_down_twice(self):
        netlab("down")
        self.assertEqual(netlab("down").returncode, 0, "down of a lab that is down")

        # Round one: a small lab with a longer delay, brought up twice.
        netlab("up", "--routers", "2", "--delay", "3ms", *DELAYQ)
        first = snapshot()
        netlab("up", "--routers", "2", "--delay", "3ms", *DELAYQ)
        self.assertEqual(snapshot(), first, "a second up changed the lab")
        self.assertEqual(netlab("status").returncode, 0)
        self.check_path(2, 3.0)

        # Another size rebuilds the lab; the old helpers go.
        netlab("up", *DELAYQ)
        self.assertFalse([p for p in first["processes"].values() if alive(p)])
        self.check_path(4, 1.0)
        pids = lab_processes()
        self.assertEqual(len(pids), 4 + 2)  # a helper per router, listener, dns
        netlab("down")
        self.assert_nothing_left(pids)

        # Round two, default settings.
        netlab("up", *DELAYQ)
        self.assertEqual(netlab("status").returncode, 0)
        self.check_path(4, 1.0)
        pids = lab_processes()
        netlab("down")
        self.assert_nothing_left(pids)

    def test_extra_target_addresses(self):
        netlab("down")
        netlab("up", "--routers", "2", *DELAYQ)
        plain = snapshot()

        # From the environment, as the other settings can come.
        netlab("up", "--routers", "2", *DELAYQ, env={"TRV_LAB_TARGET_ADDRS": "3:2"})
        env = labtest.lab_env()
        self.assertEqual((env["TRV_LAB_TARGET_ADDRS4"], env["TRV_LAB_TARGET_ADDRS6"]), ("3", "2"))
        self.assertEqual(netlab("status").returncode, 0)
        extra = netlab("addrs").stdout.split()
        self.assertEqual(extra, ["198.19.0.1", "198.19.0.2", "198.19.0.3",
                                 "2001:db8:ff::1", "2001:db8:ff::2"])
        hops = int(env["TRV_LAB_HOPS"])
        for addr in extra:
            fam = 6 if ":" in addr else 4
            last_router = env[f"TRV_LAB_HOP{hops - 1}_{fam}"]
            # (prober arguments, who must answer, what)
            for args, sender, kind in [
                (("icmp", addr), addr, "echo-reply"),
                (("udp", addr, "--port", env["TRV_LAB_CLOSED_UDP"]), addr, "port-unreachable"),
                (("udp", addr, "--ttl", hops - 1), last_router, "time-exceeded"),
            ]:
                doc = probe(*args, "--count", 1)
                self.assertEqual([(r["from"], r["kind"]) for r in doc["replies"]],
                                 [(sender, kind)], doc)
            self.assertEqual(probe("tcp", addr, "--port", env["TRV_LAB_OPEN_TCP"])["result"],
                             "open")
            self.assertEqual(probe("tcp", addr, "--port", env["TRV_LAB_CLOSED_TCP"])["result"],
                             "refused")

        # Without the option the lab is again exactly the plain one.
        netlab("up", "--routers", "2", *DELAYQ)
        self.assertEqual(snapshot(), plain)
        self.assertEqual(netlab("addrs").stdout, "")
        pids = lab_processes()
        netlab("down")
        self.assert_nothing_left(pids)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--delayq", help="the trv-delayq binary")
    args, rest = parser.parse_known_args()
    if args.delayq:
        DELAYQ[:] = ["--delayq", args.delayq]
    labtest.main(rest)
