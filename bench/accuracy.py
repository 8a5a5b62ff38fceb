#!/usr/bin/env python3
"""RTT accuracy: how close each method's hop RTTs come to ping, beside Debian traceroute.

Runs the lab (root; brings it up when it is down, uses it as it is when it is healthy).
For every hop of the lab path, the baseline is the median of ping's RTTs to that hop's
address, taken right before each method (the lab's delays drift with the machine's load).
Then each method of ours and the matching traceroute run --repeat times, alternating, and
every hop RTT they report is compared with the baseline of its hop. Printed per method and family: the median of abs(RTT - ping) and the
signed median over all hops and repetitions, ours beside traceroute's, their ratio, and
the spread of the lab's pings taken before (the largest over the hops), which tells
whether the lab was steady enough to judge the row.
With --in-flight N, the same again with N runs at once (ours: one process with -q N;
traceroute: N processes started together), compared with that baseline and, in a second
table, with bursts of N pings sent at once (ping -l N): N probes crossing the lab
together queue behind each other in its delay helpers, which a lone ping never does.
With --in-flight, both rounds take --repeat repetitions.

Ping is a reference only as good as the lab's delays are steady. So tcpdump also captures
every command on the client's interface (bench/wire.py), and for each hop the median RTT
the command reported is set against the median RTT of the same probes on the wire (the
kernel's stamps of each probe leaving and its answer arriving): the last two columns,
median abs and signed median over hops and repetitions. They show the tool's own error
wherever the lab held its packets longer than it held the pings (many probes at once on
the 2-core machine). The capture's own stamp of an outgoing frame is taken before the
frame passes the host's packet sockets and reaches the device, where the kernel's
transmit stamp is taken, so a tool on transmit stamps reads a few microseconds under the
wire (more with more packet sockets open, as the driver stand-in's captures are).
The baseline's pings are captured too: ping stamps a request in user space before its
send call, so it reads over its own RTT on the wire by the time the request spends in that
call. A last table sets every method against the pings' RTTs on the wire, and its last
column is that error of ping's own (ping's median minus its wire median, over hops).
--no-wire runs without the capture.

    sudo bench/accuracy.py [--build build-release] [--repeat 5] [--in-flight 20]

Exits 0 when every run found every hop, 1 otherwise, 77 when it cannot run here.
"""

import argparse
import contextlib
import ipaddress
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cost import ROOT, ensure_lab, read_lab_env, skip  # noqa: E402
from wire import Capture, wire_rtts  # noqa: E402

COMMAND_TIMEOUT_S = 60
PING_COUNT = 20
BURSTS = 5
MAX_REPEAT = 20
MAX_IN_FLIGHT = 50
# A lab whose lone pings deviate from their median by more than this (median absolute
# deviation) measures itself as much as the tools against a 50 us goal.
UNSTEADY_US = 25


def in_ns(ns, cmd):
    return ["ip", "netns", "exec", ns] + cmd


def run(ns, cmd):
    p = subprocess.run(in_ns(ns, cmd), capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S)
    return p.returncode, p.stdout, p.stderr


def ping_baseline(ns, addr, v6):
    """The median of PING_COUNT ping RTTs to addr, in ms, and their spread: the median
    absolute deviation from it, in us. The spread is the lab's own steadiness at that
    moment; where it is as large as the differences measured, the figures are the lab's.

    One ping per process: ping prints each reply's time with fewer decimals the longer it
    is (10 us from 1 ms, 100 us from 10 ms), but its closing summary always to the
    microsecond, and for one reply that summary is the reply's own time."""
    ping = ["ping", "-n", "-c", "1", "-W", "1"] + (["-6"] if v6 else []) + [addr]
    script = f"for i in $(seq {PING_COUNT}); do {' '.join(ping)}; sleep 0.02; done"
    _, out, _ = run(ns, ["sh", "-c", script])
    rtts = [float(m) for m in re.findall(r"min/avg/max/mdev = ([\d.]+)/", out)]
    if len(rtts) < PING_COUNT // 2:
        sys.exit(f"ping {addr}: only {len(rtts)} answers")
    med = statistics.median(rtts)
    return med, statistics.median(abs(r - med) for r in rtts) * 1000


