#!/usr/bin/env python3
"""Scale benchmark: trelvik-traceroute-server tracing thousands of targets at once, beside scamper.

Runs inside the lab's client namespace (root; a lab with extra target addresses):

    sudo lab/netlab up --routers 3 --target-addrs 4000:200 --delayq build-release/lab/trv-delayq
    sudo lab/run-in-client bench/scale.py [--counts 100,1000,4000] [--methods udp,icmp,tcp]
                                          [--rounds 3] [--neighbour] [--probes N]

For every count N and method (UDP, ICMP, TCP SYN to the target's open port), --rounds
times, the two tools one after the other (taking turns at going first):

  - ours: a fresh server (the Release build) on the namespace's loopback, N concurrent
    `GET /traceroute`, one per distinct target address, each one run without end-to-end
    probes. The server's CPU is utime + stime from /proc/<pid>/stat before the first
    request and after the last answer; wall time runs from the first connect to the last
    answer; peak RSS is VmHWM; peak threads and open descriptors are sampled from /proc
    every 20 ms by a process of its own, and with them the drops of the namespace's raw
    sockets (/proc/net/raw, raw6: answers the kernel had no room for);
  - scamper on the same N addresses (`trace -P udp-paris | icmp-paris | tcp -d PORT`, one
    probe per hop, the same wait and largest TTL) at its highest rate, -p 10000 packets a
    second, with no window (-w 0: every target at once), its CPU and max RSS from wait4
    (bench/rusage_exec), its JSON output read for completeness.

For both, the whole machine's softirq CPU over the burst (/proc/stat): the kernel's
delivery of every received packet to each raw socket that may want it is charged to no
process, so the process CPU alone would not show it. A trace is complete when its last hop is the target at the lab's hop count (ours: the
document's last hop; scamper: a COMPLETED trace with the target at that TTL).

--neighbour: scamper traces N targets while the server traces N others at the same time
(one raw-socket prober beside the other); --probes N: N concurrent default `GET /probe`
(3 runs, max TTL 30, 3 s timeout, 10 end-to-end probes; no scrape timeout header).

Both tools get 65536 descriptors (RLIMIT_NOFILE, inherited from this script; the hard
limit where raising it is not allowed, as in a container without CAP_SYS_RESOURCE), and the
server `--max-connections` and `--max-connections-per-client` above N, so that its own
limits do not turn the load away: what fails under it is counted, never hidden.

Exits 0 when every trace of ours and every probe succeeded, 1 otherwise, 77 when it cannot
run here. Only loopback and the lab's addresses are contacted; every wait is bounded.
"""

import argparse
import errno
import json
import multiprocessing
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cost
import server_load

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOFILE = 65536
MAX_COUNT = 10000
SAMPLE_INTERVAL_S = 0.020
SCAMPER_PPS = 10000  # scamper's highest rate
# Bounds: the whole burst of requests, one scamper run, the server's start and stop.
BURST_TIMEOUT_S = 300
SCAMPER_TIMEOUT_S = 300
START_TIMEOUT_S = 10
STOP_TIMEOUT_S = 40


def methods(open_tcp):
    """name -> (our query, scamper's trace method)."""
    return {
        "udp": ("protocol=udp", "udp-paris"),
        "icmp": ("protocol=icmp", "icmp-paris"),
        "tcp": (f"protocol=tcp&tcp-method=syn&port={open_tcp}", f"tcp -d {open_tcp}"),
    }


LABELS = {"udp": "UDP", "icmp": "ICMP", "tcp": "TCP SYN"}


