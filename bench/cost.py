#!/usr/bin/env python3
"""Cost benchmark: CPU, max RSS, page faults and wall time of trelvik-traceroute beside Debian traceroute.

Runs inside the lab's client namespace (root, lab required). Every figure is a process
total from wait4 (rusage_exec, a static launcher: see bench/rusage_exec.cpp for why not
os.wait4 straight from Python), the median of --repeat rounds; in each round ours and the
peer run one after the other, so both see the same moment of the machine. Page faults
(minor and major) do not move with the machine's load as CPU does: where a change's CPU is
lost in the noise, they still tell whether it touched fewer pages.

    sudo bench/cost.py [--build build-release] [--repeat 5] [--default-request] [--baseline DIR]

Measured:
  - `trelvik-traceroute version`, and /bin/true for scale;
  - one UDP, ICMP and TCP SYN run to the lab target (-q 1 -Q 0 -m HOPS+2 --timeout 500),
    each beside `traceroute -n -q 1 -w 0.5 -m HOPS+2` (-I, -T -p 443); the UDP run also
    beside `traceroute -N 1`, which sends one probe at a time as ours does;
  - with --default-request, the default request (3 runs, max TTL 30, 3 s timeout, 50 e2e
    probes; about 50 s each) beside `traceroute -n` with its defaults;
  - process CPU of 1, 10 and 50 concurrent UDP runs in one process (concurrent_runs);
  - with --baseline DIR, every command of ours also from another build (an earlier commit)
    in the same rounds, so that a change is measured against what it changed.

Exits 0 when every command found every hop of the lab path, 1 otherwise, 77 when it
cannot run here (not root, no lab, no traceroute).
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB_ENV = "/run/trv-lab/lab.env"
# Bounds of every command: a single run takes well under a second, the default request
# about 50 s, 50 concurrent runs a few seconds.
SHORT_TIMEOUT_S = 30
DEFAULT_REQUEST_TIMEOUT_S = 180
CONCURRENT_TIMEOUT_S = 120
MAX_REPEAT = 50
MAX_CONCURRENT = 500


def skip(reason):
    print(f"SKIP: {reason}", file=sys.stderr)
    sys.exit(77)


def read_lab_env():
    env = {}
    with open(LAB_ENV, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                env[k] = v
    return env


def ensure_lab(build):
    """Uses a healthy lab as it is; brings it up only when it is down (it is shared)."""
    netlab = os.path.join(ROOT, "lab", "netlab")
    st = subprocess.run([netlab, "status"], capture_output=True, text=True, timeout=60)
    if st.returncode == 0:
        return
    if st.returncode == 3:
        delayq = os.path.join(build, "lab", "trv-delayq")
        up = subprocess.run([netlab, "up", "--delayq", delayq], timeout=300)
        if up.returncode != 0:
            sys.exit(f"lab/netlab up failed ({up.returncode})")
        return
    if st.returncode == 77:
        skip("the lab cannot run here")
    # Degraded: someone else's lab state; repairing it is not this benchmark's call.
    sys.exit(f"lab is degraded (lab/netlab status exit {st.returncode}):\n{st.stdout}")


def run_measured(ns, launcher, cmd, timeout_s):
    """Runs cmd in the namespace under the launcher; returns (rusage dict, stdout)."""
    full = ["ip", "netns", "exec", ns, launcher] + cmd
    proc = subprocess.Popen(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the group this call started, nothing else
        proc.communicate(timeout=10)
        raise RuntimeError(f"timed out after {timeout_s} s: {' '.join(cmd)}")
    m = re.search(r"^RUSAGE (\{.*\})$", err, re.M)
    if m is None:
        raise RuntimeError(f"no rusage from {' '.join(cmd)} (exit {proc.returncode}): "
                           f"{err[-500:]}")
    ru = json.loads(m.group(1))
    ru["cpu_s"] = ru["utime_s"] + ru["stime_s"]
    ru["stderr"] = err[: m.start()].strip()
    return ru, out


def check_ours(out, hops):
    """"" when every run of the document found every hop of the lab path, else why not."""
    try:
        doc = json.loads(out)
    except json.JSONDecodeError as e:
        return f"not JSON: {e}"
    runs = doc.get("traceroute", {}).get("runs") or []
    if not runs:
        return "no runs"
    for i, run in enumerate(runs):
        got = run.get("hops") or []
        for k, want in enumerate(hops, 1):
            if len(got) < k or got[k - 1].get("ip_address") != want:
                return f"run {i + 1}: hop {k} is not {want}"
    return ""


def check_peer(out, hops):
    """The same for traceroute's text output (-n): the first address of each hop line."""
    found = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(\d+)\s+(\S+)", line)
        if m:
            found[int(m.group(1))] = m.group(2)
    for k, want in enumerate(hops, 1):
        if found.get(k) != want:
            return f"hop {k} is {found.get(k, 'missing')}, not {want}"
    return ""


def median_of(samples, key):
    return statistics.median(s[key] for s in samples)


