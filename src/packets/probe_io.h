// The packet source and sink of one probing run, owned together by its protocol driver:
// the receive side reads and decodes one frame at a time, with the frame's receive time;
// Close closes both once. The sink is used by the sending thread and the source and parser
// by the receiving one, so one thread may send while another receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"

namespace trelvik::packets {

class ProbeIO {
 public:
  // Which of the two Close closes first, and whether it reports their errors.
  enum class CloseOrder {
    kSinkFirst,    // sink, then source; their errors joined
    kSourceFirst,  // source, then sink; their errors ignored
  };

  // `driverName` starts the messages of the driver's errors ("udpDriver", ...).
  ProbeIO(std::string driverName, std::shared_ptr<Sink> sink, std::shared_ptr<Source> source,
          size_t bufferSize, CloseOrder order);
  ~ProbeIO() { (void)Close(); }
  ProbeIO(const ProbeIO&) = delete;
  ProbeIO& operator=(const ProbeIO&) = delete;

  Sink& sink() { return *sink_; }
  // The parser Receive decodes into (tests parse frames into it directly).
  FrameParser& parser() { return *parser_; }

  // Reads one frame until now + timeout and decodes it into the parser; returns the
  // frame's receive time (Frame::Received). Fails as SetDeadline, or with ReadAndParse's
  // errors unchanged.
  Result<SteadyTime> Receive(Duration timeout);
  // The two steps of Receive, for a driver that reads under a deadline of its own:
  // "<driver> failed to SetReadDeadline: ..." on failure.
  Result<void> SetDeadline(SteadyTime deadline);
  Result<SteadyTime> ReadAndParse();

  // Closes both once, in the constructor's order. Later calls return the first outcome.
  Result<void> Close();

  // Source::WakeOn, ArmWake and Wake of the source.
  bool WakeOn(int fd) { return source_->WakeOn(fd); }
  bool ArmWake(bool on) { return source_->ArmWake(on); }
  void Wake() { source_->Wake(); }
  bool ArmedWaitEndsOnTime() const { return source_->ArmedWaitEndsOnTime(); }

 private:
  const std::string driverName_;
  const CloseOrder order_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Source> source_;
  std::vector<uint8_t> buffer_;
  std::unique_ptr<FrameParser> parser_;
  std::once_flag closeOnce_;
  Result<void> closeResult_;
};

}  // namespace trelvik::packets
