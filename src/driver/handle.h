// Device handles of the vexil network driver. NewHandle opens one of the driver's
// devices by handle type; the returned Handle owns the platform handle and closes it once.
// A Handle has no lock of its own: its owner keeps one thread reading or writing and
// cancels only when closing. The handle-type table is fixed and may be read from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "platform/win32.h"

namespace trelvik::driver {

// The kind of device handle, by name: "Data" (packet capture and injection), "Flow" and
// "Stats" (flow statistics; unused here).
using HandleType = std::string;

inline constexpr std::string_view kDataHandle = "Data";
inline constexpr std::string_view kFlowHandle = "Flow";
inline constexpr std::string_view kStatsHandle = "Stats";

// The Windows service that provides the driver and names its devices.
inline constexpr std::string_view kDriverServiceName = "vexil";

// The device name of a handle type ("Data" -> "transporthandle"), or nothing for a type
// not in the table.
std::optional<std::string_view> DeviceName(std::string_view type);
// "\\.\vexil\<device name>" for a known handle type.
std::optional<std::string> DevicePath(std::string_view type);

// An open device handle.
class Handle {
 public:
  virtual ~Handle() = default;
  // Cancels the outstanding overlapped reads: the one with `ol`, or all when null.
  virtual Result<void> CancelIoEx(platform::OVERLAPPED* ol) = 0;
  // Closes the platform handle. Once closed, further calls do nothing and succeed; after
  // a failed close the handle is kept and the next call tries again.
  virtual Result<void> Close() = 0;
  virtual Result<void> DeviceIoControl(uint32_t code, std::span<const uint8_t> in,
                                       std::span<uint8_t> out, uint32_t* returned,
                                       platform::OVERLAPPED* ol) = 0;
  // The platform handle, for calls made straight on it (reads, writes, completion ports);
  // INVALID_HANDLE_VALUE once closed.
  virtual platform::HANDLE GetWindowsHandle() const = 0;
  virtual Result<void> ReadFile(std::span<uint8_t> buf, uint32_t* read,
                                platform::OVERLAPPED* ol) = 0;
  // Flow statistics; this system has no flow monitoring, so there is nothing to refresh.
  virtual void RefreshStats() = 0;
};

// A Handle over a platform device handle. Each operation passes straight to the platform
// call of the same name.
class RealDriverHandle : public Handle {
 public:
  RealDriverHandle(platform::HANDLE h, HandleType type)
      : handle_(h), handleType_(std::move(type)) {}
  ~RealDriverHandle() override;
  RealDriverHandle(const RealDriverHandle&) = delete;
  RealDriverHandle& operator=(const RealDriverHandle&) = delete;

  Result<void> CancelIoEx(platform::OVERLAPPED* ol) override;
  Result<void> Close() override;
  Result<void> DeviceIoControl(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                               uint32_t* returned, platform::OVERLAPPED* ol) override;
  platform::HANDLE GetWindowsHandle() const override { return handle_; }
  Result<void> ReadFile(std::span<uint8_t> buf, uint32_t* read, platform::OVERLAPPED* ol) override;
  void RefreshStats() override {}

  const HandleType& Type() const { return handleType_; }

 private:
  platform::HANDLE handle_;
  HandleType handleType_;
  // Only a flow-statistics refresh would use these.
  [[maybe_unused]] uint64_t lastNumFlowsMissed_ = 0;
  [[maybe_unused]] uint64_t lastNumClosedFlowsMissed_ = 0;
};

// Opens the device of `type` with the platform's file creation flags `flags` (0, or
// FILE_FLAG_OVERLAPPED for overlapped reads). An unknown type fails with
// "unknown Handle type <type>" without touching the platform; a failed open returns the
// platform error unchanged and writes "error: Error creating file handle <err>" to the
// support logger.
Result<std::unique_ptr<Handle>> NewHandle(uint32_t flags, std::string_view type);

}  // namespace trelvik::driver