def cpu_ms_rss_mb(samples):
    """The medians of a command's CPU (ms) and max RSS (MB)."""
    return median_of(samples, "cpu_s") * 1e3, median_of(samples, "maxrss_kb") / 1024


def ratio(ours, peer):
    return f"{ours / peer:.2f}" if peer > 0 else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"),
                    help="Release build directory (default: build-release)")
    ap.add_argument("--repeat", type=int, default=5, help="rounds per figure (median), 1..50")
    ap.add_argument("--default-request", action="store_true",
                    help="also measure the default request (about 50 s a round)")
    ap.add_argument("--default-repeat", type=int, default=None,
                    help="rounds for the default request (default: --repeat)")
    ap.add_argument("--baseline", default=None,
                    help="another Release build directory whose trelvik-traceroute runs beside ours")
    ap.add_argument("--concurrency", default="1,10,50",
                    help="run counts for the concurrent-runs figure (default 1,10,50)")
    args = ap.parse_args()

    if os.geteuid() != 0:
        skip("needs root (network namespaces, raw sockets)")
    if not 1 <= args.repeat <= MAX_REPEAT:
        sys.exit(f"--repeat must be 1..{MAX_REPEAT}")
    default_repeat = args.default_repeat or args.repeat
    if not 1 <= default_repeat <= MAX_REPEAT:
        sys.exit(f"--default-repeat must be 1..{MAX_REPEAT}")
    counts = [int(c) for c in args.concurrency.split(",") if c]
    if any(not 1 <= c <= MAX_CONCURRENT for c in counts):
        sys.exit(f"--concurrency counts must be 1..{MAX_CONCURRENT}")
    peer = shutil.which("traceroute")
    if peer is None:
        skip("Debian traceroute is not installed (scripts/setup)")
    build = os.path.abspath(args.build)
    ours = os.path.join(build, "trelvik-traceroute")
    launcher = os.path.join(build, "bench", "rusage_exec")
    concurrent = os.path.join(build, "bench", "concurrent_runs")
    baseline = None
    if args.baseline:
        baseline = os.path.join(os.path.abspath(args.baseline), "trelvik-traceroute")
        if not os.access(baseline, os.X_OK):
            sys.exit(f"missing {baseline}: build trelvik-traceroute there first")
    for p in (ours, launcher, concurrent):
        if not os.access(p, os.X_OK):
            sys.exit(f"missing {p}: build the targets trelvik-traceroute rusage_exec "
                     "concurrent_runs in a Release build")

    ensure_lab(build)
    env = read_lab_env()
    ns = env["TRV_LAB_CLIENT_NS"]
    target = env["TRV_LAB_TARGET4"]
    nhops = int(env["TRV_LAB_HOPS"])
    hops = [env[f"TRV_LAB_HOP{k}_4"] for k in range(1, nhops + 1)]
    open_tcp = env["TRV_LAB_OPEN_TCP"]
    max_ttl = str(nhops + 2)
    one_run = ["-q", "1", "-Q", "0", "-m", max_ttl, "--timeout", "500"]
    peer_run = ["-n", "-q", "1", "-w", "0.5", "-m", max_ttl]

    # (label, ours cmd, ours check, peer label, peer cmd, peer check, timeout, rounds)
    pairs = [
        ("`version` (peer: `/bin/true`, for scale)", [ours, "version"], None,
         "/bin/true", ["/bin/true"], None, SHORT_TIMEOUT_S, args.repeat),
        (f"one UDP run (`{' '.join(one_run)}`)", [ours] + one_run + [target], check_ours,
         f"traceroute {' '.join(peer_run)}", [peer] + peer_run + [target], check_peer,
         SHORT_TIMEOUT_S, args.repeat),
        # Ours sends one probe per TTL, SendDelay apart, and waits for each; traceroute sends
        # up to 16 at once by default and waits once for them all. -N 1 is traceroute one
        # probe at a time, each sent when the last one's answer is in (without its -z
        # pacing, which it waits out spinning on the clock).
        ("one UDP run, peer one probe at a time", [ours] + one_run + [target], check_ours,
         f"traceroute -N 1 {' '.join(peer_run)}", [peer, "-N", "1"] + peer_run + [target],
         check_peer, SHORT_TIMEOUT_S, args.repeat),
        ("one ICMP run (`-P icmp`)", [ours, "-P", "icmp"] + one_run + [target], check_ours,
         f"traceroute -I {' '.join(peer_run)}", [peer, "-I"] + peer_run + [target], check_peer,
         SHORT_TIMEOUT_S, args.repeat),
        (f"one TCP SYN run (`-P tcp -p {open_tcp}`)",
         [ours, "-P", "tcp", "-p", open_tcp] + one_run + [target], check_ours,
         f"traceroute -T -p {open_tcp} {' '.join(peer_run)}",
         [peer, "-T", "-p", open_tcp] + peer_run + [target], check_peer,
         SHORT_TIMEOUT_S, args.repeat),
    ]
    if args.default_request:
        pairs.append(("default request (3 runs, -m 30, 3 s timeout, 50 e2e probes)",
                      [ours, target], check_ours, "traceroute -n (its defaults)",
                      [peer, "-n", target], check_peer, DEFAULT_REQUEST_TIMEOUT_S,
                      default_repeat))

    failures = []
    rows = []
    t0 = time.monotonic()
    for label, ocmd, ocheck, plabel, pcmd, pcheck, timeout_s, rounds in pairs:
        osamples, psamples, bsamples = [], [], []
        for i in range(rounds):
            order = [(ocmd, ocheck, osamples, "ours"), (pcmd, pcheck, psamples, plabel)]
            if baseline:
                order.append(([baseline] + ocmd[1:], ocheck, bsamples, "baseline"))
                # Neither build always runs first.
                if i % 2:
                    order.reverse()
            for cmd, check, samples, who in order:
                ru, out = run_measured(ns, launcher, cmd, timeout_s)
                why = f"exit {ru['exit']}: {ru['stderr'][-300:]}" if ru["exit"] != 0 else ""
                if not why and check is not None:
                    why = check(out, hops)
                if why:
                    failures.append(f"{label} [{who}] round {i + 1}: {why}")
                samples.append(ru)
            print(f"  {label}: round {i + 1}/{rounds} done ({time.monotonic() - t0:.0f} s)",
                  file=sys.stderr)
        rows.append((label, plabel, osamples, psamples, bsamples))

    crow = []
    for n in counts:
        samples = []
        for i in range(args.repeat):
            ru, out = run_measured(ns, launcher, [concurrent, str(n), target] + hops,
                                   CONCURRENT_TIMEOUT_S)
            try:
                res = json.loads(out.strip().splitlines()[-1])
            except (json.JSONDecodeError, IndexError):
                raise RuntimeError(f"concurrent_runs {n}: no result line: {out!r} {ru['stderr']}")
            if res["ok"] != n:
                failures.append(f"{n} concurrent runs round {i + 1}: {res['ok']}/{n} found every "
                                f"hop ({res['first_failure']})")
            ru.update(res)
            samples.append(ru)
        print(f"  {n} concurrent runs done ({time.monotonic() - t0:.0f} s)", file=sys.stderr)
        crow.append((n, samples))

    print(f"\nMedians of {args.repeat} rounds"
          + (f" ({default_repeat} for the default request)" if args.default_request else "")
          + "; CPU = user + system from wait4, ms; max RSS in MB; ratio = ours / peer.\n")
    print("| measurement | peer | peer CPU | ours CPU | CPU ratio | peer max RSS | ours max RSS "
          "| RSS ratio | peer page faults | ours page faults | peer wall | ours wall |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, plabel, os_, ps, _ in rows:
        (oc, orss), (pc, prss) = cpu_ms_rss_mb(os_), cpu_ms_rss_mb(ps)
        ow, pw = median_of(os_, "wall_s") * 1e3, median_of(ps, "wall_s") * 1e3
        print(f"| {label} | `{plabel}` | {pc:.1f} ms | {oc:.1f} ms | {ratio(oc, pc)} "
              f"| {prss:.2f} | {orss:.2f} | {ratio(orss, prss)} | {median_of(ps, 'faults'):.0f} "
              f"| {median_of(os_, 'faults'):.0f} | {pw:.0f} ms | {ow:.0f} ms |")

    if baseline:
        print(f"\nThe same commands of the baseline build ({baseline}), in the same rounds:\n")
        print("| measurement | baseline CPU | ours CPU | ours / baseline | baseline max RSS "
              "| ours max RSS | baseline page faults | ours page faults |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for label, _, os_, _, bs in rows:
            (oc, orss), (bc, brss) = cpu_ms_rss_mb(os_), cpu_ms_rss_mb(bs)
            print(f"| {label} | {bc:.2f} ms | {oc:.2f} ms | {ratio(oc, bc)} | {brss:.2f} "
                  f"| {orss:.2f} | {median_of(bs, 'faults'):.0f} | {median_of(os_, 'faults'):.0f} |")

    print("\nConcurrent UDP runs in one process (`concurrent_runs N`): process CPU from wait4, "
          "CPU of the runs alone (getrusage after minus before starting them).\n")
    print("| runs | process CPU | CPU of the runs | per run | CPU / CPU of 1 run "
          "| max RSS | wall | runs that found every hop |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    base = None
    for n, samples in crow:
        cpu = median_of(samples, "cpu_s") * 1e3
        runs_cpu = median_of(samples, "cpu_runs_s") * 1e3
        if base is None and n == 1:
            base = cpu
        ok = sum(s["ok"] for s in samples)
        print(f"| {n} | {cpu:.1f} ms | {runs_cpu:.1f} ms | {runs_cpu / n:.2f} ms "
              f"| {ratio(cpu, base) if base else '-'} | {median_of(samples, 'maxrss_kb') / 1024:.2f} MB "
              f"| {median_of(samples, 'wall_s') * 1e3:.0f} ms | {ok}/{n * len(samples)} |")

    if failures:
        print("\nFailures:", file=sys.stderr)
        for f in failures:
            print(f"  {f}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