def burst_baseline(ns, addr, v6, width):
    """The RTT to addr of a burst of `width` pings sent at once (ping -l), in ms: the
    median over BURSTS bursts of each burst's mean (ping's summary, to the microsecond).
    The baseline for runs in flight, whose probes cross the lab as such a burst: the lab's
    delay helpers release a burst one packet at a time, which a lone ping never sees."""
    cmd = ["ping", "-n", "-q", "-c", str(width), "-l", str(width), "-W", "1"]
    cmd += (["-6"] if v6 else []) + [addr]
    means = []
    for _ in range(BURSTS):
        _, out, _ = run(ns, cmd)
        m = re.search(r"min/avg/max/mdev = [\d.]+/([\d.]+)/", out)
        if m:
            means.append(float(m.group(1)))
        time.sleep(0.05)
    if not means:
        sys.exit(f"ping bursts to {addr}: no answer")
    return statistics.median(means)


def ours_hops(out, nruns):
    """Per run, hop number -> (address, RTT ms), from our JSON document."""
    doc = json.loads(out)
    runs = doc.get("traceroute", {}).get("runs") or []
    if len(runs) != nruns:
        raise ValueError(f"{len(runs)} runs, not {nruns}")
    return [{k: (h["ip_address"], h["rtt"]) for k, h in enumerate(r.get("hops") or [], 1)
             if h and h.get("ip_address")} for r in runs]


def peer_hops(out):
    """Hop number -> (address, RTT ms) from traceroute -n -q 1 output."""
    got = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(\d+)\s+(\S+)\s+([\d.]+) ms", line)
        if m:
            got[int(m.group(1))] = (m.group(2), float(m.group(3)))
    return [got]


