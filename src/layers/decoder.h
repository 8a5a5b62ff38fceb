// Layer-by-layer decoding of one frame into caller-owned records. A LayeredDecoder holds
// a fixed table of steps, one per record, and refers to those records without owning
// them: they must outlive it and stay at their address (keep them in the same object
// and do not move that object). Decoding allocates nothing unless a header is
// malformed. A decoder and its records are used by one thread at a time.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>

#include "base/errors.h"
#include "layers/bytes.h"
#include "layers/kind.h"

namespace trelvik::layers {

// A record that a step can decode: its own kind, a Decode that overwrites it from the
// bytes given, the bytes it leaves for the next layer, and the kind of that layer.
template <typename R>
concept DecodingLayer = requires(R& r, const R& cr, Bytes b) {
  { R::kKind } -> std::convertible_to<LayerKind>;
  { r.Decode(b) } -> std::same_as<Result<void>>;
  { cr.LayerPayload() } -> std::same_as<Bytes>;
  { cr.NextLayerKind() } -> std::same_as<LayerKind>;
};

// The bytes after the last header, undecoded.
struct Payload {
  static constexpr LayerKind kKind = LayerKind::kPayload;

  Bytes data{};

  Result<void> Decode(Bytes bytes) {
    data = bytes;
    return {};
  }
  Bytes LayerPayload() const { return {}; }
  LayerKind NextLayerKind() const { return LayerKind::kUnknown; }
};

// How a decode that met no malformed header ended.
struct Outcome {
  // The kind that came next but has no step in the decoder; kUnknown when decoding
  // stopped because no bytes were left.
  LayerKind unsupported = LayerKind::kUnknown;

  bool Complete() const { return unsupported == LayerKind::kUnknown; }
};

// The error form of an Outcome that is not Complete, for callers that treat a missing
// step as a failure: "unsupported layer <kind>".
class UnsupportedLayerError : public Error::Node {
 public:
  explicit UnsupportedLayerError(LayerKind kind);
  LayerKind Kind() const { return kind_; }

 private:
  LayerKind kind_;
};
Error NewUnsupportedLayerError(LayerKind kind);

class LayeredDecoder {
 public:
  static constexpr std::size_t kMaxSteps = 8;

  // Steps for the given records, one per kind; decoding starts with `first`.
  template <DecodingLayer First, DecodingLayer... Rest>
  explicit LayeredDecoder(First& first, Rest&... rest) {
    static_assert(1 + sizeof...(Rest) <= kMaxSteps, "too many steps");
    static_assert(distinctKinds<First, Rest...>(), "two records of the same kind");
    steps_[size_++] = stepFor(first);
    ((steps_[size_++] = stepFor(rest)), ...);
  }

  // Clears `layers`, then decodes `frame` from the first step on: each step decodes its
  // record, appends its kind to `layers` and hands its remaining bytes to the step of
  // the kind it announces. Stops with a Complete outcome when no bytes remain (an empty
  // frame included), and with the announced kind in `unsupported` when no step has it.
  // A malformed header ends the decode with that record's error; `layers` then lists
  // the kinds decoded before it.
  Result<Outcome> Decode(Bytes frame, LayerList& layers) const;

  LayerKind FirstKind() const { return steps_[0].kind; }
  bool HasStep(LayerKind kind) const { return find(kind) != nullptr; }

 private:
  struct Advance {
    Bytes rest;
    LayerKind next;
  };
  struct Step {
    LayerKind kind = LayerKind::kUnknown;
    void* record = nullptr;
    Result<Advance> (*decode)(void* record, Bytes data) = nullptr;
  };

  template <typename... R>
  static constexpr bool distinctKinds() {
    constexpr std::array<LayerKind, sizeof...(R)> kinds{R::kKind...};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      for (std::size_t j = i + 1; j < kinds.size(); ++j) {
        if (kinds[i] == kinds[j]) return false;
      }
    }
    return true;
  }

  template <DecodingLayer R>
  static Step stepFor(R& record) {
    return Step{R::kKind, &record, [](void* p, Bytes data) -> Result<Advance> {
                  R& r = *static_cast<R*>(p);
                  if (Result<void> ok = r.Decode(data); !ok) return Fail(ok.error());
                  return Advance{r.LayerPayload(), r.NextLayerKind()};
                }};
  }

  const Step* find(LayerKind kind) const;

  std::array<Step, kMaxSteps> steps_{};
  std::size_t size_ = 0;
};

}  // namespace trelvik::layers
