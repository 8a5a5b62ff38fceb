// Placeholder implementation: every call fails with ERROR_NOT_SUPPORTED until the
// stand-in driver and service manager land.
#include "platform/win32.h"

#include "platform/testing.h"

namespace trelvik::platform {

// Formats the message once and hands it to the base node, while the number is kept beside it so
// that CodeOf never has to parse text.
Errno::Errno(DWORD code) : Error::Node(MessageOf(code)), code_(code) {}

// The node is shared and const, so copies of the Error can refer to one Errno that cannot change
// under them.
Error Err(DWORD code) { return Error(std::make_shared<const Errno>(code)); }

// An empty result means the chain holds no Errno, which is different from a platform error whose
// code is 0.
std::optional<DWORD> CodeOf(const Error& err) {
  if (const auto* e = errors::As<Errno>(err)) return e->Code();
  return std::nullopt;
}

// The code is printed in lowercase hex without padding: ERROR_NOT_SUPPORTED, 50, gives "Unknown
// error (0x32)."
std::string MessageOf(DWORD code) { return fmt::format("Unknown error (0x{:x}).", code); }

Result<std::u16string> UTF16FromString(std::string_view) { return Fail(Err(ERROR_NOT_SUPPORTED)); }
std::string StringFromUTF16(std::u16string_view) { return {}; }

Result<HANDLE> CreateFileW(std::u16string_view, DWORD, DWORD, DWORD, DWORD) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
// Neither the output span nor the returned count is written, so a caller must check the result
// before reading either.
Result<void> DeviceIoControl(HANDLE, DWORD, std::span<const std::uint8_t>,
                             std::span<std::uint8_t>, DWORD*) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
Result<void> WriteFile(HANDLE, std::span<const std::uint8_t>, DWORD*) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
// The error is not ERROR_IO_PENDING, so no completion will follow, and the buffer and record stay
// with the caller.
Result<void> ReadFile(HANDLE, std::span<std::uint8_t>, OVERLAPPED*) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
Result<HANDLE> CreateIoCompletionPort(HANDLE, HANDLE, std::uintptr_t, DWORD) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
// Returns at once even for INFINITE and leaves the out-pointers unwritten. A loop that repeats on
// anything but success would spin here.
Result<void> GetQueuedCompletionStatus(HANDLE, DWORD*, std::uintptr_t*, OVERLAPPED**, DWORD) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
Result<void> CancelIoEx(HANDLE, OVERLAPPED*) { return Fail(Err(ERROR_NOT_SUPPORTED)); }
Result<void> CloseHandle(HANDLE) { return Fail(Err(ERROR_NOT_SUPPORTED)); }
Result<HANDLE> OpenSCManagerW(DWORD) { return Fail(Err(ERROR_NOT_SUPPORTED)); }
Result<HANDLE> OpenServiceW(HANDLE, std::u16string_view, DWORD) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
Result<SERVICE_STATUS> QueryServiceStatus(HANDLE) { return Fail(Err(ERROR_NOT_SUPPORTED)); }
Result<QUERY_SERVICE_CONFIG> QueryServiceConfigW(HANDLE) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
Result<void> ChangeServiceConfigW(HANDLE, DWORD, DWORD, DWORD) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
Result<void> StartServiceW(HANDLE, std::span<const std::u16string>) {
  return Fail(Err(ERROR_NOT_SUPPORTED));
}
Result<void> CloseServiceHandle(HANDLE) { return Fail(Err(ERROR_NOT_SUPPORTED)); }

namespace testing {
void Reset() {}
// Stays 0 however many platform calls were made, since nothing here counts them.
int CallCount(Call) { return 0; }
void FailCall(Call, DWORD, int) {}
void SetServiceState(DWORD) {}
void SetServiceStartType(DWORD) {}
void SetStopPendingFor(std::chrono::milliseconds) {}
void SetStartPendingFor(std::chrono::milliseconds) {}
void RefuseStart(DWORD) {}
void SetNetworkMode(bool) {}
int InjectFrame(std::span<const std::uint8_t>, std::uint8_t, std::uint32_t) { return 0; }
std::vector<std::vector<std::uint8_t>> TakeWrittenPackets() { return {}; }
// The hook is dropped when the call returns and is never run.
void SetWriteHook(std::function<void(std::span<const std::uint8_t>)>) {}
std::vector<std::vector<std::uint8_t>> InstalledFilters(HANDLE) { return {}; }
int OutstandingReads(HANDLE) { return 0; }
int PendingPackets(HANDLE) { return 0; }
int OpenHandleCount() { return 0; }
}  // namespace testing

}  // namespace trelvik::platform
