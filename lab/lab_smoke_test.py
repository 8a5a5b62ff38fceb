#!/usr/bin/env python3
"""The lab, checked from its client namespace: every hop answers TTL-limited probes from
its documented address, each link adds its delay, the target's services answer as
documented, ICMP rate limits are really off, and the switches (silent router,
prohibited hop, lossy link, ECMP split) behave. Runs against a lab that is already up (the CTest
fixture lab_up) with default settings, and leaves it that way."""

import os
import signal
import subprocess
import time
import unittest

import labtest
from labtest import netlab, probe

FAMILIES = (4, 6)


class LabSmokeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = labtest.lab_env()
        cls.hops = int(cls.env["TRV_LAB_HOPS"])
        cls.delay_ms = int(cls.env["TRV_LAB_DELAY_US"]) / 1000

    def tearDown(self):
        # Every test leaves the switches off, whatever it did.
        env = labtest.lab_env()
        for switch, key in (("silent", "TRV_LAB_SILENT"), ("prohibited", "TRV_LAB_PROHIBITED"),
                            ("loss", "TRV_LAB_LOSS_LINK"), ("ecmp", "TRV_LAB_ECMP")):
            if env[key] != "0":
                netlab("set", switch, "0")

    def up_again(self):
        """`netlab up` with this lab's own size and delay: repairs whatever is off."""
        netlab("up", "--routers", self.env["TRV_LAB_ROUTERS"],
               "--delay", self.env["TRV_LAB_DELAY_US"] + "us")

    def hop(self, k: int, fam: int) -> str:
        return self.env[f"TRV_LAB_HOP{k}_{fam}"]

    def target(self, fam: int) -> str:
        return self.env[f"TRV_LAB_TARGET{fam}"]

    def assert_answers(self, doc: dict, sender: str, kind: str, count: int):
        self.assertEqual(doc["received"], count, doc)
        self.assertEqual({(r["from"], r["kind"]) for r in doc["replies"]}, {(sender, kind)})

    def test_each_hop_answers_ttl_limited_probes_from_its_address(self):
        for fam in FAMILIES:
            for ttl in range(1, self.hops + 2):
                with self.subTest(fam=fam, ttl=ttl):
                    doc = probe("icmp", self.target(fam), "--ttl", ttl, "--count", 2,
                                "--interval", 0.02, "--wait", 1)
                    if ttl < self.hops:
                        self.assert_answers(doc, self.hop(ttl, fam), "time-exceeded", 2)
                    else:
                        self.assert_answers(doc, self.target(fam), "echo-reply", 2)

    def assert_rtt(self, doc: dict, holds: int, per_hold_ms: float):
        """The fastest probe took at least the holds and at most what a busy machine adds
        on top: waking a helper, handing a packet on (measured: 0.05-0.2 ms a hold)."""
        self.assertGreaterEqual(doc["min_ms"], holds * per_hold_ms, doc)
        self.assertLessEqual(doc["min_ms"], holds * (per_hold_ms + 0.25) + 1.0, doc)

    def test_rtt_to_hop_k_is_two_link_delays_per_hop(self):
        # A probe to hop k and its answer cross k links each way, each holding it.
        for fam in FAMILIES:
            for k in range(1, self.hops + 1):
                with self.subTest(fam=fam, hop=k):
                    doc = probe("icmp", self.hop(k, fam), "--count", 10, "--interval", 0.02,
                                "--wait", 1)
                    self.assertEqual(doc["received"], 10, doc)
                    self.assert_rtt(doc, 2 * k, self.delay_ms)

    def test_delay_follows_the_setting(self):
        cases = [("3ms", 3.0), ("0", 0.0)]
        try:
            for setting, per_link in cases:
                with self.subTest(delay=setting):
                    netlab("set", "delay", setting)
                    doc = probe("icmp", self.hop(2, 4), "--count", 5, "--interval", 0.02)
                    self.assertEqual(doc["received"], 5, doc)
                    self.assert_rtt(doc, 4, per_link)
        finally:
            netlab("set", "delay", f"{int(self.delay_ms * 1000)}us")

    def test_target_services(self):
        open_tcp, closed_tcp = self.env["TRV_LAB_OPEN_TCP"], self.env["TRV_LAB_CLOSED_TCP"]
        for fam in FAMILIES:
            with self.subTest(fam=fam):
                for port in (open_tcp, self.env["TRV_LAB_GREETING_TCP"]):
                    doc = probe("tcp", self.target(fam), "--port", port)
                    self.assertEqual(doc["result"], "open", doc)
                    self.assertTrue(doc["sack"] and doc["timestamps"], doc)
                doc = probe("tcp", self.target(fam), "--port", closed_tcp)
                self.assertEqual(doc["result"], "refused", doc)
                doc = probe("udp", self.target(fam), "--port", self.env["TRV_LAB_CLOSED_UDP"],
                            "--count", 3, "--interval", 0.02)
                self.assert_answers(doc, self.target(fam), "port-unreachable", 3)
                doc = probe("icmp", self.target(fam), "--count", 3, "--interval", 0.02)
                self.assert_answers(doc, self.target(fam), "echo-reply", 3)

    def burst(self, *args) -> dict:
        return probe(*args, "--count", 300, "--interval", 0, "--wait", 2)

    def test_icmp_rate_limits_are_off(self):
        for fam in FAMILIES:
            with self.subTest(fam=fam):
                doc = self.burst("icmp", self.target(fam), "--ttl", 1)
                self.assert_answers(doc, self.hop(1, fam), "time-exceeded", 300)
                doc = self.burst("udp", self.target(fam))
                self.assert_answers(doc, self.target(fam), "port-unreachable", 300)
                # The helpers hand packets on in the order they came.
                doc = self.burst("icmp", self.target(fam))
                self.assert_answers(doc, self.target(fam), "echo-reply", 300)
                self.assertEqual([r["seq"] for r in doc["replies"]], list(range(300)))

    def test_kernel_rate_limits_would_lose_replies_and_up_restores_ours(self):
        # The same burst against r1 with the kernel's defaults back: replies go missing.
        labtest.run(["ip", "netns", "exec", labtest.ns("r1"), "sysctl", "-q", "-w",
                     "net.ipv4.icmp_ratelimit=1000", "net.ipv4.icmp_ratemask=6168",
                     "net.ipv4.icmp_msgs_per_sec=1000", "net.ipv4.icmp_msgs_burst=50",
                     "net.ipv6.icmp.ratelimit=100", "net.ipv6.icmp.ratemask=0-1,3-127"])
        try:
            for fam in FAMILIES:
                with self.subTest(fam=fam, limits="kernel"):
                    doc = self.burst("icmp", self.target(fam), "--ttl", 1)
                    self.assertLess(doc["received"], 300, "the burst does not reach the limits")
        finally:
            self.up_again()
        for fam in FAMILIES:
            with self.subTest(fam=fam, limits="lab"):
                doc = self.burst("icmp", self.target(fam), "--ttl", 1)
                self.assertEqual(doc["received"], 300)

    def test_silent_router_drops_only_its_time_exceeded(self):
        netlab("set", "silent", "2")
        for fam in FAMILIES:
            with self.subTest(fam=fam):
                doc = probe("icmp", self.target(fam), "--ttl", 2, "--count", 3, "--wait", 0.5)
                self.assertEqual(doc["received"], 0, doc)
                for ttl in (1, 3):
                    doc = probe("icmp", self.target(fam), "--ttl", ttl, "--count", 2)
                    self.assert_answers(doc, self.hop(ttl, fam), "time-exceeded", 2)
                doc = probe("icmp", self.hop(2, fam), "--count", 2)
                self.assert_answers(doc, self.hop(2, fam), "echo-reply", 2)
                doc = probe("icmp", self.target(fam), "--count", 2)
                self.assert_answers(doc, self.target(fam), "echo-reply", 2)

    def test_prohibited_hop_answers_admin_prohibited(self):
        netlab("set", "prohibited", "3")
        for fam in FAMILIES:
            with self.subTest(fam=fam):
                doc = probe("icmp", self.target(fam), "--ttl", 2, "--count", 2)
                self.assert_answers(doc, self.hop(2, fam), "time-exceeded", 2)
                for ttl in (3, 4, 64):
                    doc = probe("icmp", self.target(fam), "--ttl", ttl, "--count", 2)
                    self.assert_answers(doc, self.hop(3, fam), "admin-prohibited", 2)
                doc = probe("udp", self.target(fam), "--count", 2)
                self.assert_answers(doc, self.hop(3, fam), "admin-prohibited", 2)
                doc = probe("tcp", self.target(fam), "--port", self.env["TRV_LAB_OPEN_TCP"])
                self.assertEqual(doc["result"], "unreachable", doc)

    def test_ecmp_splits_flows_by_their_ports_and_rejoins(self):
        # UDP probe i goes to port P+i: 24 flows at TTL 3 meet r3 or the detour router, 24
        # at TTL 4 r4 or r3 from its detour address; echo requests have no ports and all
        # take one way. Off again, the detour is gone and TTL 3 is r3 alone.
        if int(self.env["TRV_LAB_ROUTERS"]) < 3:
            self.skipTest("needs at least 3 routers")
        netlab("set", "ecmp", "2")
        env = labtest.lab_env()
        for fam in FAMILIES:
            with self.subTest(fam=fam):
                alt, join = env[f"TRV_LAB_ECMP_ALT_{fam}"], env[f"TRV_LAB_ECMP_JOIN_{fam}"]
                for ttl, want in ((3, {self.hop(3, fam), alt}), (4, {self.hop(4, fam), join})):
                    doc = probe("udp", self.target(fam), "--ttl", ttl, "--count", 24,
                                "--interval", 0.005)
                    self.assertEqual(doc["received"], 24, doc)
                    self.assertEqual({r["from"] for r in doc["replies"]}, want, doc)
                doc = probe("icmp", self.target(fam), "--ttl", 3, "--count", 8, "--interval", 0.005)
                self.assertEqual(doc["received"], 8, doc)
                self.assertEqual(len({r["from"] for r in doc["replies"]}), 1, doc)
        netlab("set", "ecmp", "0")
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                               timeout=10).stdout
        self.assertNotIn(f"{labtest.PREFIX}alt", names)
        for fam in FAMILIES:
            with self.subTest(fam=fam, ecmp="off"):
                doc = probe("udp", self.target(fam), "--ttl", 3, "--count", 24, "--interval", 0.005)
                self.assert_answers(doc, self.hop(3, fam), "time-exceeded", 24)

    def test_loss_applies_to_its_link_only(self):
        last = self.hops  # the link from the last router to the target
        cases = [
            # (link, address probed, affected): 50% each way leaves 25% of round trips
            (1, self.hop(1, 4), True),
            (1, self.hop(1, 6), True),
            (last, self.hop(last - 1, 4), False),
            (last, self.target(4), True),
        ]
        for link, dst, affected in cases:
            with self.subTest(link=link, dst=dst):
                netlab("set", "loss", str(link), "50")
                doc = probe("icmp", dst, "--count", 200, "--interval", 0.002, "--wait", 1)
                if affected:
                    # Binomial(200, 0.25): mean 50, sd 6.1.
                    self.assertGreaterEqual(doc["received"], 20, doc["received"])
                    self.assertLessEqual(doc["received"], 85, doc["received"])
                else:
                    self.assertEqual(doc["received"], 200)
        netlab("set", "loss", "off")
        doc = probe("icmp", self.target(4), "--count", 200, "--interval", 0.002, "--wait", 1)
        self.assertEqual(doc["received"], 200)

    def test_resolver_answers_lab_names_and_nothing_else(self):
        conf = labtest.in_client("print(open('/etc/resolv.conf').read())").stdout
        self.assertIn(f"nameserver {self.env['TRV_LAB_DNS4']}", conf)
        start = time.monotonic()
        out = labtest.in_client(
            "import socket\n"
            "print(sorted({a[4][0] for a in socket.getaddrinfo("
            f"'{self.env['TRV_LAB_TARGET_NAME']}', 443, proto=socket.IPPROTO_TCP)}}))\n"
            f"print(socket.gethostbyaddr('{self.hop(3, 6)}')[0])\n"
            "try:\n"
            "  socket.getaddrinfo('host.invalid.example', 80)\n"
            "  print('resolved')\n"
            "except socket.gaierror:\n"
            "  print('refused')\n").stdout.split("\n")
        self.assertEqual(out[0], str(sorted([self.target(6), self.target(4)])))
        self.assertEqual(out[1], f"r3.{self.env['TRV_LAB_DOMAIN']}")
        self.assertEqual(out[2], "refused")
        self.assertLess(time.monotonic() - start, 5, "a lookup waited on something")

    def helper_pids(self) -> dict[int, int]:
        pids = {}
        for i in range(1, self.hops):
            with open(os.path.join(labtest.RUN_DIR, f"delayq-r{i}.pid")) as f:
                pids[i] = int(f.read())
        return pids

    def test_helpers_cost_nothing_while_idle(self):
        def cpu_ticks(pid: int) -> int:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime + stime

        pids = self.helper_pids().values()
        probe("icmp", self.target(4), "--count", 20, "--interval", 0)
        before = sum(cpu_ticks(p) for p in pids)
        time.sleep(2)
        used = sum(cpu_ticks(p) for p in pids) - before
        self.assertLessEqual(used, 2, f"helpers used {used} ticks in 2 s without traffic")

    def test_dead_helper_drops_its_packets_and_up_restarts_it(self):
        pid = self.helper_pids()[2]
        owner = labtest.run(["ip", "netns", "identify", str(pid)]).stdout.strip()
        self.assertEqual(owner, labtest.ns("r2"))
        os.kill(pid, signal.SIGKILL)
        try:
            deadline = time.monotonic() + 5
            while os.path.exists(f"/proc/{pid}/cmdline") and time.monotonic() < deadline:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
                time.sleep(0.05)
            # No queue bypass: without its helper, r2 passes nothing, rather than
            # passing packets undelayed.
            doc = probe("icmp", self.target(4), "--count", 3, "--wait", 0.5)
            self.assertEqual(doc["received"], 0, doc)
            status = netlab("status", check=False)
            self.assertEqual(status.returncode, 1, status.stdout)
            down = [l.split()[0] for l in status.stdout.splitlines() if "HELPER DOWN" in l]
            self.assertEqual(down, ["r2"], status.stdout)
        finally:
            self.up_again()
        self.assertEqual(netlab("status", check=False).returncode, 0)
        doc = probe("icmp", self.target(4), "--count", 3)
        self.assert_answers(doc, self.target(4), "echo-reply", 3)

    def test_addresses_agree_with_the_env_file(self):
        cases = [(["client"], "TRV_LAB_CLIENT4"), (["client", "v6"], "TRV_LAB_CLIENT6"),
                 (["target"], "TRV_LAB_TARGET4"), (["target", "v6"], "TRV_LAB_TARGET6"),
                 (["hop", "3", "v6"], "TRV_LAB_HOP3_6"), (["dns"], "TRV_LAB_DNS4")]
        for args, key in cases:
            with self.subTest(args=args):
                self.assertEqual(netlab("addr", *args).stdout.strip(), self.env[key])
        addrs = labtest.run(["ip", "-n", labtest.ns("r3"), "-br", "addr"]).stdout
        self.assertIn(self.env["TRV_LAB_HOP3_4"] + "/24", addrs)
        self.assertIn(self.env["TRV_LAB_HOP3_6"] + "/64", addrs)


def unsuitable_lab() -> str | None:
    if not os.path.exists(labtest.ENV_FILE):
        return "the lab is not up (lab/netlab up)"
    env = labtest.lab_env()
    if int(env["TRV_LAB_ROUTERS"]) < 3 or int(env["TRV_LAB_DELAY_US"]) <= 0:
        return "these checks want a lab of at least 3 routers with a delay"
    return None


if __name__ == "__main__":
    labtest.main(lab_check=unsuitable_lab)
