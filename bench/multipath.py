#!/usr/bin/env python3
"""Multipath discovery on the lab's load balancers: ours beside scamper's tracelb and
dublin-traceroute, in one run, against the topology's ground truth.

The lab (root) must be up with its default 4 routers (`lab/netlab up`); for each mode of
its multipath switch (l4: Linux multipath routes hashing ports; th4: a hash over the
first four transport bytes, ICMP's checksum included; packet: per-packet) the benchmark
sets the switch, reads `netlab multipath-truth` and runs, from the client namespace:

  ours      trelvik-traceroute --multipath --format json [-P tcp -p 443] [--ipv6] TARGET
            (read: the document's "multipath" member; "n/a" when the binary has no
            --multipath)
  scamper   scamper -O json -c 'tracelb -P udp-dport|tcp-sport|icmp-echo' -i TARGET
            (IPv6 UDP: udp-sport)
  dublin    dublin-traceroute TARGET --npaths 20 --max-ttl 8 (IPv4 UDP only; its
            trace.json)

and prints per mode and tool: nodes found of the truth's (a node is a TTL and the
address answering there), links found of the truth's (TTL, from, to), false links (found
but not in the truth: a link of a silent node counts as neither), probes sent, and wall
time as a ratio to scamper's run of the same protocol, family and mode. The switch is left as
it was found.

    sudo TRV_LAB_PREFIX=ml- bench/multipath.py --build build [--modes l4,th4,packet]

Exits 0 when every tool that ran produced a result, 1 otherwise, 77 when it cannot run.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETLAB = os.path.join(ROOT, "lab", "netlab")
PREFIX = os.environ.get("TRV_LAB_PREFIX", "trv-")
CLIENT_NS = f"{PREFIX}client"
RUN_TIMEOUT_S = 90  # one tool's run
MODES = ("l4", "th4", "packet")
DUBLIN_PATHS = 20
DUBLIN_MAX_TTL = 8


def skip(reason):
    print(f"SKIP: {reason}", file=sys.stderr)
    sys.exit(77)


def netlab(*args):
    r = subprocess.run([NETLAB, *args], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        sys.exit(f"netlab {' '.join(args)} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def lab_env():
    env = {}
    for line in netlab("env").splitlines():
        k, sep, v = line.partition("=")
        if sep:
            env[k] = v
    return env


def truth(fam):
    nodes, links = set(), set()
    for line in netlab("multipath-truth", f"v{fam}").splitlines():
        rec = json.loads(line)
        if rec["type"] == "node":
            nodes.add((rec["ttl"], rec["address"]))
        elif rec["type"] == "link":
            links.add((rec["ttl"], rec["from"], rec["to"]))
    return nodes, links


def in_client(cmd, cwd=None):
    """Runs cmd in the client namespace; (stdout, wall seconds). Bounded in time: past
    RUN_TIMEOUT_S the process group this call started is killed (scamper leaves a helper
    process that would hold the pipes open)."""
    start = time.monotonic()
    proc = subprocess.Popen(["ip", "netns", "exec", CLIENT_NS, *cmd], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=cwd, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=10)
        raise RuntimeError(f"timed out after {RUN_TIMEOUT_S} s")
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError(f"exit {proc.returncode}: {err.strip()[-200:]}")
    return out, wall


# Each reader returns (nodes, links, probes sent): nodes {(ttl, addr)}, links
# {(ttl, from, to)} with None for a silent node's address.

def read_ours(out):
    mp = json.loads(out).get("multipath")
    if mp is None:
        raise RuntimeError("the document has no multipath member")
    nodes = {(n["ttl"], n["ip_address"]) for n in mp["nodes"] if n["ip_address"]}
    links = {(l["ttl"], l["from"], l["to"]) for l in mp["links"]}
    return nodes, links, mp["probes_sent"]


def read_scamper(out):
    """scamper's tracelb JSON. Each node lists, per link, the hops its probes met beyond
    it, every hop with its probes (a probe's TTL is that of the hop it reached). A node's
    hops grouped by TTL form the way to its next node: the node leads to every hop of the
    first TTL, and a TTL's hops to the next TTL's (all of them where either TTL has one
    hop, else where a probe flow met both)."""
    nodes, links, probes = set(), set(), 0
    for line in out.splitlines():
        doc = json.loads(line)
        if doc.get("type") != "tracelb":
            continue
        probes += doc.get("probec", 0)
        first = doc.get("firsthop", 1)
        for i, node in enumerate(doc.get("nodes", [])):
            a = node.get("addr")
            if i == 0 and a:
                nodes.add((first, a))
            groups = {}  # ttl -> {addr: flow ids}
            for chain in node.get("links", []):
                for hop in chain:
                    for p in hop.get("probes", []):
                        groups.setdefault(p["ttl"], {}).setdefault(hop.get("addr"), set()).add(
                            p.get("flowid"))
            prev = {a: None}
            for t in sorted(groups):
                for b in groups[t]:
                    if b:
                        nodes.add((t, b))
                    for pa, pflows in prev.items():
                        if len(prev) == 1 or len(groups[t]) == 1 or pflows & groups[t][b]:
                            links.add((t - 1, pa, b))
                prev = groups[t]
    return nodes, links, probes


def read_dublin(trace):
    """dublin-traceroute's trace.json: per flow (destination port) its probe per TTL."""
    nodes, links, probes = set(), set(), 0
    for hops in trace["flows"].values():
        path = {}
        for h in hops:
            probes += 1
            got = h.get("received")
            path[h["sent"]["ip"]["ttl"]] = got["ip"]["src"] if got else None
        dest = None
        for t in sorted(path):
            a = path[t]
            if a:
                nodes.add((t, a))
            if t - 1 in path and dest is None:
                links.add((t - 1, path[t - 1], a))
            if a == trace_dst(trace):
                dest = t
    return nodes, links, probes


def trace_dst(trace):
    for hops in trace["flows"].values():
        for h in hops:
            return h["sent"]["ip"]["dst"]
    return None


def score(found, want):
    nodes, links, probes = found
    want_nodes, want_links = want
    real = {l for l in links if l[1] is not None and l[2] is not None}
    return {"nodes": len(nodes & want_nodes), "nodes_of": len(want_nodes),
            "links": len(real & want_links), "links_of": len(want_links),
            "false": len(real - want_links), "probes": probes}


def tools(args, env, fam):
    # scamper 20211212's udp-dport over IPv6 sends its first probe, reads the answer and
    # sends nothing more; udp-sport works.
    scamper_udp = {4: "udp-dport", 6: "udp-sport"}
    """(name, protocol, command, reader, cwd-needing) for one family."""
    target = env[f"TRV_LAB_TARGET{fam}"]
    port = env["TRV_LAB_OPEN_TCP"]
    # One run and no end-to-end probes beside the discovery, so that its wall time is the
    # discovery's; the probes' wait is a second, as dublin-traceroute's.
    ours = [args.ours, "--multipath", "--format", "json", "-q", "1", "-Q", "0", "-m",
            str(DUBLIN_MAX_TTL), "--timeout", "1000"] + (["--ipv6"] if fam == 6 else [])
    out = [
        ("ours", "udp", ours + [target], "ours"),
        ("ours", "tcp", ours + ["-P", "tcp", "-p", port, target], "ours"),
        ("ours", "icmp", ours + ["-P", "icmp", target], "ours"),
        ("scamper", "udp", ["scamper", "-O", "json", "-c", f"tracelb -P {scamper_udp[fam]}", "-i",
                            target], "scamper"),
        ("scamper", "icmp", ["scamper", "-O", "json", "-c", "tracelb -P icmp-echo", "-i", target],
         "scamper"),
    ]
    out.append(("scamper", "tcp", ["scamper", "-O", "json", "-c",
                                   f"tracelb -P tcp-sport -d {port}", "-i", target], "scamper"))
    if fam == 4:
        out.append(("dublin", "udp", ["dublin-traceroute", target, f"--npaths={DUBLIN_PATHS}",
                                      f"--max-ttl={DUBLIN_MAX_TTL}"], "dublin"))
    return out


def ours_knows_multipath(binary):
    if not binary or not os.access(binary, os.X_OK):
        return False
    r = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    return "--multipath" in r.stdout + r.stderr


def run_one(cmd, reader):
    if reader == "dublin":
        with tempfile.TemporaryDirectory(prefix="mlab-dublin-") as d:
            _, wall = in_client(cmd, cwd=d)
            with open(os.path.join(d, "trace.json")) as f:
                return read_dublin(json.load(f)), wall
    out, wall = in_client(cmd)
    return (read_ours(out) if reader == "ours" else read_scamper(out)), wall


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build dir holding trelvik-traceroute")
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--families", default="4,6")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs of each tool per mode and family (1..20): the row counts the "
                         "complete ones (every node and link, no false link) and gives the "
                         "first run's figures, the median probes and wall time")
    args = ap.parse_args()
    if not 1 <= args.repeat <= 20:
        sys.exit("--repeat must be 1..20")
    modes = [m for m in args.modes.split(",") if m]
    if not set(modes) <= set(MODES):
        sys.exit(f"modes are {', '.join(MODES)}")
    if os.geteuid() != 0:
        skip("needs root (the lab, raw sockets)")
    if shutil.which("scamper") is None:
        skip("scamper is not installed (scripts/setup)")
    st = subprocess.run([NETLAB, "status"], capture_output=True, text=True, timeout=60)
    if st.returncode != 0:
        skip(f"the lab {PREFIX} is not up and healthy (lab/netlab up)")
    env = lab_env()
    if env.get("TRV_LAB_ROUTERS") != "4" or env.get("TRV_LAB_ECMP") != "0":
        sys.exit("wants the default lab: 4 routers, the ecmp switch off")
    args.ours = next((p for p in (os.path.join(args.build, "trelvik-traceroute"),
                                  os.path.join(args.build, "src", "cmd", "trelvik-traceroute"))
                      if os.access(p, os.X_OK)), None)
    have_ours = ours_knows_multipath(args.ours)
    have_dublin = shutil.which("dublin-traceroute") is not None
    families = [int(f) for f in args.families.split(",") if f]
    before = env.get("TRV_LAB_MULTIPATH", "off")
    rows, failed = [], False
    try:
        for mode in modes:
            netlab("set", "multipath", mode)
            for fam in families:
                want = truth(fam)
                base_wall = {}  # protocol -> scamper's wall time
                for name, proto, cmd, reader in tools(args, env, fam):
                    row = {"mode": mode, "fam": fam, "tool": name, "proto": proto}
                    if (name == "ours" and not have_ours) or (name == "dublin" and not have_dublin):
                        row["na"] = "no --multipath" if name == "ours" else "not installed"
                        rows.append(row)
                        continue
                    runs = []
                    try:
                        for _ in range(args.repeat):
                            runs.append(run_one(cmd, reader))
                    except (RuntimeError, subprocess.TimeoutExpired, ValueError, KeyError) as e:
                        row["na"] = f"failed: {e}"[:120]
                        failed = True
                        rows.append(row)
                        continue
                    found, wall = runs[0]
                    if found[2] == 0:
                        row["na"] = "sent no probe"
                        failed = True
                        rows.append(row)
                        continue
                    row.update(score(found, want))
                    scores = [score(f, want) for f, _ in runs]
                    row["complete"] = sum(1 for sc in scores if sc["nodes"] == sc["nodes_of"] and
                                          sc["links"] == sc["links_of"] and sc["false"] == 0)
                    row["probes"] = statistics.median(sc["probes"] for sc in scores)
                    wall = statistics.median(w for _, w in runs)
                    row["wall"] = wall
                    if name == "scamper":
                        base_wall[proto] = wall
                    rows.append(row)
                for row in rows:
                    if (row["mode"] == mode and row["fam"] == fam and "wall" in row and
                            row["tool"] != "scamper" and row["proto"] in base_wall):
                        row["wall_ratio"] = row["wall"] / base_wall[row["proto"]]
    finally:
        netlab("set", "multipath", before)

    print(f"lab {PREFIX}: 4 routers, delay {int(env['TRV_LAB_DELAY_US']) // 1000} ms per link; "
          f"ours: {args.ours or 'none'}")
    print("| mode | family | tool | protocol | nodes found | links found | false links | "
          f"complete of {args.repeat} | probes sent | wall time / scamper's |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        fam = f"IPv{r['fam']}"
        if "na" in r:
            print(f"| {r['mode']} | {fam} | {r['tool']} | {r['proto']} | n/a ({r['na']}) | | | | | |")
            continue
        ratio = f"{r['wall_ratio']:.2f}" if "wall_ratio" in r else ""
        print(f"| {r['mode']} | {fam} | {r['tool']} | {r['proto']} | {r['nodes']}/{r['nodes_of']} | "
              f"{r['links']}/{r['links_of']} | {r['false']} | {r['complete']} | {r['probes']:g} | "
              f"{ratio} |")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
