"""The RTT each probe really had on the wire, from a capture on the client's interface.

A hop RTT can be judged against ping only as far as the lab's delays hold still: when
many probes cross the lab at once its delay helpers release some of them late, and a
tool that reports those late answers exactly reads "off" against lone pings. The capture
is the reference that moves with the lab: the kernel stamps every frame the client's
interface sends and receives (outgoing at the device, incoming on arrival), so for each
probe and its answer the difference of the two stamps is the RTT the tool should report.

    with Capture(ns, ifname) as cap:
        run the command
    rtts = wire_rtts(cap.frames(), client_addrs)   # answering address -> [RTT ms, ...]

Probes and answers are paired as the tools pair them: an ICMP error by the quoted header
(destination, protocol and the first 8 bytes of the transport header: ports and length or
sequence, or the echo identifier and sequence); an echo reply by identifier and sequence;
a TCP answer from the target by the acknowledged sequence of a SYN, or by a SACK block
covering a data segment (the first block: the segment that arrived last). Frames the capture cannot pair (neighbour discovery, the
handshake's own segments) are skipped.
"""

import ipaddress
import os
import signal
import struct
import subprocess
import tempfile
import time

CAPTURE_READY_S = 5
# tcpdump's kernel ring hands a block of frames over when it fills or after its timeout
# (1 s); waiting that long before stopping it, rather than asking for every frame at once
# (--immediate-mode), keeps it from waking up for each frame while the tools are timed.
CAPTURE_FLUSH_S = 1.2
CAPTURE_SNAPLEN = 256
PCAP_NANO_MAGIC = 0xA1B23C4D
LINKTYPE_ETHERNET = 1
ETH_P_IP, ETH_P_IPV6 = 0x0800, 0x86DD
PROTO_ICMP, PROTO_TCP, PROTO_UDP, PROTO_ICMPV6 = 1, 6, 17, 58


class Capture:
    """tcpdump in namespace ns on interface ifname while the with-block runs."""

    def __init__(self, ns, ifname):
        self.ns, self.ifname = ns, ifname
        self.path = None
        self.proc = None

    def __enter__(self):
        fd, self.path = tempfile.mkstemp(suffix=".pcap", prefix="trv-wire-")
        os.close(fd)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "tcpdump", "-i", self.ifname, "-n", "-U", "-B",
             "8192", "-s", str(CAPTURE_SNAPLEN), "--time-stamp-precision=nano", "-w",
             self.path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # tcpdump says "listening on ..." once its socket is bound: nothing sent after that
        # is missed.
        deadline = time.monotonic() + CAPTURE_READY_S
        line = ""
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if "listening on" in line or not line:
                break
        if "listening on" not in line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"tcpdump did not start: {line.strip()}")
        return self

    def __exit__(self, *exc):
        time.sleep(CAPTURE_FLUSH_S)
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=CAPTURE_READY_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        return False

    def frames(self):
        """(stamp in ns, frame bytes) of every frame captured; the file is removed."""
        try:
            with open(self.path, "rb") as f:
                return list(read_pcap(f.read()))
        finally:
            os.unlink(self.path)


def read_pcap(data):
    magic, = struct.unpack_from("<I", data, 0)
    if magic != PCAP_NANO_MAGIC:
        raise ValueError(f"not a nanosecond pcap file (magic {magic:#x})")
    linktype, = struct.unpack_from("<I", data, 20)
    if linktype != LINKTYPE_ETHERNET:
        raise ValueError(f"link type {linktype}, not Ethernet")
    off = 24
    while off + 16 <= len(data):
        sec, nsec, caplen, _ = struct.unpack_from("<IIII", data, off)
        off += 16
        yield sec * 1_000_000_000 + nsec, data[off:off + caplen]
        off += caplen


def _ip(frame):
    """(version, src, dst, protocol, transport bytes, transport length from the IP header)
    of an Ethernet frame, or None. The bytes stop at the snap length; the length does not.
    IPv6 extension headers are not walked: the probes and answers here carry none."""
    if len(frame) < 14:
        return None
    etype, = struct.unpack_from("!H", frame, 12)
    p = frame[14:]
    if etype == ETH_P_IP and len(p) >= 20:
        ihl = (p[0] & 0x0F) * 4
        return 4, p[12:16], p[16:20], p[9], p[ihl:], struct.unpack_from("!H", p, 2)[0] - ihl
    if etype == ETH_P_IPV6 and len(p) >= 40:
        return 6, p[8:24], p[24:40], p[6], p[40:], struct.unpack_from("!H", p, 4)[0]
    return None


