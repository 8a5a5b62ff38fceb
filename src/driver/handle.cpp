/*
 * Maps a handle type to a device path, opens that device and wraps the result in an owning object.
 * NewHandle runs the steps in order, from DevicePath through the wide-string conversion to
 * CreateFileW, and leaves at the first failure. From then on handle_ is the object's whole state:
 * INVALID_HANDLE_VALUE means closed, and the operations pass whatever it holds to the platform.
 */
#include "driver/handle.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "driver/support_log.h"

namespace trelvik::driver {
namespace {

struct DeviceEntry {
  std::string_view type;
  std::string_view device;
};

constexpr std::array<DeviceEntry, 3> kDevices = {{
    {kDataHandle, "transporthandle"},
    {kFlowHandle, "flowstatshandle"},
    {kStatsHandle, "driverstatshandle"},
}};

}  // namespace

std::optional<std::string_view> DeviceName(std::string_view type) {
  for (const auto& e : kDevices) {
    if (e.type == type) return e.device;
  }
  return std::nullopt;
}

std::optional<std::string> DevicePath(std::string_view type) {
  auto name = DeviceName(type);
  if (!name) return std::nullopt;
  // "Data" gives \\.\vexil\transporthandle.
  return fmt::format("\\\\.\\{}\\{}", kDriverServiceName, *name);
}

// A destructor cannot report a failed close, so the result is dropped.
RealDriverHandle::~RealDriverHandle() { (void)Close(); }

Result<void> RealDriverHandle::CancelIoEx(platform::OVERLAPPED* ol) {
  return platform::CancelIoEx(handle_, ol);
}

Result<void> RealDriverHandle::Close() {
  if (handle_ == platform::INVALID_HANDLE_VALUE) return {};
  // A handle whose close failed is kept, so that a later Close (or the destructor) can
  // try again.
  if (auto r = platform::CloseHandle(handle_); !r) return r;
  // Reached only after a successful close; the marker keeps the destructor from closing the same
  // handle twice.
  handle_ = platform::INVALID_HANDLE_VALUE;
  return {};
}

Result<void> RealDriverHandle::DeviceIoControl(uint32_t code, std::span<const uint8_t> in,
                                               std::span<uint8_t> out, uint32_t* returned,
                                               platform::OVERLAPPED* ol) {
  // Every control call of the driver completes before it returns; an overlapped record
  // is not supported by the platform call and has nothing to add.
  (void)ol;
  return platform::DeviceIoControl(handle_, code, in, out, returned);
}

Result<void> RealDriverHandle::ReadFile(std::span<uint8_t> buf, uint32_t* read,
                                        platform::OVERLAPPED* ol) {
  if (read != nullptr) *read = 0;
  return platform::ReadFile(handle_, buf, ol);
}

Result<std::unique_ptr<Handle>> NewHandle(uint32_t flags, std::string_view type) {
  auto path = DevicePath(type);
  if (!path) return Fail(errors::New(fmt::format("unknown Handle type {}", type)));
  auto wide = platform::UTF16FromString(*path);
  if (!wide) return Fail(wide.error());
  supportlog::Debugf("Creating driver handle of type {}", type);
  // OPEN_EXISTING makes the open fail when the device is absent, as it is while the service is
  // stopped.
  auto h = platform::CreateFileW(*wide, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                 platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                 platform::OPEN_EXISTING, flags);
  if (!h) {
    supportlog::Errorf("Error creating file handle {}", h.error());
    return Fail(h.error());
  }
  // The new object owns the platform handle from here on, and destroying it closes the device.
  return std::make_unique<RealDriverHandle>(*h, HandleType(type));
}

}  // namespace trelvik::driver
