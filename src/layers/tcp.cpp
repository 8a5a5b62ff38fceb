#include "layers/tcp.h"

#include <array>

#include "layers/numbered_names.h"

namespace trelvik::layers {
namespace {

constexpr std::array<std::string_view, 16> kOptionNames = {
    "EndList",
    "NOP",
    "MSS",
    "WindowScale",
    "SACKPermitted",
    "SACK",
    "Echo",
    "EchoReply",
    "Timestamps",
    "PartialOrderConnectionPermitted",
    "PartialOrderServiceProfile",
    "CC",
    "CCNew",
    "CCEcho",
    "AltChecksum",
    "AltChecksumData",
};

constexpr internal::NumberedNames kUnknownOptionNames("Unknown");

// Reads the option at the start of `rest` (non-empty) into `out`. Returns an empty
// string when it fits, else what is wrong with it.
std::string_view readOption(Bytes rest, TCPOption& out) {
  out.kind = rest[0];
  if (out.kind == kTCPOptEndList || out.kind == kTCPOptNop) {
    out.length = 1;
    out.data = {};
    return {};
  }
  if (rest.size() < 2) return "has no length byte";
  out.length = rest[1];
  if (out.length < 2) return "has a length below 2";
  if (out.length > rest.size()) return "runs past the end of the header";
  out.data = rest.subspan(2, out.length - 2);
  return {};
}

}  // namespace

std::string_view TCPOptionName(std::uint8_t kind) {
  if (kind < kOptionNames.size()) return kOptionNames[kind];
  return kUnknownOptionNames[kind];
}

TCPOptions::Iterator::Iterator(Bytes rest) : rest_(rest) { parse(); }

void TCPOptions::Iterator::parse() {
  if (!rest_.empty() && !readOption(rest_, current_).empty()) rest_ = {};
}

TCPOptions::Iterator& TCPOptions::Iterator::operator++() {
  if (current_.kind == kTCPOptEndList) {
    rest_ = {};
  } else {
    rest_ = rest_.subspan(current_.length);
    parse();
  }
  return *this;
}

Result<void> TCP::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  if (data.size() < kTCPMinHeaderLen) {
    return Fail(errors::New(
        fmt::format("TCP header too short: {} bytes, need {}", data.size(), kTCPMinHeaderLen)));
  }
  src_port = Load16(data, 0);
  dst_port = Load16(data, 2);
  seq = Load32(data, 4);
  ack = Load32(data, 8);
  data_offset = data[12] >> 4;
  flags = static_cast<std::uint16_t>(((data[12] & 0x01) << 8) | data[13]);
  window = Load16(data, 14);
  checksum = Load16(data, 16);
  urgent = Load16(data, 18);
  if (data_offset < 5) {
    return Fail(
        errors::New(fmt::format("TCP data offset too small: {} words, at least 5", data_offset)));
  }
  const std::size_t header_len = std::size_t{data_offset} * 4;
  if (header_len > data.size()) {
    return Fail(
        errors::New(fmt::format("TCP header truncated: data offset {} words ({} bytes) but only {} "
                                "available",
                                data_offset, header_len, data.size())));
  }
  header = data.first(header_len);
  options = header.subspan(kTCPMinHeaderLen);
  payload = data.subspan(header_len);

  TCPOption opt;
  for (Bytes rest = options; !rest.empty(); rest = rest.subspan(opt.length)) {
    if (std::string_view wrong = readOption(rest, opt); !wrong.empty()) {
      return Fail(
          errors::New(fmt::format("invalid TCP option {} at header byte {}: it {}",
                                  TCPOptionName(opt.kind), header_len - rest.size(), wrong)));
    }
    if (opt.kind == kTCPOptEndList) break;  // the rest is padding
  }
  return {};
}

}  // namespace trelvik::layers
