#include "layers/decoder.h"

#include <memory>

namespace trelvik::layers {

UnsupportedLayerError::UnsupportedLayerError(LayerKind kind)
    : Error::Node(fmt::format("unsupported layer {}", kind)), kind_(kind) {}

Error NewUnsupportedLayerError(LayerKind kind) {
  return Error(std::make_shared<const UnsupportedLayerError>(kind));
}

const LayeredDecoder::Step* LayeredDecoder::find(LayerKind kind) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (steps_[i].kind == kind) return &steps_[i];
  }
  return nullptr;
}

Result<Outcome> LayeredDecoder::Decode(Bytes frame, LayerList& layers) const {
  layers.Clear();
  Bytes rest = frame;
  LayerKind kind = FirstKind();
  while (!rest.empty()) {
    const Step* step = find(kind);
    if (step == nullptr) return Outcome{kind};
    // Every decoded header either consumes bytes or ends the frame, but a record kind
    // could announce itself again; the list's capacity bounds the walk either way.
    if (layers.size() == LayerList::kCapacity) {
      return Fail(errors::New(
          fmt::format("too many layers: more than {} in one frame", LayerList::kCapacity)));
    }
    Result<Advance> advanced = step->decode(step->record, rest);
    if (!advanced) return Fail(std::move(advanced).error());
    layers.Append(kind);
    rest = advanced->rest;
    kind = advanced->next;
  }
  return Outcome{};
}

}  // namespace trelvik::layers
