#!/usr/bin/env python3
"""Load and abuse benchmark of trelvik-traceroute-server in the network lab.

Runs inside the lab's client namespace (root, lab required):

    sudo lab/run-in-client bench/server_load.py [--build build-release]

Starts the server on the namespace's loopback (--windows-driver, for the SACK methods)
and measures it under a mixed load:

  - first, for scale, each request kind alone, one after the other (its own probing
    time);
  - then, at once: --requests concurrent GET /traceroute against the lab target, cycling
    through udp, icmp and tcp with every TCP method (syn, sack, prefer_sack, syn_socket),
    each with a few runs and end-to-end probes; --idle idle connections (half never send a
    byte, half stay kept-alive after one answered /health); --slow clients that send their
    request line and then one header byte every 200 ms, never ending their headers; and
    GET /health on a fresh connection every 50 ms. Idle and slow connections the server
    drops (its 5 s read limits) are dialled again, so they stay open for the whole load.

Prints the /health latencies (p50, p99, max), the answers' codes, how long each answer
took beyond its kind's time alone, the server's RSS and threads before, at peak and
after, and the targets. One load gives about 70 polls, whose p99 is their slowest;
--rounds N repeats the load N times on the same server and judges /health over all
their polls together:

  - every traceroute answered 200 with every hop of the lab path at its address, or 503
    within 100 ms;
  - /health p99 under 10 ms and max under 100 ms;
  - no request held longer than its own probing takes: each answer within its kind's
    time alone plus 1 s.

Exits 0 when every target is met, 1 when one is missed, 77 when it cannot run here.
Only loopback and the lab's addresses are ever contacted; every wait is bounded.
"""

import argparse
import json
import multiprocessing
import os
import selectors
import socket
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB_ENV = "/run/trv-lab/lab.env"
HEALTH_INTERVAL_S = 0.050
SLOW_BYTE_INTERVAL_S = 0.200
REQUEST_TIMEOUT_S = 60  # per traceroute request; each takes a few seconds
HEALTH_TIMEOUT_S = 5
IMMEDIATE_503_S = 0.100
HELD_SLACK_S = 1.0
HEALTH_P99_TARGET_MS = 10.0
HEALTH_MAX_TARGET_MS = 100.0

# (name, query): every protocol and TCP method. The SACK methods go through the driver
# stand-in (the raw-socket pair cannot see the connection's segments).
KINDS = [
    ("udp", "protocol=udp"),
    ("icmp", "protocol=icmp"),
    ("tcp syn", "protocol=tcp&tcp-method=syn&port={open_tcp}"),
    ("tcp sack", "protocol=tcp&tcp-method=sack&port={open_tcp}&windows-driver=true"),
    ("tcp prefer_sack", "protocol=tcp&tcp-method=prefer_sack&port={open_tcp}&windows-driver=true"),
    ("tcp syn_socket", "protocol=tcp&tcp-method=syn_socket&port={open_tcp}"),
]