def fire(port, paths, timeout_s):
    """GETs every path at once from one thread, each on a connection of its own.

    Returns ([(status or None, body or error text, seconds to the answer)], wall seconds
    from the first connect to the last answer)."""
    sel = selectors.DefaultSelector()
    results = [None] * len(paths)
    begin = time.monotonic()
    last = begin

    def finish(i, sock, status, body):
        nonlocal last
        now = time.monotonic()
        last = max(last, now)
        results[i] = (status, body, now - begin)
        if sock is not None:
            sel.unregister(sock)
            sock.close()

    for i, path in enumerate(paths):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            results[i] = (None, f"connect: {os.strerror(err)}", 0.0)
            continue
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        sel.register(s, selectors.EVENT_WRITE, [i, request.encode(), bytearray()])
    deadline = begin + timeout_s
    while sel.get_map() and time.monotonic() < deadline:
        for key, events in sel.select(timeout=min(1.0, max(0.0, deadline - time.monotonic()))):
            s, (i, request, data) = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    finish(i, s, None, f"connect: {os.strerror(err)}")
                    continue
                try:
                    s.send(request)  # a few hundred bytes: the send buffer takes them
                except OSError as e:
                    finish(i, s, None, f"send: {e}")
                    continue
                sel.modify(s, selectors.EVENT_READ, key.data)
                continue
            try:
                chunk = s.recv(65536)
            except OSError as e:
                finish(i, s, None, f"recv: {e}")
                continue
            if chunk:
                data += chunk
                continue
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            try:
                status = int(head.split(b" ", 2)[1])
            except (IndexError, ValueError):
                finish(i, s, None, f"no HTTP answer: {bytes(data[:80])!r}")
                continue
            finish(i, s, status, body.decode(errors="replace"))
    for key in list(sel.get_map().values()):
        finish(key.data[0], key.fileobj, None, f"no answer within {timeout_s} s")
    return results, last - begin


def raw_socket_drops(seen):
    """Updates `seen` (socket inode -> drops) from /proc/net/raw and raw6 of this
    namespace: the answers the kernel could not queue on a full raw socket."""
    for table in ("/proc/net/raw", "/proc/net/raw6"):
        try:
            with open(table, encoding="ascii") as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) >= 13:
                inode, drops = fields[9], int(fields[-1])
                seen[inode] = max(seen.get(inode, 0), drops)


def softirq_seconds():
    """The whole machine's softirq CPU so far (/proc/stat): where the kernel delivers a
    received packet to every raw socket that may want it, charged to no process."""
    with open("/proc/stat", encoding="ascii") as f:
        fields = f.readline().split()  # cpu user nice system idle iowait irq softirq ...
    return int(fields[7]) / os.sysconf("SC_CLK_TCK")


def sample(pid, done, sink):
    """Peak threads and open descriptors of `pid`, and the raw sockets' drops in this
    namespace, read every SAMPLE_INTERVAL_S until `done`; sends {"threads", "fds",
    "drops"} into `sink`. A socket's drops after its last sample are missed, so "drops"
    is a lower bound."""
    peak = {"threads": 0, "fds": 0}
    seen = {}
    while not done.is_set():
        st = server_load.proc_status(pid)
        try:
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            fds = 0
        if st:
            peak["threads"] = max(peak["threads"], st["threads"])
        peak["fds"] = max(peak["fds"], fds)
        raw_socket_drops(seen)
        time.sleep(SAMPLE_INTERVAL_S)
    peak["drops"] = sum(seen.values())
    sink.send(peak)


class Server:
    """A fresh server for one measurement, its stderr in a temporary file."""

    def __init__(self, binary, slots):
        self.port = server_load.free_port()
        self.log = tempfile.TemporaryFile()
        self.started = 0
        self.proc = subprocess.Popen(
            [binary, "--addr", f"127.0.0.1:{self.port}", "--log-level", "error",
             "--max-connections", str(slots), "--max-connections-per-client", str(slots)],
            stdout=subprocess.DEVNULL, stderr=self.log)
        for _ in range(int(START_TIMEOUT_S / 0.1)):
            status, _, _ = server_load.http_get(self.port, "/health", 1)
            if status == 200:
                self.started = os.fstat(self.log.fileno()).st_size  # past the start-up lines
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.stop()
        sys.exit(f"the server did not start: {' / '.join(self.stderr()[-5:])}")

    def stderr(self):
        """The lines the server wrote on stderr once started (at --log-level error: its
        errors)."""
        self.log.seek(self.started)
        return self.log.read().decode(errors="replace").splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()


