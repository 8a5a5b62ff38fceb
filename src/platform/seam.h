// The one place where the platform stand-in lets a test-only library in: every call of
// win32.h asks an installed Seam whether to fail, and a data handle opened while the
// seam keeps the network out captures nothing and hands its writes to the seam. Shipping
// programs install none, so every call does what it does for real. The seam is read and
// installed under the stand-in's registry lock (state.h); it must outlive every later call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/win32.h"

namespace trelvik::platform::internal {

// The calls of win32.h, by kind.
enum class Call {
  kCreateFileW,
  kDeviceIoControl,
  kWriteFile,
  kReadFile,
  kCreateIoCompletionPort,
  kGetQueuedCompletionStatus,
  kCancelIoEx,
  kCloseHandle,
  kOpenSCManagerW,
  kOpenServiceW,
  kQueryServiceStatus,
  kQueryServiceConfigW,
  kChangeServiceConfigW,
  kStartServiceW,
  kCloseServiceHandle,
  kPostQueuedCompletionStatus,
};

class Seam {
 public:
  // At the start of every call of kind `call`, under the registry lock: a code makes the
  // call fail with it, before it has any effect.
  virtual std::optional<DWORD> Enter(Call call) = 0;
  // When a data handle is opened, under the registry lock: false keeps that handle off
  // the network (no capture socket; its writes go to Written instead of being sent).
  virtual bool NetworkMode() = 0;
  // A well-formed packet written on a handle opened off the network; called outside
  // every lock of the platform.
  virtual void Written(std::span<const std::uint8_t> packet) = 0;

 protected:
  ~Seam() = default;
};

// Installs `seam` (null: none, as in a shipping program). Thread-safe.
void InstallSeam(Seam* seam);

}  // namespace trelvik::platform::internal