def _quoted(version, icmp):
    """The key of the packet an ICMP error quotes, or None when it is not an error."""
    kind = icmp[0]
    errors = (3, 11) if version == 4 else (1, 3)
    if kind not in errors or len(icmp) < 8:
        return None
    inner = icmp[8:]
    if version == 4 and len(inner) >= 28:
        ihl = (inner[0] & 0x0F) * 4
        return inner[16:20], inner[9], bytes(inner[ihl:ihl + 8])
    if version == 6 and len(inner) >= 48:
        return inner[24:40], inner[6], bytes(inner[40:48])
    return None


def _sack_blocks(tcp):
    """The SACK blocks (left, right) of a TCP header's options."""
    hlen = (tcp[12] >> 4) * 4
    opts, blocks, i = tcp[20:hlen], [], 0
    while i < len(opts):
        kind = opts[i]
        if kind == 0:
            break
        if kind == 1:
            i += 1
            continue
        if i + 1 >= len(opts) or opts[i + 1] < 2:
            break
        ln = opts[i + 1]
        if kind == 5:
            for j in range(i + 2, i + ln - 7, 8):
                blocks.append(struct.unpack_from("!II", opts, j))
        i += ln
    return blocks


def wire_rtts(frames, client_addrs):
    """Answering address (text) -> RTTs in ms of the probes it answered, in capture order.

    client_addrs: the client's own addresses (packed bytes), to tell probes from answers."""
    sent = {}       # probe key -> send stamp (the last probe with that key)
    echo = {}       # (peer, id, seq) -> send stamp
    syn = {}        # (peer, sport, dport, seq + 1) -> send stamp
    data = []       # (peer, sport, dport, seq, end, stamp) of data segments
    out = {}
    for stamp, frame in frames:
        ip = _ip(frame)
        if ip is None:
            continue
        version, src, dst, proto, t, tlen = ip
        if src in client_addrs:
            if len(t) >= 8:
                sent[(dst, proto, bytes(t[:8]))] = stamp
            if proto in (PROTO_ICMP, PROTO_ICMPV6) and len(t) >= 8 and t[0] in (8, 128):
                echo[(dst, t[4:6], t[6:8])] = stamp
            if proto == PROTO_TCP and len(t) >= 20:
                sport, dport, seq = struct.unpack_from("!HHI", t, 0)
                flags = t[13]
                if flags & 0x02:
                    syn[(dst, sport, dport, (seq + 1) & 0xFFFFFFFF)] = stamp
                payload = tlen - (t[12] >> 4) * 4
                if payload > 0:
                    data.append((dst, sport, dport, seq, seq + payload, stamp))
            continue
        if dst not in client_addrs:
            continue
        sent_at = None
        if proto in (PROTO_ICMP, PROTO_ICMPV6) and len(t) >= 8:
            q = _quoted(version, t)
            if q is not None:
                sent_at = sent.pop(q, None)
            elif t[0] in (0, 129):
                sent_at = echo.pop((src, t[4:6], t[6:8]), None)
        elif proto == PROTO_TCP and len(t) >= 20:
            sport, dport, _, ack = struct.unpack_from("!HHII", t, 0)
            sent_at = syn.pop((src, dport, sport, ack), None)
            blocks = _sack_blocks(t) if sent_at is None else []
            if blocks:
                # The first block reports the segment that arrived last (RFC 2018).
                left, right = blocks[0]
                hits = [d for d in data if d[0] == src and d[1] == dport and d[2] == sport
                        and left <= d[3] and d[4] <= right]
                if hits:
                    sent_at = max(h[5] for h in hits)  # the segment that set off the answer
        if sent_at is not None and sent_at <= stamp:
            addr = str(ipaddress.ip_address(bytes(src)))
            out.setdefault(addr, []).append((stamp - sent_at) / 1e6)
    return out
