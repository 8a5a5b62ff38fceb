// The TCP SYN method over ordinary sockets: one connection attempt per TTL through a
// winconn::Conn, all from the run's one reserved local port, run by the serial scheduler
// in increasing TTL order until the target accepts or MaxTTL is probed; the replies
// become the run as every method's do.
#include "tcp/tcp_socket.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "common/probe_run.h"
#include "common/probe_tally.h"
#include "common/utils.h"
#include "layers/tcp.h"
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

// A probe's failure as the run reports it.
Error runFailure(const Error& err) {
  return errors::Wrapf(err, "failed to run traceroute: {}", err);
}

// Sets the attempt's TTL; "failed to set TTL: ..." when the socket refuses it.
Result<void> setAttemptTTL(winconn::ConnWrapper& conn, int ttl) {
  if (auto r = conn.SetTTL(ttl); !r) {
    return Fail(errors::Wrapf(r.error(), "failed to set TTL: {}", r.error()));
  }
  return {};
}

// What an attempt's wait came to: the reply when someone answered, nothing when nobody
// has yet, or the error: ctx's own unchanged and unlogged (an ended request is no failure
// of the probe), any other logged and wrapped as "failed to get hop: ...". `start` is
// the clock right before the attempt, for a connection that reports no send time.
Result<std::optional<common::ProbeResponsePtr>> attemptReply(const Result<winconn::Hop>& got,
                                                             std::span<const uint8_t> target,
                                                             int ttl, SteadyTime start) {
  if (!got) {
    if (contextEnded(got.error())) return Fail(got.error());
    log::Errorf("failed to get hop: {}", got.error());
    return Fail(errors::Wrapf(got.error(), "failed to get hop: {}", got.error()));
  }
  if (got->IP.empty()) return std::nullopt;
  auto reply = std::make_shared<common::ProbeResponse>();
  reply->TTL = static_cast<uint8_t>(ttl);
  const auto addr = common::UnmappedAddrFromSlice(got->IP);
  reply->IP = addr.value_or(IPAddr());
  // From the SYN leaving (the tap's kernel stamp, else the clock right before connect) to
  // the answer's kernel time (see winconn::Hop).
  const SteadyTime sent = got->Sent != SteadyTime{} ? got->Sent : start;
  reply->RTT = got->At - sent;
  reply->IsDest = addr.has_value() && *addr == common::UnmappedAddrFromSlice(target);
  // The kernel matched the answer to the attempt's socket; what it leaves readable is the
  // ICMP error's type and code, or that the target's SYN-ACK completed the handshake.
  // Neither the answer's IP TTL nor a quoted packet is read.
  reply->Detail.ICMP = got->ICMP;
  reply->Detail.ICMPType = got->ICMPType;
  reply->Detail.ICMPCode = got->ICMPCode;
  if (!got->ICMP) reply->Detail.TCPFlags = layers::kTCPSyn | layers::kTCPAck;
  return std::optional<common::ProbeResponsePtr>(std::move(reply));
}

}  // namespace

socketDriver::socketDriver(const TCPv4& t, AddrPort local, ContextPtr ctx,
                           std::optional<winconn::HandshakeTap> tap)
    : t_(t), local_(local), ctx_(std::move(ctx)), tap_(std::move(tap)) {}

Result<void> socketDriver::fail(Error err) {
  Close();
  failure_ = err;
  return Fail(std::move(err));
}

Result<void> socketDriver::Close() {
  if (conn_) conn_->Close();
  conn_.reset();
  return {};
}

Result<void> socketDriver::SendProbe(uint8_t ttl) {
  // The previous attempt goes first: its socket still holds the four-tuple this one
  // connects from. A late answer to it cannot end this one: the kernel passes an ICMP
  // error to a connecting socket only when the sequence number it quotes is that
  // socket's, and each attempt starts from a new one.
  Close();
  auto conn =
      winconn::NewConn(common::UnmappedAddrFromSlice(t_.Target).value_or(IPAddr()).Is6(), local_);
  if (!conn) {
    return fail(errors::Wrapf(conn.error(), "failed to create raw socket: {}", conn.error()));
  }
  conn_.emplace(std::move(*conn));
  conn_->UseTap(tap_ ? &*tap_ : nullptr);
  // The attempt counts as a probe sent (the scheduler counts it) once its TTL is set,
  // whatever becomes of it.
  if (auto r = setAttemptTTL(*conn_, ttl); !r) return fail(runFailure(r.error()));
  ttl_ = ttl;
  sent_ = std::chrono::steady_clock::now();
  conn_->Connect(t_.Target, t_.DestPort);
  return {};
}

Result<common::ProbeResponsePtr> socketDriver::ReceiveProbe(Duration timeout) {
  if (!conn_) return Fail(errors::New("no connection attempt under way"));
  auto reply = attemptReply(conn_->Wait(ctx_, timeout), t_.Target, ttl_, sent_);
  if (!reply) {
    const Error err = contextEnded(reply.error()) ? reply.error() : runFailure(reply.error());
    return Fail(fail(err).error());
  }
  if (!*reply) {
    return Fail(common::ReceiveProbeNoPktError::New(errors::New("no answer to the attempt yet")));
  }
  Close();
  return std::move(**reply);
}