class Tally:
    """Differences to the baseline of every hop seen, plus runs that missed a hop, plus
    how far each command's hop RTTs lay from the same probes' RTTs on the wire."""

    def __init__(self):
        self.samples = []  # (hop index from 0, RTT ms)
        self.missed = []
        self.wire = []  # per command and hop: median reported RTT - median wire RTT (ms)

    def add(self, runs, hops, label, wire=None):
        for i, r in enumerate(runs):
            for k, want in enumerate(hops, 1):
                if k not in r or r[k][0] != want:
                    self.missed.append(f"{label} run {i + 1}: hop {k} not {want}")
                    continue
                self.samples.append((k - 1, r[k][1]))
        if wire is None:
            return
        for k, want in enumerate(hops, 1):
            told = [r[k][1] for r in runs if k in r and r[k][0] == want]
            seen = wire.get(want)
            if told and seen:
                self.wire.append(statistics.median(told) - statistics.median(seen))

    def diffs(self, base):
        return [rtt - base[k] for k, rtt in self.samples]

    def abs_median_us(self, base):
        d = self.diffs(base)
        return statistics.median(abs(x) for x in d) * 1000 if d else float("nan")

    def signed_median_us(self, base):
        d = self.diffs(base)
        return statistics.median(d) * 1000 if d else float("nan")

    def wire_us(self):
        """Median abs and signed median of the per-hop differences to the wire, in us."""
        if not self.wire:
            return float("nan"), float("nan")
        return (statistics.median(abs(x) for x in self.wire) * 1000,
                statistics.median(self.wire) * 1000)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--in-flight", type=int, default=0)
    ap.add_argument("--only", default="", help="comma-separated method labels to run")
    ap.add_argument("--no-wire", action="store_true",
                    help="no capture on the client's interface (no comparison with the wire)")
    args = ap.parse_args()
    if not 1 <= args.repeat <= MAX_REPEAT:
        sys.exit(f"--repeat must be 1..{MAX_REPEAT}")
    if not 0 <= args.in_flight <= MAX_IN_FLIGHT:
        sys.exit(f"--in-flight must be 0..{MAX_IN_FLIGHT}")
    if os.geteuid() != 0:
        skip("needs root (network namespaces, raw sockets)")
    peer = shutil.which("traceroute")
    if peer is None:
        skip("Debian traceroute is not installed (scripts/setup installs it)")
    if not args.no_wire and shutil.which("tcpdump") is None:
        skip("tcpdump is not installed (scripts/setup installs it); --no-wire runs without")
    ours = os.path.join(args.build, "trelvik-traceroute")
    if not os.access(ours, os.X_OK):
        sys.exit(f"{ours} missing: build it first (see the README's Release build)")
    ensure_lab(args.build)
    env = read_lab_env()
    ns = env["TRV_LAB_CLIENT_NS"]
    nhops = int(env["TRV_LAB_HOPS"])
    tcp = env["TRV_LAB_OPEN_TCP"]
    client = {ipaddress.ip_address(env[f"TRV_LAB_CLIENT{f}"]).packed for f in ("4", "6")}

    def captured():
        """A capture on the client's interface for one command, or none with --no-wire."""
        return contextlib.nullcontext() if args.no_wire else Capture(ns, env["TRV_LAB_CLIENT_IF"])

    def wire_of(cap):
        return None if cap is None else wire_rtts(cap.frames(), client)
    fam = {f: [env[f"TRV_LAB_HOP{k}_{f}"] for k in range(1, nhops + 1)] for f in ("4", "6")}
    # The lab's delays drift with the machine's load, so each method is compared with a
    # baseline taken right before it rather than one from the start.
    def baseline(f):
        """Per hop of family f: the ping medians (ms), the largest spread (us), and the
        medians of the same pings' RTTs on the wire (ms; None per hop without a capture).

        ping stamps a request in user space before its send call, a reply with the
        kernel's receive stamp: what a request spends in the send call before it reaches
        the device lengthens every ping, which a tool timing from the kernel's transmit
        stamp does not see. The pings' own RTTs on the wire leave that out."""
        with captured() as cap:
            got = [ping_baseline(ns, a, f == "6") for a in fam[f]]
        seen = wire_of(cap) or {}
        on_wire = [statistics.median(seen[a]) if seen.get(a) else None for a in fam[f]]
        return [m for m, _ in got], max(sp for _, sp in got), on_wire

    m = str(nhops + 1)
    one = ["-Q", "0", "-m", m, "--timeout", "1000"]
    pw = ["-n", "-q", "1", "-w", "1", "-m", m]
    # (label, family, our flags, traceroute flags)
    methods = [
        ("UDP", "4", ["-P", "udp"], []),
        ("UDP", "6", ["-P", "udp"], ["-6"]),
        ("ICMP", "4", ["-P", "icmp"], ["-I"]),
        ("ICMP", "6", ["-P", "icmp"], ["-I", "-6"]),
        ("TCP SYN", "4", ["-P", "tcp", "-p", tcp, "--tcp-method", "syn"], ["-T", "-p", tcp]),
        ("TCP SYN", "6", ["-P", "tcp", "-p", tcp, "--tcp-method", "syn"], ["-T", "-6", "-p", tcp]),
        ("TCP SYN via driver", "4",
         ["-P", "tcp", "-p", tcp, "--tcp-method", "syn", "--windows-driver"], ["-T", "-p", tcp]),
        # SACK reads the host's own connection's segments: the driver's capture only.
        ("TCP SACK via driver", "4",
         ["-P", "tcp", "-p", tcp, "--tcp-method", "sack", "--windows-driver"], ["-T", "-p", tcp]),
        ("TCP SACK via driver", "6",
         ["-P", "tcp", "-p", tcp, "--tcp-method", "sack", "--windows-driver"],
         ["-T", "-6", "-p", tcp]),
        ("TCP SYN socket", "4", ["-P", "tcp", "-p", tcp, "--tcp-method", "syn_socket"],
         ["-T", "-p", tcp]),
        ("TCP SYN socket", "6", ["-P", "tcp", "-p", tcp, "--tcp-method", "syn_socket"],
         ["-T", "-6", "-p", tcp]),
    ]
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    rounds = [("one run at a time", 1, args.repeat)]
    if args.in_flight:
        rounds.append((f"{args.in_flight} runs in flight", args.in_flight, args.repeat))

    failed = []
    rows = []
    for title, width, reps in rounds:
        for label, f, flags, pflags in methods:
            if only and label not in only:
                continue
            target = env[f"TRV_LAB_TARGET{f}"]
            mine, theirs = Tally(), Tally()
            meds, spread, ping_wire = baseline(f)
            base = {f: meds}
            print(f"{title}, {label} IPv{f}: ping baseline (median of {PING_COUNT}, ms): "
                  + " ".join(f"{b:.3f}" for b in base[f]) + f"; spread up to {spread:.0f} us")
            if all(w is not None for w in ping_wire):
                print(f"{title}, {label} IPv{f}: the same pings on the wire (ms): "
                      + " ".join(f"{w:.3f}" for w in ping_wire))
            else:
                ping_wire = None
            burst = None
            if width > 1:
                burst = [burst_baseline(ns, a, f == "6", width) for a in fam[f]]
                print(f"{title}, {label} IPv{f}: baseline of bursts of {width} pings (ms): "
                      + " ".join(f"{b:.3f}" for b in burst))
            for rep in range(reps):
                with captured() as cap:
                    rc, out, err = run(ns, [ours, "-q", str(width)] + one + flags + [target])
                try:
                    mine.add(ours_hops(out, width), fam[f], f"ours rep {rep + 1}", wire_of(cap))
                except (ValueError, json.JSONDecodeError) as e:
                    mine.missed.append(f"ours rep {rep + 1}: rc {rc}, {e}: {err[-300:]}")
                with captured() as cap:
                    procs = [subprocess.Popen(in_ns(ns, [peer] + pw + pflags + [target]),
                                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                              text=True) for _ in range(width)]
                    outs = [p.communicate(timeout=COMMAND_TIMEOUT_S)[0] for p in procs]
                theirs.add([h for o in outs for h in peer_hops(o)], fam[f],
                           f"traceroute rep {rep + 1}", wire_of(cap))
                time.sleep(0.1)
            for t, who in ((mine, "ours"), (theirs, "traceroute")):
                failed.extend(f"{label} IPv{f} {title}: {who}: {x}" for x in t.missed)
            rows.append((title, f"{label} IPv{f}", mine, theirs, base[f], burst, spread,
                         ping_wire))

    print()
    wired = not args.no_wire
    print("| runs | method | ours: median abs(RTT - ping) | ours: signed median "
          "| traceroute: median abs | traceroute: signed median | ratio ours/traceroute "
          "| lab's ping spread |"
          + (" ours - wire (abs, signed) | traceroute - wire (abs, signed) |" if wired else ""))
    print("|---|---|---|---|---|---|---|---|" + ("---|---|" if wired else ""))
    def row(title, name, mine, theirs, base, spread, wire, tail=""):
        a, pa = mine.abs_median_us(base), theirs.abs_median_us(base)
        r = a / pa if pa > 0 else float("nan")
        line = (f"| {title} | {name} | {a:.0f} us | {mine.signed_median_us(base):+.0f} us "
                f"| {pa:.0f} us | {theirs.signed_median_us(base):+.0f} us | {r:.2f} "
                f"| {spread:.0f} us |")
        if wire:
            for t in (mine, theirs):
                wa, ws = t.wire_us()
                line += f" {wa:.1f} us, {ws:+.1f} us |"
        print(line + tail)

    for title, name, mine, theirs, base, _, spread, _ in rows:
        row(title, name, mine, theirs, base, spread, wired)
    unsteady = [name for _, name, _, _, _, _, spread, _ in rows if spread > UNSTEADY_US]
    if unsteady:
        print(f"\nThe lab's pings varied by more than {UNSTEADY_US} us (median absolute deviation)"
              f" before: {', '.join(sorted(set(unsteady)))}. Those rows measure the lab as much"
              " as the tools; run them again on a quieter machine.")
    bursts = [r for r in rows if r[5] is not None]
    if bursts:
        print()
        print("Against bursts of pings as large as the runs in flight:")
        print()
        print("| runs | method | ours: median abs(RTT - burst ping) | ours: signed median "
              "| traceroute: median abs | traceroute: signed median | ratio ours/traceroute "
              "| lab's ping spread |")
        print("|---|---|---|---|---|---|---|---|")
        for title, name, mine, theirs, _, burst, spread, _ in bursts:
            row(title, name, mine, theirs, burst, spread, False)
    on_wire = [r for r in rows if r[7] is not None]
    if on_wire:
        print()
        print("Against the lone pings' own RTTs on the wire (the pings above as the capture saw"
              " them: without the time ping's request spent in its send call):")
        print()
        print("| runs | method | ours: median abs(RTT - ping on the wire) | ours: signed median "
              "| traceroute: median abs | traceroute: signed median | ratio ours/traceroute "
              "| lab's ping spread | ping - its wire RTT (median over hops) |")
        print("|---|---|---|---|---|---|---|---|---|")
        for title, name, mine, theirs, base, _, spread, ping_wire in on_wire:
            own = statistics.median(b - w for b, w in zip(base, ping_wire)) * 1000
            row(title, name, mine, theirs, ping_wire, spread, False, f" {own:+.1f} us |")
    for x in failed:
        print("MISSED:", x, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