def skip(reason):
    print(f"SKIP: {reason}", file=sys.stderr)
    sys.exit(77)


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def proc_status(pid):
    """VmRSS and VmHWM in MB and the thread count of `pid`, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    kb = lambda key: int(fields[key].split()[0])  # noqa: E731
    return {"rss": kb("VmRSS") / 1024.0, "hwm": kb("VmHWM") / 1024.0,
            "threads": int(fields["Threads"].strip())}


def http_get(port, path, timeout_s):
    """One GET on a fresh connection (Connection: close): (status, body, seconds) or
    (None, error text, seconds)."""
    begin = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as s:
            s.settimeout(timeout_s)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      .encode())
            data = bytearray()
            while time.monotonic() - begin < timeout_s:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return None, str(e), time.monotonic() - begin
    took = time.monotonic() - begin
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    try:
        status = int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None, f"no HTTP answer: {bytes(data[:80])!r}", took
    return status, body.decode(errors="replace"), took


class Abusers:
    """Keeps `idle` idle and `slow` slow-header connections open until stopped, dialling
    again those the server drops. One thread, one selector."""

    def __init__(self, port, idle, slow):
        self.port, self.idle, self.slow = port, idle, slow
        self.sel = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.dropped = {"silent": 0, "kept-alive": 0, "slow": 0}
        self.drop_after = []  # seconds from dial to the server's close
        self.failed_dials = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def dial(self, kind):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError:
            self.failed_dials += 1
            return
        s.setblocking(False)
        st = {"kind": kind, "since": time.monotonic(), "next": time.monotonic()}
        if kind == "kept-alive":
            s.send(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        elif kind == "slow":
            s.send(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            st["next"] += SLOW_BYTE_INTERVAL_S
        self.sel.register(s, selectors.EVENT_READ, st)

    def start(self):
        for i in range(self.idle):
            self.dial("silent" if i % 2 == 0 else "kept-alive")
        for _ in range(self.slow):
            self.dial("slow")
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            for key, _ in self.sel.select(timeout=0.05):
                s, st = key.fileobj, key.data
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:  # the server closed it: dial it again
                    self.sel.unregister(s)
                    s.close()
                    self.dropped[st["kind"]] += 1
                    self.drop_after.append(time.monotonic() - st["since"])
                    if not self.stop.is_set():
                        self.dial(st["kind"])
            now = time.monotonic()
            for key in list(self.sel.get_map().values()):
                st = key.data
                if st["kind"] == "slow" and now >= st["next"]:
                    try:
                        key.fileobj.send(b"x")
                    except OSError:
                        pass
                    st["next"] = now + SLOW_BYTE_INTERVAL_S

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        for key in list(self.sel.get_map().values()):
            self.sel.unregister(key.fileobj)
            key.fileobj.close()


def poll_health(port, pid, nice, rt_priority, done, sink):
    """GET /health on a fresh connection every HEALTH_INTERVAL_S until `done`; sends
    ([(seconds, status)], [proc_status samples]) into `sink`.

    The poller is the measuring instrument and stands for a health checker on another
    host. With rt_priority > 0 it runs under the real-time policy at that priority,
    above the lab's delay helpers (priority 1), so that its own wait for a CPU on this
    machine, shared with the load's client threads and the helpers, is not timed as the
    server's answer. The server gets no such help."""
    health, samples = [], []
    if rt_priority > 0:
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(rt_priority))
        except OSError as e:
            print(f"poller: no real-time policy ({e}); its own scheduling is timed too",
                  file=sys.stderr)
    elif nice:
        os.nice(nice)
    next_at = time.monotonic()
    while not done.is_set():
        at = time.monotonic()
        status, _, took = http_get(port, "/health", HEALTH_TIMEOUT_S)
        health.append((took, status, at))
        st = proc_status(pid)
        if st:
            samples.append(st)
        next_at += HEALTH_INTERVAL_S
        time.sleep(max(0.0, next_at - time.monotonic()))
    sink.send((health, samples))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--requests", type=int, default=100)
    ap.add_argument("--idle", type=int, default=200)
    ap.add_argument("--slow", type=int, default=20)
    ap.add_argument("--runs", type=int, default=2, help="traceroute-queries of each request")
    ap.add_argument("--e2e", type=int, default=3, help="e2e-queries of each request")
    ap.add_argument("--timeout-ms", type=int, default=500)
    ap.add_argument("--max-ttl", type=int, default=8)
    ap.add_argument("--port", type=int, default=0, help="server port (0: a free one)")
    ap.add_argument("--nice", type=int, default=0,
                    help="nice value of the server and of the /health poller (0: as this "
                         "script; negative: ahead of the machine's other work)")
    ap.add_argument("--poller-priority", type=int, default=2,
                    help="real-time priority of the /health poller (default 2, above the lab's "
                         "delay helpers; 0: the normal policy with --nice)")
    ap.add_argument("--phase", choices=("all", "lab", "local"), default="all")
    ap.add_argument("--rounds", type=int, default=1,
                    help="loads per phase; the /health targets then apply to all their polls "
                         "together (one round gives about 70, so its p99 is its slowest poll)")
    ap.add_argument("--kinds", default=",".join(k[0] for k in KINDS),
                    help="comma-separated request kinds to cycle through")
    args = ap.parse_args()
    wanted = args.kinds.split(",")
    KINDS[:] = [k for k in KINDS if k[0] in wanted]
    if not KINDS:
        sys.exit(f"no known kind in {args.kinds!r}")
    if not (1 <= args.requests <= 1000 and 0 <= args.idle <= 2000 and 0 <= args.slow <= 500):
        sys.exit("requests, idle or slow out of bounds (1..1000, 0..2000, 0..500)")
    if not 1 <= args.rounds <= 20:
        sys.exit("--rounds must be 1..20")
    if not 0 <= args.poller_priority <= 99:
        sys.exit("--poller-priority must be 0..99")

    if os.geteuid() != 0:
        skip("needs root (raw sockets)")
    env = {k: v for k, v in os.environ.items() if k.startswith("TRV_LAB_")}
    if "TRV_LAB_TARGET4" not in env:
        skip("not inside the lab (run it through lab/run-in-client)")
    binary = os.path.join(args.build, "trelvik-traceroute-server")
    if not os.access(binary, os.X_OK):
        skip(f"{binary} is not built")

    port = args.port or free_port()
    server = subprocess.Popen(
        (["nice", "-n", str(args.nice)] if args.nice else []) + [binary, "--addr", f"127.0.0.1:{port}", "--log-level", "error", "--windows-driver"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        return run(args, env, port, server)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)


def cpu_seconds(pid):
    """User + system CPU of `pid` in seconds, or 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def delay_helper_pids():
    """The lab's delay helpers (trv-delayq, one per router), from the lab's pid files."""
    pids = []
    lab_dir = os.path.dirname(LAB_ENV)
    for name in sorted(os.listdir(lab_dir)) if os.path.isdir(lab_dir) else []:
        if name.startswith("delayq-") and name.endswith(".pid"):
            try:
                with open(os.path.join(lab_dir, name), encoding="ascii") as f:
                    pids.append(int(f.read().strip()))
            except (OSError, ValueError):
                pass
    return pids


class Phase:
    """One load: where the requests go and what a correct answer names."""

    def __init__(self, name, target, open_tcp, hops):
        self.name, self.target, self.open_tcp, self.hops = name, target, open_tcp, hops


def check_document(body, kind_name, hops, runs_wanted):
    """'' when the document names every hop of the path in every run, else why not."""
    try:
        doc = json.loads(body)
    except ValueError as e:
        return f"not JSON: {e}"
    want_protocol = kind_name.split()[0]
    if doc.get("protocol") != want_protocol:
        return f"protocol {doc.get('protocol')!r}"
    runs = (doc.get("traceroute") or {}).get("runs") or []
    if len(runs) != runs_wanted:
        return f"{len(runs)} runs"
    for r, run in enumerate(runs):
        got = run.get("hops") or []
        for k, want in enumerate(hops, start=1):
            have = got[k - 1].get("ip_address") if len(got) >= k and got[k - 1] else None
            if have != want:
                return f"run {r}: hop {k} is {have!r}, not {want}"
    return ""


def run_phase(args, port, server, phase):
    """Measures one load; returns (report lines, failures)."""
    common = (f"target={phase.target}&traceroute-queries={args.runs}&e2e-queries={args.e2e}"
              f"&max-ttl={args.max_ttl}&timeout={args.timeout_ms}")

    def path_of(kind):
        return f"/traceroute?{common}&" + kind[1].format(open_tcp=phase.open_tcp)

    failures = []
    # Each kind alone: its own probing time, and a check that it works at all.
    alone = {}
    for kind in KINDS:
        status, body, took = http_get(port, path_of(kind), REQUEST_TIMEOUT_S)
        why = (check_document(body, kind[0], phase.hops, args.runs) if status == 200
               else f"{status}: {body}")
        if why:
            failures.append(f"{kind[0]} alone: {why.strip()}")
        alone[kind[0]] = took

    out, polls = [], []
    for r in range(args.rounds):
        title = f"### {phase.name}: target {phase.target}, path {' '.join(phase.hops)}"
        if args.rounds > 1:
            title += f" (round {r + 1} of {args.rounds})"
        lines, missed, hl = load_round(args, port, server, phase, path_of, alone, title)
        out += lines + [""]
        failures += missed
        polls += hl
    if args.rounds > 1:
        p50, p99, hmax = percentile(polls, 50), percentile(polls, 99), max(polls)
        over = sum(1 for t in polls if t >= HEALTH_P99_TARGET_MS)
        out += [f"### {phase.name}: /health over all {args.rounds} rounds", "",
                "| figure | value | target |", "|---|---:|---|",
                f"| /health polls | {len(polls)} | |",
                f"| /health p50 / p99 / max | {p50:.2f} / {p99:.2f} / {hmax:.2f} ms "
                f"| p99 < {HEALTH_P99_TARGET_MS:.0f} ms, max < {HEALTH_MAX_TARGET_MS:.0f} ms |",
                f"| polls of {HEALTH_P99_TARGET_MS:.0f} ms or more | {over} | |"]
        if p99 >= HEALTH_P99_TARGET_MS:
            failures.append(f"/health p99 {p99:.2f} ms over all rounds")
        if hmax >= HEALTH_MAX_TARGET_MS:
            failures.append(f"/health max {hmax:.2f} ms over all rounds")
    return out, [f"{phase.name}: {f}" for f in failures]


def load_round(args, port, server, phase, path_of, alone, title):
    """One load of the server; returns (report lines, failures, /health times in ms).
    With several rounds the /health targets apply to all rounds' polls together."""
    failures = []
    time.sleep(1)
    before = proc_status(server.pid)
    helpers = delay_helper_pids()
    helper_cpu = sum(cpu_seconds(p) for p in helpers)
    server_cpu = cpu_seconds(server.pid)

    abusers = Abusers(port, args.idle, args.slow)
    abusers.start()
    time.sleep(0.5)  # the idle and slow connections are in before the requests
    # The poller is a process of its own, so that the request threads here never delay
    # its measurements.
    load_done = multiprocessing.Event()
    results, sink = multiprocessing.Pipe(duplex=False)
    poller = multiprocessing.Process(target=poll_health,
                                     args=(port, server.pid, args.nice, args.poller_priority, load_done, sink), daemon=True)
    poller.start()
    load_begin = time.monotonic()
    kinds = [KINDS[i % len(KINDS)] for i in range(args.requests)]
    with ThreadPoolExecutor(max_workers=args.requests) as pool:
        answers = list(pool.map(lambda k: (k[0], *http_get(port, path_of(k), REQUEST_TIMEOUT_S)),
                                kinds))
    load_wall = time.monotonic() - load_begin
    time.sleep(0.5)  # /health goes on a moment after the last answer
    load_done.set()
    health, samples = results.recv() if results.poll(HEALTH_TIMEOUT_S + 5) else ([], [])
    poller.join(timeout=5)
    load_cpu = {"server": cpu_seconds(server.pid) - server_cpu,
                "helpers": sum(cpu_seconds(p) for p in helpers) - helper_cpu}
    abusers.close()
    peak = proc_status(server.pid)
    time.sleep(2)
    after = proc_status(server.pid)

    codes = {}
    held = []
    for name, status, body, took in answers:
        codes[status] = codes.get(status, 0) + 1
        if status == 200:
            why = check_document(body, name, phase.hops, args.runs)
            if why:
                failures.append(f"{name}: {why}")
            held.append((took - alone[name], name, took))
        elif not (status == 503 and took < IMMEDIATE_503_S):
            failures.append(f"{name}: {status} after {took * 1000:.0f} ms: {body.strip()[:200]}")
    slowest = [f"{t * 1000:.0f} ms at {at - load_begin:+.2f} s"
               for t, _, at in sorted(health, reverse=True)[:5]]
    health = [h[:2] for h in health]
    hl = [t * 1000 for t, _ in health]
    health_codes = {}
    for _, s in health:
        health_codes[s] = health_codes.get(s, 0) + 1
    if any(s != 200 for _, s in health):
        failures.append(f"/health answers: {health_codes}")
    p50, p99, hmax = percentile(hl, 50), percentile(hl, 99), max(hl) if hl else float("nan")
    worst = max(held) if held else (0.0, "", 0.0)
    rss_peak = max([s["rss"] for s in samples] + [peak["rss"] if peak else 0])
    threads_peak = max([s["threads"] for s in samples] + [0])
    if args.rounds == 1 and p99 >= HEALTH_P99_TARGET_MS:
        failures.append(f"/health p99 {p99:.2f} ms")
    if args.rounds == 1 and hmax >= HEALTH_MAX_TARGET_MS:
        failures.append(f"/health max {hmax:.2f} ms")
    if held and worst[0] >= HELD_SLACK_S:
        failures.append(f"{worst[1]} took {worst[2] * 1000:.0f} ms, "
                        f"{worst[0] * 1000:.0f} ms beyond its time alone")

    def mb(st, key="rss"):
        return f"{st[key]:.1f}" if st else "gone"

    def counts(d):
        return ", ".join(f"{c}: {n}" for c, n in sorted(d.items(), key=str))

    out = [title, "",
           "| kind | alone (ms) | under load: answers | median (ms) | max (ms) |",
           "|---|---:|---:|---:|---:|"]
    for kind in KINDS:
        mine = [took * 1000 for name, _, _, took in answers if name == kind[0]]
        out.append(f"| {kind[0]} | {alone[kind[0]] * 1000:.0f} | {len(mine)} | "
                   f"{statistics.median(mine):.0f} | {max(mine):.0f} |")
    drops = ", ".join(f"{k} {n}" for k, n in abusers.dropped.items())
    after_s = (f"{min(abusers.drop_after):.1f}-{max(abusers.drop_after):.1f} s"
               if abusers.drop_after else "-")
    out += ["", "| figure | value | target |", "|---|---:|---|",
            f"| traceroute answers | {counts(codes)} | 200 with every hop, or 503 within "
            f"{IMMEDIATE_503_S * 1000:.0f} ms |",
            f"| load wall time | {load_wall * 1000:.0f} ms | |",
            f"| longest beyond its kind alone | {worst[0] * 1000:.0f} ms ({worst[1]}, "
            f"{worst[2] * 1000:.0f} ms) | < {HELD_SLACK_S * 1000:.0f} ms |",
            f"| /health polls | {len(hl)} ({counts(health_codes)}) | all 200 |",
            f"| /health p50 | {p50:.2f} ms | |",
            f"| /health p99 | {p99:.2f} ms | < {HEALTH_P99_TARGET_MS:.0f} ms |",
            f"| /health max | {hmax:.2f} ms | < {HEALTH_MAX_TARGET_MS:.0f} ms |",
            f"| slowest /health (time into the load) | {'; '.join(slowest)} | |",
            f"| server RSS before / peak / after | {mb(before)} / {rss_peak:.1f} / {mb(after)} MB "
            f"| |",
            f"| server threads before / peak / after | {before['threads'] if before else '-'} / "
            f"{threads_peak} / {after['threads'] if after else '-'} | |",
            f"| CPU during the load: server / lab delay helpers | {load_cpu['server']:.2f} s / "
            f"{load_cpu['helpers']:.2f} s (of {2 * load_wall:.1f} s on 2 CPUs) | |",
            f"| waiting connections dropped by the server | {drops} (after {after_s}); "
            f"failed dials {abusers.failed_dials} | |"]
    return out, failures, hl


def run(args, env, port, server):
    for _ in range(100):  # up to 10 s for the server to listen
        status, _, _ = http_get(port, "/health", 1)
        if status == 200:
            break
        if server.poll() is not None:
            sys.exit(f"the server ended: {server.stderr.read().decode(errors='replace')}")
        time.sleep(0.1)
    else:
        sys.exit("the server does not answer /health")

    hops = [env[f"TRV_LAB_HOP{k}_4"] for k in range(1, int(env["TRV_LAB_HOPS"]) + 1)]
    phases = []
    if args.phase in ("all", "lab"):
        phases.append(Phase("lab path", env["TRV_LAB_TARGET4"], env["TRV_LAB_OPEN_TCP"], hops))
    # The client's own address: the same server work (raw sockets, captures, threads)
    # without the routers, whose delay helpers spin at real-time priority while packets are
    # held and leave the rest of the machine little CPU under this load. TCP goes to a
    # listener of this script (SACK on, as Linux has it by default).
    listener = None
    if args.phase in ("all", "local"):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((env["TRV_LAB_CLIENT4"], 0))
        listener.listen(1024)
        phases.append(Phase("local path", env["TRV_LAB_CLIENT4"],
                            str(listener.getsockname()[1]), [env["TRV_LAB_CLIENT4"]]))
    print(f"server: {os.path.join(args.build, 'trelvik-traceroute-server')} on "
          f"127.0.0.1:{port}; load average {os.getloadavg()[0]:.1f} at the start")
    print(f"load: {args.requests} concurrent /traceroute (traceroute-queries {args.runs}, "
          f"e2e-queries {args.e2e}, max-ttl {args.max_ttl}, timeout {args.timeout_ms} ms; "
          f"kinds in turn: {', '.join(k[0] for k in KINDS)}), {args.idle} idle connections "
          f"({(args.idle + 1) // 2} silent, {args.idle // 2} kept-alive after one /health), "
          f"{args.slow} slow-header clients, GET /health on a fresh connection every "
          f"{HEALTH_INTERVAL_S * 1000:.0f} ms")
    failures = []
    try:
        for phase in phases:
            out, missed = run_phase(args, port, server, phase)
            print()
            print("\n".join(out))
            failures += missed
    finally:
        if listener:
            listener.close()
    if server.poll() is not None:
        failures.append(f"the server ended with status {server.returncode}")
    print()
    if failures:
        print(f"MISSED ({len(failures)}):")
        for f in failures[:40]:
            print(f"  {f}")
        return 1
    print("all targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
