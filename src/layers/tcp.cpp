#include "layers/tcp.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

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

namespace {

// Decode's option checks (readOption up to an EndList); marks each kind and length byte
// it reads in `mask` when one is given.
bool optionsFit(Bytes opts, std::uint8_t* mask) {
  TCPOption opt;
  for (std::size_t at = 0; at < opts.size(); at += opt.length) {
    if (!readOption(opts.subspan(at), opt).empty()) return false;
    if (mask != nullptr) {
      mask[at] = 0xff;
      if (opt.length > 1) mask[at + 1] = 0xff;
    }
    if (opt.kind == kTCPOptEndList) break;  // the rest is padding, never read
  }
  return true;
}

}  // namespace

bool TCPOptionLayout::Learn(const std::uint8_t* opts, std::size_t size) {
  // The layout is rebuilt in place; until it is whole, no size matches it.
  size_ = kTCPMaxOptionsLen + 1;
  // Matches compares whole 4-byte words: other sizes, which no TCP header has, are
  // checked but not remembered.
  if (size > kTCPMaxOptionsLen || size % 4 != 0) return optionsFit(Bytes(opts, size), nullptr);
  std::memset(mask_.data(), 0, size);
  if (!optionsFit(Bytes(opts, size), mask_.data())) return false;
  for (std::size_t i = 0; i < size; ++i) want_[i] = opts[i] & mask_[i];
  size_ = size;
  return true;
}

Result<void> TCP::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  auto fail = [this](std::string message) -> Result<void> {
    clear();
    return Fail(errors::New(std::move(message)));
  };
  if (data.size() < kTCPMinHeaderLen) {
    return fail(
        fmt::format("TCP header too short: {} bytes, need {}", data.size(), kTCPMinHeaderLen));
  }
  const int data_offset = data[12] >> 4;
  if (data_offset < 5) {
    return fail(fmt::format("TCP data offset too small: {} words, at least 5", data_offset));
  }
  const std::size_t header_len = std::size_t(data_offset) * 4;
  if (header_len > data.size()) {
    return fail(fmt::format(
        "TCP header truncated: data offset {} words ({} bytes) but only {} available",
        data_offset, header_len, data.size()));
  }
  TCPOption opt;
  for (Bytes rest = data.subspan(kTCPMinHeaderLen, header_len - kTCPMinHeaderLen); !rest.empty();
       rest = rest.subspan(opt.length)) {
    if (std::string_view wrong = readOption(rest, opt); !wrong.empty()) {
      return fail(fmt::format("invalid TCP option {} at header byte {}: it {}",
                              TCPOptionName(opt.kind), header_len - rest.size(), wrong));
    }
    if (opt.kind == kTCPOptEndList) break;  // the rest is padding
  }
  set(data, header_len);  // not reached: TryDecode applies the same checks
  return {};
}

}  // namespace trelvik::layers
