#!/usr/bin/env python3
"""Stitched paths: does each run of a method keep to one way through the lab's load balancers?

Runs inside the lab's client namespace, with the multipath topology on:

    sudo lab/netlab set multipath th4      # or l4
    sudo lab/run-in-client bench/flows.py [--build DIR] [--requests 5] [--runs 5]

For every method (UDP, TCP SYN, the socket method, ICMP, ICMP with --icmp-paris; UDP and
ICMP over IPv6 too) it makes --requests requests of --runs runs each with
`trelvik-traceroute --format json` and reads every run's hops against the topology's ground
truth (`netlab multipath-truth`): a run is stitched when two consecutive answered hops are
no link of the topology (its hops came from different ways), or an address answers at a TTL
where no way has it. Prints a table: stitched runs of all, and the distinct paths the runs
took (a method that keeps its flow shows a few, each of them real).

Exits 0 when it ran, 77 when it cannot run here. Only the lab's addresses are probed; every
run is bounded in time.
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_TIMEOUT_S = 120

METHODS = [
    # (name, family, flags)
    ("UDP", "v4", ["-P", "udp"]),
    ("TCP SYN", "v4", ["-P", "tcp", "--tcp-method", "syn", "-p", "OPEN"]),
    ("TCP over sockets (syn_socket)", "v4", ["-P", "tcp", "--tcp-method", "syn_socket", "-p",
                                             "OPEN"]),
    ("ICMP", "v4", ["-P", "icmp"]),
    ("ICMP --icmp-paris", "v4", ["-P", "icmp", "--icmp-paris"]),
    ("UDP", "v6", ["-P", "udp", "--ipv6"]),
    ("ICMP", "v6", ["-P", "icmp", "--ipv6"]),
    ("ICMP --icmp-paris", "v6", ["-P", "icmp", "--ipv6", "--icmp-paris"]),
]


def netlab(*args):
    return subprocess.run([os.path.join(ROOT, "lab", "netlab"), *args], capture_output=True,
                          text=True, timeout=60, check=True).stdout


def truth(fam):
    nodes, links = set(), set()
    for line in netlab("multipath-truth", fam).splitlines():
        if not line.strip():
            continue
        e = json.loads(line)
        if e["type"] == "node":
            nodes.add((e["ttl"], e["address"]))
        elif e["type"] == "link":
            links.add((e["ttl"], e["from"], e["to"]))
    return nodes, links


def stitched(hops, nodes, links):
    """Whether a run's hops are no path of the topology, and the path as a tuple."""
    path = []
    for h in hops or []:
        path.append((h["ttl"], h.get("ip_address") or None))
    bad = False
    for (t, a) in path:
        if a is not None and (t, a) not in nodes:
            bad = True
    for (t1, a), (t2, b) in zip(path, path[1:]):
        if a is None or b is None or t2 != t1 + 1:
            continue
        if (t1, a, b) not in links:
            bad = True
    return bad, tuple(a for _, a in path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--requests", type=int, default=5)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    if not 1 <= args.requests <= 20 or not 1 <= args.runs <= 20:
        sys.exit("--requests and --runs must be 1..20")
    binary = os.path.join(args.build, "trelvik-traceroute")
    if not os.access(binary, os.X_OK):
        print(f"skip: no {binary}")
        sys.exit(77)
    env = os.environ  # lab/run-in-client exports the lab's variables
    mode = env.get("TRV_LAB_MULTIPATH", "")
    try:
        truths = {fam: truth(fam) for fam in ("v4", "v6")}
    except subprocess.CalledProcessError:
        print("skip: the lab's multipath topology is off (lab/netlab set multipath th4)")
        sys.exit(77)
    targets = {"v4": env["TRV_LAB_TARGET4"], "v6": env["TRV_LAB_TARGET6"]}
    print(f"lab multipath mode: {mode or '?'}; {args.requests} requests x {args.runs} runs per method")
    print()
    print("| method | family | stitched runs | distinct paths |")
    print("|---|---|---:|---:|")
    for name, fam, flags in METHODS:
        nodes, links = truths[fam]
        bad = total = 0
        paths = set()
        for _ in range(args.requests):
            # TCP probes the target's open port (TRV_LAB_OPEN_TCP).
            flags = [env["TRV_LAB_OPEN_TCP"] if f == "OPEN" else f for f in flags]
            cmd = [binary, targets[fam], *flags, "-q", str(args.runs), "-Q", "0", "-m", "8",
                   "--timeout", "1000", "--format", "json"]
            try:
                out = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                continue
            if out.returncode != 0:
                print(f"  {name} {fam}: {out.stderr.strip()[:200]}", file=sys.stderr)
                continue
            doc = json.loads(out.stdout)
            for run in (doc.get("traceroute", {}).get("runs") or []):
                s, p = stitched(run.get("hops"), nodes, links)
                total += 1
                bad += s
                paths.add(p)
        print(f"| {name} | {fam} | {bad} of {total} | {len(paths)} |")


if __name__ == "__main__":
    main()
