// The TCP SYN method over ordinary sockets: one connection attempt per TTL through a
// winconn::Conn, in increasing TTL order, until the target accepts or MaxTTL is probed.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "common/probe_tally.h"
#include "common/utils.h"
#include "log/log.h"
#include "tcp/tcpv4.h"
#include "tcp/utils.h"
#include "winconn/winconn.h"

namespace trelvik::tcp {
namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// The run configuration as a record with its field names, for the debug line at the
// start of a run.
std::string configText(const TCPv4& t) {
  return text::Record({{"Target", ipBytesText(t.Target)},
                       {"srcIP", ipBytesText(t.srcIP)},
                       {"srcPort", std::to_string(t.srcPort)},
                       {"DestPort", std::to_string(t.DestPort)},
                       {"MinTTL", std::to_string(t.MinTTL)},
                       {"MaxTTL", std::to_string(t.MaxTTL)},
                       {"Delay", FormatDuration(t.Delay)},
                       {"Timeout", FormatDuration(t.Timeout)},
                       {"ParisTracerouteMode", boolText(t.ParisTracerouteMode)},
                       {"LoosenICMPSrc", boolText(t.LoosenICMPSrc)},
                       {"UseWindowsDriver", boolText(t.UseWindowsDriver)},
                       {"baseSeqNumber", std::to_string(t.baseSeqNumber)},
                       {"basePacketID", std::to_string(t.basePacketID)}},
                      true);
}

// A hop as a record with its field names; the trace line is the one place where the
// ICMP type and code of a hop show.
std::string hopText(const result::TracerouteHop& h) {
  std::string names = "[";
  for (size_t i = 0; i < h.ReverseDns.size(); ++i) {
    if (i > 0) names += ' ';
    names += h.ReverseDns[i];
  }
  names += ']';
  return text::Record({{"TTL", std::to_string(h.TTL)},
                       {"IPAddress", ipBytesText(h.IPAddress.AsSlice())},
                       {"RTT", fmt::format("{}", h.RTT)},
                       {"Reachable", boolText(h.Reachable)},
                       {"ReverseDns", names},
                       {"IsDest", boolText(h.IsDest)},
                       {"Port", std::to_string(h.Port)},
                       {"ICMPType", std::to_string(h.ICMPType)},
                       {"ICMPCode", std::to_string(h.ICMPCode)}},
                      true);
}

// Whether err is the end of the caller's context (its own error, passed up unchanged).
bool contextEnded(const Error& err) {
  return errors::Is(err, ErrCanceled()) || errors::Is(err, ErrDeadlineExceeded());
}

}  // namespace

Result<result::TracerouteRun> TCPv4::TracerouteSequentialSocket() {
  return TracerouteSequentialSocket(Background());
}