def burst(binary, paths):
    """One fresh server, every path at once: (answers, figures)."""
    server = Server(binary, len(paths) + 64)
    try:
        pid = server.proc.pid
        done = multiprocessing.Event()
        results, sink = multiprocessing.Pipe(duplex=False)
        sampler = multiprocessing.Process(target=sample, args=(pid, done, sink), daemon=True)
        sampler.start()
        time.sleep(0.1)
        cpu0, soft0 = server_load.cpu_seconds(pid), softirq_seconds()
        answers, wall = fire(server.port, paths, BURST_TIMEOUT_S)
        cpu, soft = server_load.cpu_seconds(pid) - cpu0, softirq_seconds() - soft0
        done.set()
        peak = results.recv() if results.poll(5) else {"threads": 0, "fds": 0, "drops": 0}
        sampler.join(timeout=5)
        st = server_load.proc_status(pid)
        alive = server.proc.poll() is None
        errors = server.stderr()
        figures = {"cpu_s": cpu, "softirq_s": soft, "wall_s": wall, "hwm_mb": st["hwm"] if st else float("nan"),
                   "threads": peak["threads"], "fds": peak["fds"], "drops": peak["drops"],
                   "alive": alive,
                   "errors": len(errors), "first_error": errors[0][:300] if errors else ""}
        return answers, figures
    finally:
        server.stop()


def why_incomplete(body, target, nhops):
    """"" when a /traceroute document's last hop is `target` at TTL `nhops`, else what
    it shows instead (short, so that reasons can be counted)."""
    try:
        runs = json.loads(body)["traceroute"]["runs"]
    except (ValueError, KeyError, TypeError):
        return "no document"
    if not runs:
        return "no runs"
    if len(runs) != 1:
        return f"{len(runs)} runs"
    hops = runs[0].get("hops") or []
    if not hops:
        return "no hops"
    last = hops[-1]
    if last.get("ip_address") == target and last.get("ttl") == nhops:
        return ""
    answered = sum(1 for h in hops if h.get("ip_address"))
    who = "the target" if last.get("ip_address") == target else (
        "a router" if last.get("ip_address") else "no one")
    return f"{len(hops)} hops, {answered} answered, last by {who}"


def scamper_complete(trace, nhops):
    """Whether a scamper trace (JSON) reached its target at TTL `nhops`."""
    return trace.get("stop_reason") == "COMPLETED" and any(
        h.get("addr") == trace.get("dst") and h.get("probe_ttl") == nhops
        for h in trace.get("hops") or [])


def code_counts(answers, codes=None):
    """Adds the answers' statuses (or, for none, the client's error) to `codes`."""
    codes = {} if codes is None else codes
    for status, body, _ in answers:
        key = str(status) if status is not None else body.split(":")[0]
        codes[key] = codes.get(key, 0) + 1
    return codes


def format_codes(codes):
    return ", ".join(f"{k}: {n}" for k, n in sorted(codes.items()))


def count_codes(answers):
    return format_codes(code_counts(answers))


def run_ours(binary, targets, query, nhops):
    paths = [f"/traceroute?target={t}&{query}" for t in targets]
    answers, fig = burst(binary, paths)
    reasons = {}
    fig["first_bad"] = next((f"{status}: {body.strip()[:200]}" for status, body, _ in answers
                             if status != 200), "")
    for (status, body, _), t in zip(answers, targets):
        why = why_incomplete(body, t, nhops) if status == 200 else f"status {status}"
        if why:
            reasons[why] = reasons.get(why, 0) + 1
    fig["complete"] = len(targets) - sum(reasons.values())
    fig["codes"] = code_counts(answers)
    fig["answers"] = format_codes(fig["codes"])
    # The two most common ways a trace fell short.
    fig["short"] = "; ".join(f"{n}x {why}" for why, n in
                             sorted(reasons.items(), key=lambda r: -r[1])[:2])
    return fig


