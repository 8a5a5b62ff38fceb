/*
 * Maps each balancing kind to a fixed word, whose static storage keeps the returned view valid.
 */
#include "multipath/graph.h"

namespace trelvik::multipath {

std::string_view BalancingName(Balancing b) {
  switch (b) {
    case Balancing::kPerFlow:
      return "per-flow";
    case Balancing::kPerPacket:
      return "per-packet";
    case Balancing::kUncertain:
      return "uncertain";
  }
  // Reached only by a value outside the enumerators.
  return "uncertain";
}

}  // namespace trelvik::multipath
