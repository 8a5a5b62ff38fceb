// The probe engine every packet-level method runs on. A method is a codec: it encodes the
// probe for a TTL (with the key that identifies it on the wire) and classifies a parsed
// frame into a reply for a key, or nothing. ProbeEngine is the one driver over any codec:
// the send sequence (key, store, encode, write, send stamp), the read loop that drops
// what is not ours, the probe table, the RTT and the reply record. Under the parallel
// scheduler one thread sends while another receives: a codec's sending half (KeyFor,
// Encode) and its receiving half (Classify, const) must share no mutable state; the
// probe table has its own mutex.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "common/probe_table.h"
#include "common/traceroute_types.h"
#include "layers/bytes.h"
#include "log/log.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "packets/probe_io.h"
#include "packets/receive_errors.h"

namespace trelvik::common {

// Which sent probe a reply answers.
enum class ReplyMatch : uint8_t {
  kKey,     // the first probe stored under the reply's key
  kNewest,  // the newest probe sent: a direct answer that quotes nothing
  // The newest probe, when its key equals the reply's (an acknowledgement of exactly
  // that probe); otherwise no probe.
  kNewestWithKey,
};

// What a codec found in a frame: the probe it answers and what the answer said.
template <typename Key>
struct CodecReply {
  Key ProbeKey{};
  ReplyMatch Match = ReplyMatch::kKey;
  // A key whose probe must have been sent for the reply to be ours (what else the
  // answer acknowledges: the last byte of a SACK block); none: nothing else.
  std::optional<Key> AlsoSent{};
  IPAddr From{};
  bool IsDest = false;
  ReplyDetail Detail{};
};

// Classifies a frame as not ours, with `why` (when asked for) set to the formatted reason.
template <typename... Args>
std::nullopt_t NotOurs(std::string* why, fmt::format_string<Args...> format, Args&&... args) {
  if (why != nullptr) *why = fmt::format(format, std::forward<Args>(args)...);
  return std::nullopt;
}

// Whether the probe an ICMP error quotes went from `src` to `dst`, as the quoted addresses
// and ports say (the source is not checked with `loosenSrc`: a router or NAT may have
// rewritten it). When not, `why` (when asked for) names the method (`name`) and the
// endpoint that differs, expected and actual side by side.
bool QuotesFlow(std::string_view name, const packets::IPPair& quoted, uint16_t quotedSrcPort,
                uint16_t quotedDstPort, const AddrPort& src, const AddrPort& dst, bool loosenSrc,
                std::string* why);

// Whether the packet an ICMP error quotes has the IP protocol (next header) `protocol`,
// the one every probe of the method carries; when not, `why` (when asked for) says so.
bool QuotesProtocol(std::string_view name, const packets::ICMPErrorInfo& info, uint8_t protocol,
                    std::string* why);

// The detail of an ICMP error that quotes a probe: its type and code, the TTLs, the
// extension structure, and the quoted fields the method checked.
ReplyDetail ICMPErrorDetail(const packets::FrameParser& frame, const packets::ICMPErrorInfo& info,
                            uint16_t srcPort, uint16_t dstPort, uint16_t id, uint32_t seq);
// The detail of a direct answer (an echo reply: `icmp`; else a TCP segment) with the
// identifier and sequence it was matched by.
ReplyDetail DirectDetail(const packets::FrameParser& frame, bool icmp, uint16_t id, uint32_t seq);

template <typename Key>
class ProbeCodec {
 public:
  using KeyType = Key;
  virtual ~ProbeCodec() = default;

  // The sending thread's half.
  // The key of the probe for `ttl`, or why that probe may not be sent.
  virtual Result<Key> KeyFor(uint8_t ttl) = 0;
  // The probe's bytes (in the codec's own buffer: valid until the next Encode).
  virtual Result<layers::Bytes> Encode(uint8_t ttl, const Key& key) = 0;
  // Writes the trace line of a probe about to leave.
  virtual void LogProbe(uint8_t ttl, const Key& key, layers::Bytes packet) const = 0;

