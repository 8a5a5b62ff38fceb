#!/usr/bin/env python3
"""The lab's multipath switch, checked from the client namespace with lab/mpprobe
(scapy): each mode splits exactly what its balancers hash (l4: ports, not ICMP; th4: the
first four transport bytes, so ICMP checksums too; packet: every packet anew), a flow
keeps its way under the per-flow modes, every answer and every step of a flow's path is
in `netlab multipath-truth`, and a split flow set meets all of it. Off again, the branch
routers and their rules are gone. Runs against a lab that is up (the CTest fixture) and
leaves the switch off."""

import json
import subprocess
import sys
import unittest

import labtest
from labtest import netlab

FAMILIES = (4, 6)
MPPROBE = f"{labtest.LAB_DIR}/mpprobe"
TTLS = (1, 6)  # every TTL of the longest way, the target's included


def truth(fam: int) -> tuple[set, set]:
    """The (ttl, address) nodes and (ttl, from, to) links the lab says the client sees."""
    nodes, links = set(), set()
    for line in netlab("multipath-truth", f"v{fam}").stdout.splitlines():
        rec = json.loads(line)
        if rec["type"] == "node":
            nodes.add((rec["ttl"], rec["address"]))
        elif rec["type"] == "link":
            links.add((rec["ttl"], rec["from"], rec["to"]))
    return nodes, links


def mpprobe(dst: str, proto: str, flows: int, repeat: int, one_flow: bool = False) -> dict:
    """flow -> the path of each of its repeats (a tuple of answering addresses by TTL)."""
    args = ["ip", "netns", "exec", labtest.ns("client"), sys.executable, MPPROBE, dst,
            "--proto", proto, "--ttls", f"{TTLS[0]}-{TTLS[1]}", "--flows", str(flows),
            "--repeat", str(repeat)] + (["--one-flow"] if one_flow else [])
    doc = json.loads(labtest.run(args, timeout=120).stdout)
    hops: dict = {}
    for p in doc["probes"]:
        hops.setdefault((p["flow"], p["rep"]), {})[p["ttl"]] = p["from"]
    paths: dict = {}
    for (flow, _), by_ttl in sorted(hops.items()):
        paths.setdefault(flow, []).append(tuple(by_ttl[t] for t in range(TTLS[0], TTLS[1] + 1)))
    return paths


def nodes_links(path: tuple, dest: str) -> tuple[set, set]:
    """The nodes and links of one way, which ends where it first meets the target."""
    if dest in path:
        path = path[:path.index(dest) + 1]
    nodes = {(ttl, a) for ttl, a in enumerate(path, TTLS[0])}
    links = {(ttl, a, b) for ttl, (a, b) in enumerate(zip(path, path[1:]), TTLS[0])}
    return nodes, links


class LabMultipathTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = labtest.lab_env()

    def tearDown(self):
        netlab("set", "multipath", "off")

    def target(self, fam: int) -> str:
        return self.env[f"TRV_LAB_TARGET{fam}"]

    def test_per_flow_modes_split_what_they_hash_and_keep_each_flow_on_one_way(self):
        # (mode, probe protocol, whether flows that differ there are split). l4 hashes
        # ports, so an echo request's checksum changes nothing; th4 hashes the checksum.
        cases = [
            ("l4", "udp", True),
            ("l4", "tcp", True),
            ("l4", "icmp", False),
            ("th4", "icmp", True),
            ("th4", "udp", True),
        ]
        for mode, proto, split in cases:
            netlab("set", "multipath", mode)
            for fam in FAMILIES:
                with self.subTest(mode=mode, proto=proto, fam=fam):
                    want_nodes, want_links = truth(fam)
                    # 64 flows over 6 ways: each way is missed with odds (5/6)^64, 1 in
                    # 100000 (and the hashes' seeds are fixed, so a set that covers once
                    # covers every time).
                    paths = mpprobe(self.target(fam), proto, flows=64 if split else 12, repeat=2)
                    seen_nodes, seen_links = set(), set()
                    for flow, reps in paths.items():
                        self.assertNotIn(None, reps[0], f"flow {flow} unanswered: {reps}")
                        self.assertEqual(len(set(reps)), 1, f"flow {flow} changed its way: {reps}")
                        n, l = nodes_links(reps[0], self.target(fam))
                        seen_nodes |= n
                        seen_links |= l
                    self.assertLessEqual(seen_nodes, want_nodes)
                    self.assertLessEqual(seen_links, want_links)
                    ways = {reps[0] for reps in paths.values()}
                    if split:
                        self.assertEqual(seen_nodes, want_nodes)
                        self.assertEqual(seen_links, want_links)
                    else:
                        self.assertEqual(len(ways), 1, ways)

    def test_packet_mode_spreads_one_flow_over_every_way(self):
        netlab("set", "multipath", "packet")
        for fam in FAMILIES:
            with self.subTest(fam=fam):
                want_nodes, _ = truth(fam)
                paths = mpprobe(self.target(fam), "udp", flows=48, repeat=1, one_flow=True)
                seen = set()
                for reps in paths.values():
                    self.assertNotIn(None, reps[0], reps)
                    seen |= nodes_links(reps[0], self.target(fam))[0]
                # Each probe chooses anew at every split, so TTL by TTL one flow meets
                # every node (a probe's steps need not form one way, so links are not
                # checked here).
                self.assertEqual(seen, want_nodes)

    def test_off_removes_the_branches_and_excludes_the_ecmp_switch_while_on(self):
        netlab("set", "multipath", "th4")
        refused = netlab("set", "ecmp", "2", check=False)
        self.assertNotEqual(refused.returncode, 0, refused.stdout)
        self.assertIn("exclude", refused.stderr)
        netlab("set", "multipath", "off")
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                               timeout=10).stdout.split()
        self.assertFalse({labtest.ns(m) for m in ("m1", "m2", "m3", "m4")} & set(names))
        for router in ("r1", "r3"):
            for fam in ("-4", "-6"):
                rules = labtest.run(["ip", "-n", labtest.ns(router), fam, "rule"]).stdout
                self.assertNotIn("fwmark", rules)
            nft = labtest.run(["ip", "netns", "exec", labtest.ns(router), "nft", "list",
                               "tables"]).stdout
            self.assertNotIn(f"{labtest.PREFIX}mp", nft)
        for fam in FAMILIES:
            with self.subTest(fam=fam):
                paths = mpprobe(self.target(fam), "udp", flows=16, repeat=1)
                chain = tuple(self.env[f"TRV_LAB_HOP{k}_{fam}"] for k in range(1, 6))
                self.assertEqual({reps[0][:5] for reps in paths.values()}, {chain})


def lab_check():
    if int(labtest.lab_env().get("TRV_LAB_ROUTERS", "0")) != 4:
        return "the multipath checks want the default lab of 4 routers"
    try:
        import scapy  # noqa: F401
    except ImportError:
        return "no scapy (python3-scapy)"
    if subprocess.run(["sh", "-c", "command -v nft"], capture_output=True).returncode != 0:
        return "no nft (nftables)"
    return None


if __name__ == "__main__":
    labtest.main(lab_check=lab_check)