Result<result::TracerouteRun> TCPv4::TracerouteSequentialSocket() {
  return TracerouteSequentialSocket(Background());
}

Result<result::TracerouteRun> TCPv4::TracerouteSequentialSocket(const ContextPtr& ctx) {
  log::Debugf("Running traceroute to {}", configText(*this));
  if (auto err = ctx->Err()) return Fail(*err);

  const IPAddr target = common::UnmappedAddrFromSlice(Target).value_or(IPAddr());
  const common::RunPlan plan{
      .LocalAddrText = "failed to get local address for target",
      // The driver's own failure in the run's words, not the scheduler's wrapping of it.
      .ScheduleError = [](common::TracerouteDriver& driver, const Error& err) -> Error {
        if (const auto& failure = static_cast<socketDriver&>(driver).Failure()) return *failure;
        if (contextEnded(err)) return err;
        return runFailure(err);
      },
      .Target = target,
      .LocalPort = DestPort,
      // Only the address is wanted; the attempts leave from the port reserved below.
      .HoldLocalPort = false,
      // The run's one source port: held until the run returns (closed after the driver),
      // so that concurrent runs each have their own and every attempt of this one binds
      // it; the document names it.
      .Prepare = [this](common::RunIO& io) -> Result<void> {
        const IPAddr local = io.Local.Addr().Unmap();
        const auto src = local.AsSlice();
        srcIP.assign(src.begin(), src.end());
        auto hold = winconn::ReservePort(local);
        if (!hold) return Fail(hold.error());
        srcPort = hold->Local.Port();
        io.Local = hold->Local;
        io.Held.push_back(std::move(hold->Socket));
        return {};
      },
      .Start = [&](const ContextPtr& runCtx,
                   common::RunIO& io) -> Result<std::unique_ptr<common::TracerouteDriver>> {
        // The SYNs and SYN-ACKs on the wire, for RTTs on kernel stamps at both ends.
        // Without the privilege for a packet socket the attempts keep their clock reads.
        std::optional<winconn::HandshakeTap> tap;
        const IPAddr localIP = io.Local.Addr().Unmap();
        if (localIP.Is4() && target.Is4()) {
          auto opened = winconn::HandshakeTap::Open(localIP.As4(), target.As4(), DestPort);
          if (opened) {
            tap.emplace(std::move(*opened));
          } else {
            log::Debugf("timing the attempts on the clock: {}", opened.error());
          }
        }
        return std::make_unique<socketDriver>(*this, io.Local, runCtx, std::move(tap));
      },
      // One attempt at a time, each waited on for the whole Timeout in one wait, one right
      // after the other.
      .Parallel = false,
      .Timing = common::RunTiming(MinTTL, MaxTTL, Timeout, Timeout, Duration::zero()),
  };
  auto replies = common::RunProbes(ctx, plan);
  if (!replies) return Fail(replies.error());

  auto run = common::ToTracerouteRun(
      "TCP socket traceroute", plan.Timing, replies->Hops,
      {.IPAddress = replies->LocalAddr.Addr().Unmap(), .Port = replies->LocalAddr.Port()},
      {.IPAddress = target, .Port = DestPort, .ReverseDns = {}});
  if (!run) return Fail(run.error());
  if (log::Enabled(log::LogLevel::Trace)) {
    for (const auto& hop : *run->Hops) log::Tracef("Discovered hop: {}", hopText(*hop));
  }
  return run;
}

Result<result::HopPtr> TCPv4::sendAndReceiveSocket(winconn::ConnWrapper& conn, int ttl,
                                                   Duration timeout) {
  return sendAndReceiveSocket(Background(), conn, ttl, timeout);
}

Result<result::HopPtr> TCPv4::sendAndReceiveSocket(const ContextPtr& ctx,
                                                   winconn::ConnWrapper& conn, int ttl,
                                                   Duration timeout) {
  if (auto r = setAttemptTTL(conn, ttl); !r) return Fail(r.error());
  const auto start = std::chrono::steady_clock::now();
  // The attempt counts as a probe sent once its TTL is set, whatever becomes of it.
  common::CountProbeSent(common::ProbeProtocol::kTCP);
  auto reply = attemptReply(conn.GetHop(ctx, timeout, Target, DestPort), Target, ttl, start);
  if (!reply) return Fail(reply.error());
  if (*reply) common::CountProbeAnswered(common::ProbeProtocol::kTCP);
  // The hop as a run makes it from the same reply.
  const common::TracerouteParams one{.MinTTL = static_cast<uint8_t>(ttl),
                                     .MaxTTL = static_cast<uint8_t>(ttl)};
  auto hops = common::ToHops(one, {reply->value_or(nullptr)});
  if (!hops) return Fail(hops.error());
  return std::move(hops->front());
}

}  // namespace trelvik::tcp