Result<result::TracerouteRun> TCPv4::TracerouteSequentialSocket(const ContextPtr& ctx) {
  log::Debugf("Running traceroute to {}", configText(*this));
  if (auto err = ctx->Err()) return Fail(*err);

  const IPAddr target = common::UnmappedAddrFromSlice(Target).value_or(IPAddr());
  auto local = common::LocalAddrForHost(target, DestPort);
  if (!local) {
    return Fail(
        errors::Wrapf(local.error(), "failed to get local address for target: {}", local.error()));
  }
  // Kept open until the run returns: the run reports its port as the source port, and
  // the open socket keeps that port from being handed to anyone else meanwhile.
  UniqueFd discovery = std::move(local->Conn);
  const IPAddr localIP = local->Addr.Addr().Unmap();
  const auto src = localIP.AsSlice();
  srcIP.assign(src.begin(), src.end());
  srcPort = local->Addr.Port();

  // The SYNs and SYN-ACKs on the wire, for RTTs on kernel stamps at both ends. Without
  // the privilege for a packet socket the attempts keep their clock reads.
  std::optional<winconn::HandshakeTap> tap;
  if (localIP.Is4() && target.Is4()) {
    auto opened = winconn::HandshakeTap::Open(localIP.As4(), target.As4(), DestPort);
    if (opened) {
      tap.emplace(std::move(*opened));
    } else {
      log::Debugf("timing the attempts on the clock: {}", opened.error());
    }
  }

  std::vector<result::HopPtr> hops;
  hops.reserve(static_cast<uint8_t>(MaxTTL - MinTTL) + 1u);
  // An int, so that MaxTTL 255 ends the loop.
  for (int ttl = MinTTL; ttl <= MaxTTL; ++ttl) {
    if (auto err = ctx->Err()) return Fail(*err);
    auto conn = winconn::NewConn();
    if (!conn) {
      return Fail(errors::Wrapf(conn.error(), "failed to create raw socket: {}", conn.error()));
    }
    conn->UseTap(tap ? &*tap : nullptr);
    auto hop = sendAndReceiveSocket(ctx, *conn, ttl, Timeout);
    conn->Close();
    if (!hop) {
      if (contextEnded(hop.error())) return Fail(hop.error());  // stopped by the caller: no run
      return Fail(errors::Wrapf(hop.error(), "failed to run traceroute: {}", hop.error()));
    }
    if (log::Enabled(log::LogLevel::Trace)) log::Tracef("Discovered hop: {}", hopText(**hop));
    const bool dest = (*hop)->IsDest;
    hops.push_back(std::move(*hop));
    if (dest) break;
  }

  result::TracerouteRun run;
  run.Source.IPAddress = localIP;
  run.Source.Port = srcPort;
  run.Destination.IPAddress = target;
  run.Destination.Port = DestPort;
  run.Hops = std::move(hops);
  return run;
}

Result<result::HopPtr> TCPv4::sendAndReceiveSocket(winconn::ConnWrapper& conn, int ttl,
                                                   Duration timeout) {
  return sendAndReceiveSocket(Background(), conn, ttl, timeout);
}

Result<result::HopPtr> TCPv4::sendAndReceiveSocket(const ContextPtr& ctx,
                                                   winconn::ConnWrapper& conn, int ttl,
                                                   Duration timeout) {
  if (auto r = conn.SetTTL(ttl); !r) {
    return Fail(errors::Wrapf(r.error(), "failed to set TTL: {}", r.error()));
  }
  const auto start = std::chrono::steady_clock::now();
  // The attempt counts as a probe sent once its TTL is set, whatever becomes of it.
  common::CountProbeSent(common::ProbeProtocol::kTCP);
  auto got = conn.GetHop(ctx, timeout, Target, DestPort);
  if (!got) {
    // A request that ended is no failure of the probe: its error goes up unlogged.
    if (contextEnded(got.error())) return Fail(got.error());
    log::Errorf("failed to get hop: {}", got.error());
    return Fail(errors::Wrapf(got.error(), "failed to get hop: {}", got.error()));
  }

  auto hop = std::make_shared<result::TracerouteHop>();
  hop->TTL = ttl;
  if (!got->IP.empty()) {
    common::CountProbeAnswered(common::ProbeProtocol::kTCP);
    const auto addr = common::UnmappedAddrFromSlice(got->IP);
    hop->IPAddress = addr.value_or(IPAddr());
    // From the SYN leaving (the tap's kernel stamp, else the clock right before connect)
    // to the answer's kernel time (see winconn::Hop); a connection that reports no send
    // time is timed from here.
    const SteadyTime sent = got->Sent != SteadyTime{} ? got->Sent : start;
    hop->RTT = common::ConvertDurationToMs(got->At - sent);
    hop->IsDest = addr.has_value() && *addr == common::UnmappedAddrFromSlice(Target);
  }
  hop->Port = 0;
  hop->ICMPType = got->ICMPType;
  hop->ICMPCode = got->ICMPCode;
  return hop;
}

}  // namespace trelvik::tcp
