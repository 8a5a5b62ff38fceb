// The logger's test helpers over its one seam (log.h, internal::SwitchOff).
#include "log/testing.h"

#include "log/log.h"

namespace trelvik::log::testing {

void Reset() { internal::SwitchOff(); }

}  // namespace trelvik::log::testing