  // The receiving thread's half: pure functions of the frame and the run's constants.
  // Why no frame can be classified yet (an error ReceiveProbe returns without reading).
  virtual Result<void> CanReceive() const { return {}; }
  // A reply to one of this run's probes; std::nullopt for any frame that is not one (with
  // `why`, when given, set to the trace line that says why, expected and actual side by
  // side where that helps); an error only when the run cannot go on.
  virtual Result<std::optional<CodecReply<Key>>> Classify(const packets::FrameParser& frame,
                                                          std::string* why) const = 0;
  // Whether a reply matched kNewestWithKey answers the newest probe, sent with `sent`.
  virtual bool SameProbe(const Key& sent, const Key& reply) const { return sent == reply; }
  // The warning for a reply whose key matches no probe sent; empty for none.
  virtual std::string Unmatched(const CodecReply<Key>& reply) const = 0;
};

// How an engine drives its codec: the messages that name the method, where probes go,
// and the table's rule for keys.
struct EngineConfig {
  std::string Name{};  // the driver's name, first in its messages ("udpDriver")
  TracerouteDriverInfo Info{};
  AddrPort WriteTo{};  // the socket address handed to the sink with each probe
  size_t BufferSize = 1024;
  packets::ProbeIO::CloseOrder CloseOrder = packets::ProbeIO::CloseOrder::kSinkFirst;
  // The error for a key sent twice, formatted with the TTL; empty: a key may repeat (the
  // table then matches the first probe with it).
  std::string DuplicateText{};
  // The error for a failed write, formatted with the sink's error.
  std::string WriteFailedText{};
  // Reads the time a probe is stored with, until the sink reports when it left.
  const Clock* SendClock = nullptr;
};

template <typename Key>
class ProbeEngine : public TracerouteDriver {
 public:
  // `codec` must outlive the engine. The engine owns the source and sink from here and
  // closes them once (Close, or the destructor).
  ProbeEngine(ProbeCodec<Key>& codec, EngineConfig config, std::shared_ptr<packets::Sink> sink,
              std::shared_ptr<packets::Source> source)
      : codec_(codec),
        config_(std::move(config)),
        io_(config_.Name, std::move(sink), std::move(source), config_.BufferSize,
            config_.CloseOrder) {}
  ~ProbeEngine() override { (void)Close(); }
  ProbeEngine(const ProbeEngine&) = delete;
  ProbeEngine& operator=(const ProbeEngine&) = delete;

  TracerouteDriverInfo GetDriverInfo() override { return config_.Info; }

  // Sends the probe for `ttl`. It is stored before it is written, so that an answer
  // arriving at once finds it, and keeps its stored time when building or writing fails.
  Result<void> SendProbe(uint8_t ttl) override {
    auto key = codec_.KeyFor(ttl);
    if (!key) return Fail(key.error());
    const SteadyTime now =
        config_.SendClock != nullptr ? config_.SendClock->Now() : std::chrono::steady_clock::now();
    if (config_.DuplicateText.empty()) {
      probes_.Append(*key, ttl, now);
    } else if (!probes_.Store(*key, ttl, now)) {
      return Fail(errors::New(fmt::format(fmt::runtime(config_.DuplicateText), ttl)));
    }
    auto packet = codec_.Encode(ttl, *key);
    if (!packet) return Fail(packet.error());
    codec_.LogProbe(ttl, *key, *packet);
    auto sent = io_.sink().WriteTo(*packet, config_.WriteTo);
    if (!sent) {
      return Fail(errors::Wrapf(sent.error(), fmt::runtime(config_.WriteFailedText), sent.error()));
    }
    probes_.SetSent(*key, *sent);
    return {};
  }