def run_scamper(ns, launcher, targets, trace_cmd, nhops):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", prefix="scale-") as f:
        f.write("\n".join(targets) + "\n")
        f.flush()
        cmd = ["scamper", "-O", "json", "-p", str(SCAMPER_PPS), "-w", "0", "-c", trace_cmd,
               "-f", f.name]
        soft0 = softirq_seconds()
        ru, out = cost.run_measured(ns, launcher, cmd, SCAMPER_TIMEOUT_S)
        soft = softirq_seconds() - soft0
    done = set()
    for line in out.splitlines():
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if doc.get("type") == "trace" and scamper_complete(doc, nhops):
            done.add(doc["dst"])
    return {"cpu_s": ru["cpu_s"], "softirq_s": soft, "wall_s": ru["wall_s"], "maxrss_mb": ru["maxrss_kb"] / 1024,
            "complete": len(done & set(targets)), "exit": ru["exit"]}


def probe_metrics(body):
    """The gauges of a /probe answer (name -> value), without labels."""
    values = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            if "{" not in name:
                try:
                    values[name] = float(value)
                except ValueError:
                    pass
    return values


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--counts", default="100,1000,4000", help="target counts (default 100,1000,4000)")
    ap.add_argument("--methods", default="udp,icmp,tcp", help="of udp, icmp, tcp")
    ap.add_argument("--timeout-ms", type=int, default=1000,
                    help="each probe's wait for an answer, ours and scamper's (whole seconds)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of each count and method (medians; default 3)")
    ap.add_argument("--neighbour", action="store_true",
                    help="also: scamper and the server tracing --neighbour-count targets "
                         "each at the same time")
    ap.add_argument("--neighbour-count", type=int, default=1000)
    ap.add_argument("--neighbour-method", default="udp")
    ap.add_argument("--probes", type=int, default=0,
                    help="also: this many concurrent default GET /probe (0: none)")
    args = ap.parse_args()

    if os.geteuid() != 0:
        server_load.skip("needs root (raw sockets)")
    env = os.environ
    if "TRV_LAB_TARGET4" not in env:
        server_load.skip("not inside the lab (run it through lab/run-in-client)")
    binary = os.path.join(os.path.abspath(args.build), "trelvik-traceroute-server")
    launcher = os.path.join(os.path.abspath(args.build), "bench", "rusage_exec")
    for p in (binary, launcher):
        if not os.access(p, os.X_OK):
            server_load.skip(f"{p} is not built (targets trelvik-traceroute-server rusage_exec)")
    if subprocess.run(["sh", "-c", "command -v scamper"], capture_output=True).returncode:
        server_load.skip("scamper is not installed (scripts/setup)")
    try:
        counts = [int(c) for c in args.counts.split(",") if c]
    except ValueError:
        sys.exit("--counts wants integers")
    known = methods(env["TRV_LAB_OPEN_TCP"])
    wanted = [m for m in args.methods.split(",") if m]
    if any(m not in known for m in wanted) or args.neighbour_method not in known:
        sys.exit(f"methods are {', '.join(known)}")
    if not 1 <= args.timeout_ms <= 10000 or args.timeout_ms % 1000:
        sys.exit("--timeout-ms must be 1000..10000 in whole seconds (scamper's wait)")
    addrs = int(env.get("TRV_LAB_TARGET_ADDRS4", "0"))
    need = max(counts + [2 * args.neighbour_count if args.neighbour else 0, args.probes])
    if any(not 1 <= c <= MAX_COUNT for c in counts) or not 0 <= args.probes <= MAX_COUNT \
            or not 1 <= args.neighbour_count <= MAX_COUNT // 2:
        sys.exit(f"counts must be 1..{MAX_COUNT}")
    if not 1 <= args.rounds <= 20:
        sys.exit("--rounds must be 1..20")
    if addrs < need:
        server_load.skip(f"the lab's target has {addrs} extra IPv4 addresses, {need} wanted "
                         f"(lab/netlab up --target-addrs {need})")
    targets = subprocess.run([os.path.join(ROOT, "lab", "netlab"), "addrs", "v4"],
                             capture_output=True, text=True, timeout=60, check=True).stdout.split()
    nhops = int(env["TRV_LAB_HOPS"])
    max_ttl = nhops + 2
    ns = env["TRV_LAB_CLIENT_NS"]
    # Raising the hard limit needs CAP_SYS_RESOURCE, which a container may lack: then the
    # soft limit goes up to the hard one, and the header says which it was.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    nofile = NOFILE
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, max(NOFILE, hard)))
    except (ValueError, OSError):
        nofile = hard
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    common = f"traceroute-queries=1&e2e-queries=0&max-ttl={max_ttl}&timeout={args.timeout_ms}"
    wait_s = args.timeout_ms // 1000

    def scamper_cmd(m):
        return f"trace -P {known[m][1]} -q 1 -w {wait_s} -m {max_ttl}"

    print(f"lab: {env['TRV_LAB_ROUTERS']} routers, target at hop {nhops}, "
          f"{int(env['TRV_LAB_DELAY_US'])} us per link each way; {addrs} target addresses; "
          f"load average {os.getloadavg()[0]:.1f} at the start; descriptors (ulimit -n) "
          f"{nofile} for both tools", flush=True)
    print(f"ours: GET /traceroute?target=<addr>&<method>&{common}; scamper -p {SCAMPER_PPS} "
          f"-w 0 -c '{scamper_cmd('udp')}' (-P icmp-paris, tcp -d {env['TRV_LAB_OPEN_TCP']})",
          flush=True)
    failed = []
    rows = []
    t0 = time.monotonic()
    for n in counts:
        for k, m in enumerate(wanted):
            chosen = targets[:n]
            ours_rounds, peer_rounds = [], []
            for r in range(args.rounds):
                runs = [(ours_rounds, lambda: run_ours(binary, chosen, f"{known[m][0]}&{common}",
                                                       nhops)),
                        (peer_rounds, lambda: run_scamper(ns, launcher, chosen, scamper_cmd(m),
                                                          nhops))]
                if (k + r) % 2:  # neither tool always goes first
                    runs.reverse()
                for sink, fn in runs:
                    sink.append(fn())
                    time.sleep(1)
                ours, peer = ours_rounds[-1], peer_rounds[-1]
                if ours["complete"] != n or not ours["alive"]:
                    failed.append(
                        f"N={n} {m} round {r + 1}: ours {ours['complete']}/{n} complete "
                        f"({ours['answers']}; {ours['short']})"
                        + (f"; a failed answer: {ours['first_bad']}" if ours["first_bad"] else "")
                        + ("" if ours["alive"] else "; the server died")
                        + (f"; {ours['errors']} error lines, the first: {ours['first_error']}"
                           if ours["errors"] else ""))
                print(f"  N={n} {m} round {r + 1}: ours {ours['complete']}/{n} in "
                      f"{ours['wall_s']:.1f} s, scamper {peer['complete']}/{n} in "
                      f"{peer['wall_s']:.1f} s ({time.monotonic() - t0:.0f} s)",
                      file=sys.stderr, flush=True)
            rows.append((n, m, ours_rounds, peer_rounds))

    def med(rounds, key):
        return statistics.median(r[key] for r in rounds)

    print(f"\nMedians of {args.rounds} rounds; complete: over all rounds. CPU per target = the "
          "process's user + system CPU over N; ratios = ours / scamper; RSS = peak (VmHWM for "
          "ours, max RSS from wait4 for scamper); threads and descriptors: the server's peaks, "
          "sampled every 20 ms; raw-socket drops: answers the kernel found no room for on the "
          "server's raw sockets (at least; from /proc/net/raw, raw6); machine softirq CPU: "
          "/proc/stat's softirq time over the burst, every process's and CPU's (the kernel's "
          "packet delivery, charged to no process).\n")
    print("| N | method | ours CPU / target | scamper CPU / target | CPU ratio | ours peak RSS "
          "| scamper max RSS | ours peak threads | ours peak fds | ours wall | scamper wall "
          "| wall ratio | complete ours | complete scamper | ours answers, all rounds "
          "| ours raw-socket drops | machine softirq CPU: ours / scamper |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    for n, m, o, p in rows:
        oc, pc, ow, pw = med(o, "cpu_s"), med(p, "cpu_s"), med(o, "wall_s"), med(p, "wall_s")
        total = n * len(o)
        codes = {}
        for r in o:
            for code, count in r["codes"].items():
                codes[code] = codes.get(code, 0) + count
        print(f"| {n} | {LABELS[m]} | {oc * 1e3 / n:.2f} ms | {pc * 1e3 / n:.2f} ms "
              f"| {cost.ratio(oc, pc)} | {med(o, 'hwm_mb'):.1f} MB | {med(p, 'maxrss_mb'):.1f} MB "
              f"| {med(o, 'threads'):.0f} | {med(o, 'fds'):.0f} | {ow:.2f} s | {pw:.2f} s "
              f"| {cost.ratio(ow, pw)} | {sum(r['complete'] for r in o)}/{total} "
              f"| {sum(r['complete'] for r in p)}/{total} | {format_codes(codes)} "
              f"| {med(o, 'drops'):.0f} | {med(o, 'softirq_s'):.2f} s / {med(p, 'softirq_s'):.2f} s |")

    if args.neighbour:
        n, m = args.neighbour_count, args.neighbour_method
        mine, theirs = targets[:n], targets[n:2 * n]
        peer = {}
        thread = threading.Thread(target=lambda: peer.update(
            run_scamper(ns, launcher, theirs, scamper_cmd(m), nhops)))
        thread.start()
        ours = run_ours(binary, mine, f"{known[m][0]}&{common}", nhops)
        thread.join(timeout=SCAMPER_TIMEOUT_S + 30)
        print(f"\nNeighbours ({LABELS[m]}): the server traces {n} targets while scamper traces "
              f"{n} others, both started at once.\n")
        print("| tool | complete | wall | CPU / target |")
        print("|---|---:|---:|---:|")
        print(f"| ours | {ours['complete']}/{n} | {ours['wall_s']:.2f} s "
              f"| {ours['cpu_s'] * 1e3 / n:.2f} ms |")
        if peer:
            print(f"| scamper | {peer['complete']}/{n} | {peer['wall_s']:.2f} s "
                  f"| {peer['cpu_s'] * 1e3 / n:.2f} ms |")
        else:
            print("| scamper | did not end | | |")
        if ours["complete"] != n:
            failed.append(f"neighbours: ours {ours['complete']}/{n} complete ({ours['answers']}; "
                          f"{ours['short']})")

    if args.probes:
        n = args.probes
        answers, fig = burst(binary, [f"/probe?target={t}" for t in targets[:n]])
        ok = reached = 0
        for status, body, _ in answers:
            g = probe_metrics(body) if status == 200 else {}
            if g.get("trelvik_probe_success") == 1:
                ok += 1
                if (g.get("trelvik_destination_reached_ratio") == 1
                        and g.get("trelvik_destination_hops") == nhops):
                    reached += 1
        slowest = max(t for _, _, t in answers)
        print(f"\nDefault probes: {n} concurrent GET /probe?target=<addr> (3 runs, max TTL 30, "
              "3 s timeout, 10 end-to-end probes), no scrape timeout header.\n")
        print("| figure | value |")
        print("|---|---:|")
        print(f"| answers | {count_codes(answers)} |")
        print(f"| trelvik_probe_success 1 | {ok}/{n} |")
        print(f"| every run reached the target at hop {nhops} | {reached}/{n} |")
        print(f"| slowest answer | {slowest:.2f} s |")
        print(f"| server CPU / probe | {fig['cpu_s'] * 1e3 / n:.2f} ms |")
        print(f"| server peak RSS / threads / fds | {fig['hwm_mb']:.1f} MB / {fig['threads']} "
              f"/ {fig['fds']} |")
        print(f"| raw-socket drops (at least) | {fig['drops']} |")
        if ok != n:
            failed.append(f"probes: {ok}/{n} succeeded ({count_codes(answers)})")

    print(f"\n{time.monotonic() - t0:.0f} s in all.")
    if failed:
        print("\nFailures:", file=sys.stderr)
        for f in failed:
            print(f"  {f[:600]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
