/*
 * Maps the load-balanced paths to a target by sending the multipath algorithm's probes as UDP, TCP
 * SYN or ICMP echo packets and matching answers by serial number. discoverMultipathWith opens the
 * packet pair, puts codec, engine and prober on its stack and passes the prober to
 * multipath::Discover, which hands batches to Send. For each probe Send first sets the codec's
 * flow and then has the engine send, since the codec builds the packet from the flow set last. The
 * serial links the parts: it is the engine's key, travels in the packet, and comes back through
 * Classify in Detail.Seq, where Send looks it up.
 */
#include "traceroute/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/utils.h"
#include "icmp/icmp_driver.h"
#include "layers/icmp.h"
#include "layers/kind.h"
#include "layers/tcp.h"
#include "log/log.h"
#include "multipath/mda.h"
#include "packets/rawconn.h"

namespace trelvik::traceroute {
namespace {

constexpr std::string_view kName = "multipath";
// The longest a read waits, so that the end of the request is seen between reads.
constexpr Duration kMaxWait = 20ms;

// The word that, added to `have` in one's-complement arithmetic, gives `want`.
uint16_t complementTo(uint16_t want, uint16_t have) {
  // Adding 0xffff before subtracting keeps the value from going below zero, and the modulus folds
  // it as one's-complement sums do. For want 5 and have 0xfffe the result is 6, and 0xfffe + 6 =
  // 0x10004 folds back to 5. A `have` of 0 or 0xffff gives the same result, as both are zero in
  // this arithmetic.
  return static_cast<uint16_t>((uint32_t(want) + 0xffff - have) % 0xffff);
}

// The IP protocol number that a quoted probe of this method must carry. Only echo requests differ
// between the families; 0 is returned for a value outside the enum.
uint8_t protocolOf(MultipathMethod m, bool ipv6) {
  switch (m) {
    case MultipathMethod::kUDP:
      return 17;
    case MultipathMethod::kTCP:
      return 6;
    case MultipathMethod::kICMP:
      return ipv6 ? 58 : 1;
  }
  return 0;
}

bool sameAddress(const IPAddr& a, const IPAddr& b) {
  return a.Unmap().Is6() == b.Unmap().Is6() && a.Unmap().As16() == b.Unmap().As16();
}

// Accepts 24576 to 32767; 32768 is the first port past the flows.
bool isFlowPort(uint16_t port) {
  return port >= kMultipathPortBase && port < kMultipathPortBase + kMultipathFlows;
}

}  // namespace

// The addresses are kept unmapped because Encode picks the IP version from target_ alone: a mapped
// IPv4 target has to go out as IPv4.
multipathCodec::multipathCodec(MultipathMethod method, IPAddr local, IPAddr target, uint16_t port,
                               uint16_t echoID)
    : method_(method),
      local_(local.Unmap()),
      target_(target.Unmap()),
      port_(port),
      echoID_(echoID) {}

// Serials run from 1 to 64999 and are not reused within a codec, so a late answer cannot be taken
// for a newer probe's. The limit also keeps them inside 16 bits and away from 0 and 0xffff.
Result<uint32_t> multipathCodec::KeyFor(uint8_t /*ttl*/) {
  if (serial_ + 1 >= uint32_t(kMultipathMaxBudget)) {
    return Fail(errors::New("multipath discovery ran out of probe serial numbers"));
  }
  return ++serial_;
}

// Builds the packet in buf_ and returns a view of it, so the bytes hold only until the next call;
// a caller that keeps them must copy. The flow comes from the last SetFlow, not from an argument.
Result<layers::Bytes> multipathCodec::Encode(uint8_t ttl, const uint32_t& serial) {
  const bool v6 = target_.Is6();
  const auto id16 = static_cast<uint16_t>(serial);
  const layers::IPv4Fields ip4{.tos = 0,
                               .id = id16,
                               .flags = layers::kIPv4DontFragment,
                               .frag_offset = 0,
                               .ttl = ttl,
                               .src = local_.As4(),
                               .dst = target_.As4()};
  // Flow label 0: a router hashing the label sees one flow per source port.
  const layers::IPv6Fields ip6{.traffic_class = 0,
                               .flow_label = 0,
                               .hop_limit = ttl,
                               .src = local_.As16(),
                               .dst = target_.As16()};
  Result<layers::Encoded> enc;
  switch (method_) {
    case MultipathMethod::kUDP: {
      // The payload's one word makes the UDP checksum the serial number: the flow (the
      // ports) is left alone, and every quote of the first 8 bytes names the probe.
      const layers::UDPFields udp{.src_port = PortOf(flow_), .dst_port = port_};
      // The checksum covers addresses, ports and lengths, so the first pass encodes a zero word
      // just to learn their sum, and the second puts in the word that moves the sum to the wanted
      // value. The word has the same size in both passes, since a change of length would change
      // the sum again.
      std::array<uint8_t, 2> word{0, 0};
      for (int pass = 0; pass < 2; ++pass) {
        enc =
            v6 ? layers::EncodeUDP(buf_, ip6, udp, word) : layers::EncodeUDP(buf_, ip4, udp, word);
        if (!enc || pass == 1) break;
        // The checksum field is the complement of the sum, so both are inverted here. With serial
        // 1 and a first checksum of 0x1234 the sum is 0xedcb and the wanted sum 0xfffe; the word
        // becomes 0x1233, and the second pass writes checksum 1.
        const auto sum = static_cast<uint16_t>(~enc->transport_checksum);
        const uint16_t w = complementTo(static_cast<uint16_t>(~id16), sum);
        word = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
      }
      break;
    }
    // The sequence number holds the full serial and needs no payload to balance it. It lies within
    // the first 8 bytes of the header, so even a minimal quote returns it.
    case MultipathMethod::kTCP: {
      const layers::TCPFields tcp{.src_port = PortOf(flow_),
                                  .dst_port = port_,
                                  .seq = serial,
                                  .ack = 0,
                                  .flags = layers::kTCPSyn,
                                  .window = 1024};
      enc = v6 ? layers::EncodeTCP(buf_, ip6, tcp, {}) : layers::EncodeTCP(buf_, ip4, tcp, {});
      break;
    }
    // Sequence number and data word together sum to flow + 1. For flow 5, serial 1 gets word 5 and
    // serial 2 gets word 4, both making 6; serial 9 gets 0xfffc, which wraps round to 6 as well.
    // The identifier is fixed for the run, so the checksum changes only with the flow.
    case MultipathMethod::kICMP: {
      // The data word makes the sequence number's share of the checksum the flow's own
      // constant: every echo request of a flow carries one checksum, whatever its serial.
      const uint16_t w = complementTo(static_cast<uint16_t>(flow_ + 1), id16);
      const std::array<uint8_t, 2> word{static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
      const layers::ICMPFields icmp{
          .type = v6 ? layers::kICMPv6EchoRequest : layers::kICMPv4EchoRequest,
          .code = 0,
          .id = echoID_,
          .seq = id16};
      enc = v6 ? layers::EncodeICMPv6(buf_, ip6, icmp, word)
               : layers::EncodeICMPv4(buf_, ip4, icmp, word);
      break;
    }
  }
  if (!enc) {
    return Fail(errors::Wrapf(enc.error(), "multipath failed to build a probe: {}", enc.error()));
  }
  return enc->packet;
}

void multipathCodec::LogProbe(uint8_t ttl, const uint32_t& serial, layers::Bytes) const {
  log::Tracef("multipath probe serial={} flow={} ttl={}", serial, flow_, ttl);
}

// Reads the serial out of the probe an ICMP error quotes, after checking that the quote is one of
// this codec's. The checks go from the outside in: protocol, addresses, then ports or echo
// identifier. On a mismatch it returns nothing and leaves *srcPort unset, with the reason passed
// to `why`.
std::optional<uint32_t> multipathCodec::quotedSerial(const packets::FrameParser& p,
                                                     uint16_t* srcPort, std::string* why) const {
  auto info = p.GetICMPInfo();
  if (!info) return common::NotOurs(why, "multipath failed to get ICMP info: {}", info.error());
  const bool v6 = p.GetTransportLayer() == layers::LayerKind::kICMPv6;
  if (!common::QuotesProtocol(kName, *info, protocolOf(method_, v6), why)) return std::nullopt;
  // Errors about the host's other traffic can carry the same protocol, so both quoted addresses
  // must be the probe's own before the transport bytes are read.
  if (!sameAddress(info->QuotedPair.DstAddr, target_) ||
      !sameAddress(info->QuotedPair.SrcAddr, local_)) {
    return common::NotOurs(why, "multipath ignored an error quoting {} -> {}",
                           info->QuotedPair.SrcAddr, info->QuotedPair.DstAddr);
  }
  uint16_t sport = 0, dport = 0;
  uint32_t serial = 0;
  switch (method_) {
    case MultipathMethod::kUDP: {
      auto q = packets::ParseUDPFirstBytes(info->QuotedPayload);
      if (!q) return common::NotOurs(why, "multipath failed to parse UDP info: {}", q.error());
      sport = q->SrcPort, dport = q->DstPort, serial = q->Checksum;
      break;
    }
    case MultipathMethod::kTCP: {
      auto q = packets::ParseTCPFirstBytes(info->QuotedPayload);
      if (!q) return common::NotOurs(why, "multipath failed to parse TCP info: {}", q.error());
      sport = q->SrcPort, dport = q->DstPort, serial = q->Seq;
      break;
    }
    case MultipathMethod::kICMP: {
      // Type, code, checksum, identifier, sequence: both families alike.
      const layers::Bytes q = info->QuotedPayload;
      // The identifier and sequence number are bytes 4 to 7, so a shorter quote cannot name a
      // probe and must not be read.
      if (q.size() < 8) return common::NotOurs(why, "multipath ignored a short quoted echo");
      const uint8_t type = q[0];
      if (type != (v6 ? layers::kICMPv6EchoRequest : layers::kICMPv4EchoRequest)) {
        return common::NotOurs(why, "multipath ignored a quote of ICMP type {}", type);
      }
      if (layers::Load16(q, 4) != echoID_) {
        return common::NotOurs(why, "multipath ignored a quote of echo ID {}",
                               layers::Load16(q, 4));
      }
      *srcPort = 0;
      return layers::Load16(q, 6);
    }
  }
  // Reached for UDP and TCP only, as the echo case has returned already. The whole flow range is
  // accepted because the codec does not remember which port each serial used.
  if (dport != port_ || !isFlowPort(sport)) {
    return common::NotOurs(why, "multipath ignored an error quoting ports {} -> {}", sport, dport);
  }
  *srcPort = sport;
  return serial;
}

// A frame that is not an answer to this codec's probes gives an empty value, not an error, so that
// unrelated traffic does not end the discovery. Direct answers from the target are tried first,
// then ICMP errors quoting a probe.
Result<std::optional<common::CodecReply<uint32_t>>> multipathCodec::Classify(
    const packets::FrameParser& p, std::string* why) const {
  auto pair = p.GetIPPair();
  if (!pair) return common::NotOurs(why, "multipath failed to get IP pair: {}", pair.error());
  const layers::LayerKind transport = p.GetTransportLayer();
  if (transport == layers::LayerKind::kTCP) {
    const layers::TCP& tcp = p.TCP;
    // The segment must come from the probed address and port and go to a flow port. ACK is
    // required because the serial is taken from the acknowledgement number, which means nothing
    // without that flag.
    if (method_ != MultipathMethod::kTCP || !sameAddress(pair->SrcAddr, target_) ||
        tcp.src_port() != port_ || !isFlowPort(tcp.dst_port()) || !tcp.Has(layers::kTCPAck) ||
        !(tcp.Has(layers::kTCPSyn) || tcp.Has(layers::kTCPRst))) {
      return common::NotOurs(why, "multipath ignored a TCP segment");
    }
    // A SYN takes up one sequence number, so the target acknowledges serial + 1: an
    // acknowledgement of 8 answers probe 7.
    const uint32_t serial = tcp.ack() - 1;
    common::ReplyDetail d = common::DirectDetail(p, false, 0, serial);
    return common::CodecReply<uint32_t>{.ProbeKey = serial,
                                        .Match = common::ReplyMatch::kKey,
                                        .From = target_,
                                        .IsDest = true,
                                        .Detail = std::move(d)};
  }
  if (transport != layers::LayerKind::kICMPv4 && transport != layers::LayerKind::kICMPv6) {
    return common::NotOurs(why, "multipath ignored a frame that is neither TCP nor ICMP");
  }
  const bool v6 = transport == layers::LayerKind::kICMPv6;
  const uint8_t type = v6 ? p.ICMP6.type() : p.ICMP4.type();
  if (type == (v6 ? layers::kICMPv6EchoReply : layers::kICMPv4EchoReply)) {
    uint16_t id = 0, seq = 0;
    // The ICMPv6 payload starts after type, code and checksum, so identifier and sequence number
    // are at offsets 0 and 2 here, against 4 and 6 in a quoted echo, which includes those four
    // bytes.
    if (v6) {
      const layers::Bytes body = p.ICMP6.payload();
      if (body.size() < 4) return common::NotOurs(why, "multipath ignored a short echo reply");
      id = layers::Load16(body, 0);
      seq = layers::Load16(body, 2);
    } else {
      id = p.ICMP4.id();
      seq = p.ICMP4.seq();
    }
    if (method_ != MultipathMethod::kICMP || id != echoID_ ||
        !sameAddress(pair->SrcAddr, target_)) {
      return common::NotOurs(why, "multipath ignored an echo reply");
    }
    return common::CodecReply<uint32_t>{.ProbeKey = seq,
                                        .Match = common::ReplyMatch::kKey,
                                        .From = target_,
                                        .IsDest = true,
                                        .Detail = common::DirectDetail(p, true, id, seq)};
  }
  if (!p.IsTTLExceeded() && !p.IsDestinationUnreachable()) {
    return common::NotOurs(why, "multipath ignored an ICMP message that answers no probe");
  }
  uint16_t srcPort = 0;
  auto serial = quotedSerial(p, &srcPort, why);
  if (!serial) return std::nullopt;
  // Not checked again: quotedSerial has already read the same information from this frame
  // successfully. The sender decides IsDest, so an unreachable message from a router on the way
  // does not count as reaching the target.
  auto info = p.GetICMPInfo();
  const IPAddr from = info->OuterPair.SrcAddr;
  return common::CodecReply<uint32_t>{
      .ProbeKey = *serial,
      .Match = common::ReplyMatch::kKey,
      .From = from,
      .IsDest = sameAddress(from, target_),
      .Detail = common::ICMPErrorDetail(p, *info, srcPort, port_,
                                        method_ == MultipathMethod::kICMP ? echoID_ : 0, *serial),
  };
}

std::string multipathCodec::Unmatched(const common::CodecReply<uint32_t>&) const {
  // Answers to probes of an earlier batch or to another discovery: expected, not worth
  // a warning.
  return {};
}

namespace {

// Sends the algorithm's batches through the engine: up to Window probes in flight, one
// send per Pace, each probe answered or given up after Timeout.
class engineProber : public multipath::Prober {
 public:
  // Keeps references, not copies, so the context, parameters, engine and codec must outlive the
  // prober.
  engineProber(const ContextPtr& ctx, const MultipathParams& p,
               common::ProbeEngine<uint32_t>& engine, multipathCodec& codec, uint16_t firstFlow)
      : ctx_(ctx), p_(p), engine_(engine), codec_(codec), firstFlow_(firstFlow) {}

  Result<std::vector<multipath::ProbeAnswer>> Send(
      std::span<const multipath::ProbeSpec> batch) override {
    using Clock = std::chrono::steady_clock;
    // Answers stand at the index of their spec, whatever order they arrive in. A probe that times
    // out leaves its entry as default-constructed.
    std::vector<multipath::ProbeAnswer> answers(batch.size());
    struct Flight {
      uint32_t Serial;
      SteadyTime Deadline;
    };
    std::deque<Flight> flights;                    // in the order sent, so by deadline
    std::unordered_map<uint32_t, size_t> waiting;  // serial -> index in batch
    size_t next = 0;
    SteadyTime nextSend = Clock::now();
    const size_t window = size_t(std::max(p_.Window, 1));
    // Runs until the batch is sent and each probe is answered or expired, so a batch whose answers
    // all arrive ends without waiting out the timeout.
    while (next < batch.size() || !waiting.empty()) {
      if (ctx_->Done()) return Fail(ctx_->Err().value_or(ErrCanceled()));
      SteadyTime now = Clock::now();
      // An answer removes its probe from `waiting` but not from the middle of the deque, so
      // answered flights are dropped here once they reach the front. The timeout is the same for
      // all probes, so nothing behind an unexpired front can be due.
      while (!flights.empty() &&
             (flights.front().Deadline <= now || !waiting.contains(flights.front().Serial))) {
        waiting.erase(flights.front().Serial);
        flights.pop_front();
      }
      while (next < batch.size() && waiting.size() < window && now >= nextSend) {
        // Shifts the algorithm's flow and wraps it into the port range: with firstFlow 8190, flow
        // 3 is sent as 8193 % 8192 = 1. This must come before SendProbe, which has the codec build
        // the packet.
        codec_.SetFlow(
            static_cast<multipath::FlowID>((batch[next].Flow + firstFlow_) % kMultipathFlows));
        if (auto s = engine_.SendProbe(batch[next].TTL); !s) return Fail(s.error());
        // The serial just sent: the codec's last key.
        const auto last = engine_.probes().Last();
        if (last) {
          waiting[last->first] = next;
          flights.push_back({last->first, now + p_.Timeout});
        }
        ++next;
        // Counted from this send, not from the planned time, so a delay is not made up with a
        // burst.
        nextSend = now + p_.Pace;
        now = Clock::now();
      }
      SteadyTime until = now + kMaxWait;
      if (!flights.empty()) until = std::min(until, flights.front().Deadline);
      // The next send time counts only while there is room in the window. With a full window it
      // may already be past, and the loop would then poll at the 100us floor instead of sleeping.
      if (next < batch.size() && waiting.size() < window) until = std::min(until, nextSend);
      // The deadline may have passed since `now` was read; the floor keeps the wait positive.
      const Duration wait = std::max<Duration>(until - now, 100us);
      auto reply = engine_.ReceiveProbe(wait);
      if (!reply) {
        // A retryable error, unlike any other, goes round the loop again, where the context,
        // deadlines and due sends are looked at.
        if (common::CheckProbeRetryable(reply.error())) continue;
        return Fail(reply.error());
      }
      const auto it = waiting.find((*reply)->Detail.Seq);
      if (it == waiting.end()) continue;  // late, or answered already
      answers[it->second] = multipath::ProbeAnswer{
          .Answered = true,
          .From = (*reply)->IP.Unmap(),
          .IsDest = (*reply)->IsDest,
          .RTTMs = common::ConvertDurationToMs((*reply)->RTT),
      };
      waiting.erase(it);
    }
    return answers;
  }

 private:
  const ContextPtr& ctx_;
  const MultipathParams& p_;
  common::ProbeEngine<uint32_t>& engine_;
  multipathCodec& codec_;
  const uint16_t firstFlow_;
};

// Describes to the packet source which answers to let through. SrcPort stays 0 since a discovery
// sends from many source ports and no single one can be named.
packets::PacketFilterSpec filterOf(const MultipathParams& p, uint16_t echoID) {
  const IPAddr target = p.Target.Unmap();
  switch (p.Method) {
    case MultipathMethod::kUDP:
      return {.FilterType = packets::PacketFilterType::FilterTypeICMP,
              .FilterConfig = {},
              .Probes = {.Protocol = packets::ProbeProtocol::kUDP,
                         .Target = AddrPort(target, p.Port),
                         .SrcPort = 0}};
    case MultipathMethod::kTCP:
      return {.FilterType = packets::PacketFilterType::FilterTypeSYNACK,
              .FilterConfig = {.Src = AddrPort(target, p.Port), .Dst = {}},
              .Probes = {.Protocol = packets::ProbeProtocol::kTCP,
                         .Target = AddrPort(target, p.Port),
                         .SrcPort = 0}};
    case MultipathMethod::kICMP:
      return {.FilterType = packets::PacketFilterType::FilterTypeICMP,
              .FilterConfig = {},
              .Probes = {.Protocol = packets::ProbeProtocol::kICMPEcho,
                         .Target = AddrPort(target, 0),
                         .SrcPort = 0,
                         .EchoID = echoID}};
  }
  return {};
}

}  // namespace

// The codec is declared before the engine, and the engine before the prober, so that each is
// destroyed before what it refers to.
Result<multipath::Graph> discoverMultipathWith(const ContextPtr& ctx, const MultipathParams& params,
                                               const packets::SourceSinkFactory& newSourceSink) {
  const IPAddr target = params.Target.Unmap();
  auto local = common::LocalAddrForHost(target, params.Port == 0 ? 33434 : params.Port);
  if (!local) {
    return Fail(errors::Wrapf(local.error(), "multipath failed to get the local address: {}",
                              local.error()));
  }
  // The connection served only to find the local address, so it is closed before the raw sockets
  // are opened.
  local->Conn.Close();
  auto handle = newSourceSink(target, params.UseDriver);
  if (!handle) {
    return Fail(
        errors::Wrapf(handle.error(), "multipath failed to open raw sockets: {}", handle.error()));
  }
  const uint16_t echoID = params.Method == MultipathMethod::kICMP ? icmp::nextEchoID() : 0;
  // The engine owns the pair from here and closes it on every way out.
  multipathCodec codec(params.Method, local->Addr.Addr(), target, params.Port, echoID);
  common::ProbeEngine<uint32_t> engine(
      codec,
      common::EngineConfig{
          .Name = std::string(kName),
          .Info = {.SupportsParallel = false, .Protocol = common::ProbeProtocol::kUDP},
          .WriteTo = AddrPort(target, params.Method == MultipathMethod::kICMP ? 80 : params.Port),
          .BufferSize = 1500,
          .CloseOrder = packets::ProbeIO::CloseOrder::kSinkFirst,
          .DuplicateText = {},
          .WriteFailedText = "multipath failed to write a probe: {}",
      },
      handle->Sink, handle->Source);
  // Set before the first probe goes out, and after the engine has taken the pair, so that a
  // failure here still closes both ends.
  if (auto f = handle->Source->SetPacketFilter(filterOf(params, echoID)); !f) {
    return Fail(
        errors::Wrapf(f.error(), "multipath failed to set the packet filter: {}", f.error()));
  }
  // Reads end at their deadline to the nanosecond, so that sends keep their pace.
  engine.ArmWake(true);
  const uint16_t firstFlow = params.FirstFlow.value_or([] {
    std::random_device seed;
    return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, kMultipathFlows - 1)(seed));
  }());
  engineProber prober(ctx, params, engine, codec, firstFlow);
  // The budget is held to 1 to 64998, which stays below the 64999 serials KeyFor can give out: a
  // request for 65000 probes ends at its budget and not with a serial number error.
  multipath::Options options{
      .MinTTL = params.MinTTL,
      .MaxTTL = params.MaxTTL,
      .Budget = std::clamp(params.Budget, 1, kMultipathMaxBudget - 2),
      .Flows = kMultipathFlows,
  };
  auto graph = multipath::Discover(prober, options);
  // Close runs whatever the outcome, but its error is reported only when the discovery succeeded;
  // otherwise the discovery's own error is returned.
  if (auto closed = engine.Close(); !closed && graph) return Fail(closed.error());
  return graph;
}

Result<multipath::Graph> DiscoverMultipath(const ContextPtr& ctx, const MultipathParams& params) {
  return discoverMultipathWith(ctx, params, packets::NewSourceSinkDualStack);
}

}  // namespace trelvik::traceroute