  // Reads frames until one answers a probe of this run or until now + timeout. Frames
  // that are not ours, malformed ones and those with a wrong ICMP checksum included, are
  // dropped here (with a trace line saying why); the source's own errors come back
  // unchanged, a passed deadline as a retryable no-packet error.
  Result<ProbeResponsePtr> ReceiveProbe(Duration timeout) override {
    if (auto ready = codec_.CanReceive(); !ready) return Fail(ready.error());
    const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
    if (auto d = io_.SetDeadline(deadline); !d) return Fail(d.error());
    for (;;) {
      auto received = io_.ReadAndParse();
      if (!received) {
        // A frame that could not be decoded, or failed its ICMP checksum, is not for us:
        // counted and dropped. Any other failure is the source's and ends the read.
        if (errors::As<packets::BadPacketError>(received.error()) == nullptr) {
          return Fail(received.error());
        }
        malformed_.fetch_add(1, std::memory_order_relaxed);
        log::Tracef("{} dropped a frame: {}", config_.Name, received.error());
        if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrNoReplyBeforeDeadline());
        continue;
      }
      auto reply = handleProbeLayers(*received);
      if (!reply) return Fail(reply.error());
      if (*reply) return std::move(**reply);
      if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrNoReplyBeforeDeadline());
    }
  }

  bool WakeOn(int fd) override { return io_.WakeOn(fd); }
  bool ArmWake(bool on) override { return io_.ArmWake(on); }
  void Wake() override { io_.Wake(); }
  bool ArmedWaitEndsOnTime() const override { return io_.ArmedWaitEndsOnTime(); }

  // Classifies the frame the parser holds, received at `received`: the reply to a probe
  // sent, nothing, or the codec's error that ends the run.
  Result<std::optional<ProbeResponsePtr>> handleProbeLayers(SteadyTime received) {
    std::string why;
    auto found = codec_.Classify(io_.parser(), log::Enabled(log::LogLevel::Trace) ? &why : nullptr);
    if (!found) return Fail(found.error());
    if (!*found) {
      if (!why.empty()) log::Tracef("{}", why);
      return std::nullopt;
    }
    CodecReply<Key>& r = **found;
    std::optional<typename ProbeTable<Key>::Probe> probe;
    if (r.Match == ReplyMatch::kKey) {
      probe = probes_.Find(r.ProbeKey);
    } else if (auto last = probes_.Last(); last && (r.Match == ReplyMatch::kNewest ||
                                                    codec_.SameProbe(last->first, r.ProbeKey))) {
      probe = last->second;
    }
    if (!probe) {
      if (std::string text = codec_.Unmatched(r); !text.empty()) log::Warnf("{}", text);
      return std::nullopt;
    }
    if (r.AlsoSent && !probes_.Find(*r.AlsoSent)) {
      log::Tracef("{} ignored an answer that acknowledges a probe not sent", config_.Name);
      return std::nullopt;
    }
    return std::make_shared<const ProbeResponse>(ProbeResponse{
        .TTL = probe->TTL,
        .IP = r.From,
        // The answer's receive stamp minus the probe's transmit stamp (see ProbeTable).
        .RTT = received - probe->Sent,
        .IsDest = r.IsDest,
        .Detail = std::move(r.Detail),  // the codec's reply is not read again
    });
  }

  // Closes the source and sink once, in the configured order; later calls return the
  // first outcome.
  Result<void> Close() { return io_.Close(); }

  const ProbeTable<Key>& probes() const { return probes_; }
  // The frames ReceiveProbe has dropped as malformed or failing their ICMP checksum.
  uint64_t MalformedFrames() const { return malformed_.load(std::memory_order_relaxed); }
  // The parser ReceiveProbe decodes into (tests parse frames into it directly).
  packets::FrameParser& parser() { return io_.parser(); }
  packets::ProbeIO& io() { return io_; }

 private:
  ProbeCodec<Key>& codec_;
  const EngineConfig config_;
  ProbeTable<Key> probes_;
  packets::ProbeIO io_;
  std::atomic<uint64_t> malformed_{0};
};

namespace internal {
template <typename Codec>
struct codecHolder {
  Codec codec;
};
}  // namespace internal

// A method's driver: its codec, and the engine over it. The codec lives as long as the
// driver and is built before the engine that refers to it.
template <typename Codec>
class CodecDriver : private internal::codecHolder<Codec>,
                    public ProbeEngine<typename Codec::KeyType> {
 public:
  // The codec is built in place from `codecArgs`.
  template <typename... CodecArgs>
  CodecDriver(EngineConfig config, std::shared_ptr<packets::Sink> sink,
              std::shared_ptr<packets::Source> source, CodecArgs&&... codecArgs)
      : internal::codecHolder<Codec>{Codec(std::forward<CodecArgs>(codecArgs)...)},
        ProbeEngine<typename Codec::KeyType>(this->internal::codecHolder<Codec>::codec,
                                             std::move(config), std::move(sink),
                                             std::move(source)) {}

  Codec& codec() { return this->internal::codecHolder<Codec>::codec; }
  const Codec& codec() const { return this->internal::codecHolder<Codec>::codec; }
};

}  // namespace trelvik::common
