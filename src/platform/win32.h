// A small in-process stand-in for the Windows pieces the driver-backed packet path uses:
// the `vexil` filter driver's data device, overlapped device I/O with completion ports,
// and the service control manager holding the `vexil` service. The calls keep Win32
// contracts (names, numeric codes, handle discipline) but return errors as values.
// Every function is thread-safe; handles live in one process-wide table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"

namespace trelvik::platform {

// Handles are opaque numbers from a process-wide table, never pointers. Numbers are not
// reused while the process runs, so a stale handle is always rejected.
using HANDLE = std::uintptr_t;
using DWORD = std::uint32_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = ~HANDLE{0};

// Error codes, with Windows' numeric values.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr DWORD ERROR_HOST_UNREACHABLE = 1232;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;

// A platform error: its code and the system's message text for it (the texts Windows
// gives, e.g. 258 "The wait operation timed out."). Found in a chain with
// errors::As<platform::Errno>.
class Errno : public Error::Node {
 public:
  explicit Errno(DWORD code);
  DWORD Code() const { return code_; }

 private:
  DWORD code_;
};

// The Error for a platform code. Codes without a known text get "Unknown error (0x...)."
Error Err(DWORD code);
// The code of the first platform error in the chain of `err`, if any.
std::optional<DWORD> CodeOf(const Error& err);
// The message text of a code (what Err(code).Message() is).
std::string MessageOf(DWORD code);

// UTF-8 to UTF-16. Fails with ERROR_INVALID_PARAMETER on invalid UTF-8 (including
// surrogate code points and overlong forms) and on an embedded NUL.
Result<std::u16string> UTF16FromString(std::string_view s);
// The reverse, for messages and tests; unpaired surrogates become U+FFFD.
std::string StringFromUTF16(std::u16string_view s);

// ---------------------------------------------------------------------------------------
// Files and device I/O.

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// The one device that exists: the data device of the `vexil` driver.
inline constexpr std::u16string_view kVexilDataDevicePath = u"\\\\.\\vexil\\transporthandle";
// Device control code: install one 160-byte filter record on a data handle.
inline constexpr DWORD kIoctlSetDataFilter = 0x0012200C;

// Filter records accepted by kIoctlSetDataFilter: 160 bytes, every field little-endian
// u64 except the two 40-byte addresses (u64 family, 4 bytes IPv4, 4 bytes padding,
// 16 bytes IPv6, u64 mask).
inline constexpr std::uint64_t kFilterVersion = 0x00005A7C00000017ULL;
inline constexpr std::size_t kFilterDefinitionSize = 160;

// What a completed read on a data handle holds: a 72-byte capture header, then the
// first bytes of the captured IP packet (from its IP header on), as many as fit into the
// buffer. Bytes behind a short packet are left untouched. The bytes transferred are
// kCaptureHeaderSize + the packet bytes copied. Header fields, little-endian:
//   0  u32 magic kCaptureMagic ("VXL1")     4  u16 header version (1)
//   6  u16 header size (72)                 8  u32 packet bytes copied behind the header
//  12  u32 original packet length          16  u64 capture time, ns since the Unix epoch
//  24  u32 interface index (0 injected)    28  u8  direction (0 inbound, 1 outbound)
//  29  u8  address family (2 IPv4, 23 IPv6) 30 u16 zero
//  32  u32 index of the matching filter in the order the filters were installed
//  36  u32 zero                            40  u64 per-handle sequence number, from 1
//  48..71 zero
inline constexpr std::size_t kCaptureHeaderSize = 72;
inline constexpr std::uint32_t kCaptureMagic = 0x314C5856;  // "VXL1" little-endian
inline constexpr std::uint8_t kDirectionInbound = 0;
inline constexpr std::uint8_t kDirectionOutbound = 1;

// Opens a device. Only kVexilDataDevicePath exists, and only while the `vexil` service
// is running (ERROR_FILE_NOT_FOUND otherwise, also for any other path). `access` must
// be GENERIC_READ|GENERIC_WRITE, `share` FILE_SHARE_READ|FILE_SHARE_WRITE, disposition
// OPEN_EXISTING and `flags` 0 or FILE_FLAG_OVERLAPPED (ERROR_INVALID_PARAMETER
// otherwise; ERROR_ACCESS_DENIED for a narrower access). An overlapped handle captures
// (reads); a plain one writes.
Result<HANDLE> CreateFileW(std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
                           DWORD flags);

// Device control. kIoctlSetDataFilter takes exactly one 160-byte record (version and
// size checked, ERROR_INVALID_PARAMETER otherwise) and an output of at least 8 bytes
// (ERROR_INSUFFICIENT_BUFFER), into which it writes the record's index on the handle as
// u64; *returned (may be null) is set to 8. Unknown codes: ERROR_INVALID_PARAMETER.
// Filters with Discard 0 select the traffic delivered to this handle. Filters with
// Discard 1 are accepted and listed but drop nothing: the host stack must keep seeing
// every packet (the kernel's own TCP connections and its answers must keep working).
// On an overlapped handle the first selecting filter starts the capture: packets in and
// out of every interface of the process's network namespace, each delivered once (on
// loopback, where a packet is both sent and received, only the received copy). Without
// the right to open a packet socket (CAP_NET_RAW) that filter fails with
// ERROR_ACCESS_DENIED and is not installed.
Result<void> DeviceIoControl(HANDLE device, DWORD code, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out, DWORD* returned);

// Sends one complete raw IPv4 or IPv6 packet (header included, as built) on a data
// handle; the destination is read from the packet. Synchronous. ERROR_INVALID_PARAMETER
// for a buffer that is not a well-formed IP packet of its own total length.
Result<void> WriteFile(HANDLE device, std::span<const std::uint8_t> packet, DWORD* written);
// WriteFile that also says when the packet left (this stand-in's own addition; the
// driver's interface has no such call): the kernel's software transmit stamp of the send
// where the system gives one, else the steady clock read right before it.
Result<void> WriteFileStamped(HANDLE device, std::span<const std::uint8_t> packet, DWORD* written,
                              SteadyTime* sent);

// The record of one overlapped operation, 32 bytes, laid out like Windows': the caller
// may put it at the start of its read buffer so that the pointer a completion returns
// is the buffer's address. While an operation is outstanding the platform owns the
// record; the caller reads Internal (status) and InternalHigh (bytes) only after the
// completion has been dequeued.
struct OVERLAPPED {
  std::uintptr_t Internal = 0;      // final status (a DWORD code)
  std::uintptr_t InternalHigh = 0;  // bytes transferred
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = 0;  // unused; must be 0
};
static_assert(sizeof(OVERLAPPED) == 32);

// Posts one read of one captured packet into `buf` on an overlapped data handle that is
// associated with a completion port. Returns Err(ERROR_IO_PENDING) or success; in both
// cases exactly one completion for `ol` is later queued to the port (reads are never
// completed without one; once the port is closed, completions are dropped). Reads
// complete in the order they were posted. `buf` and `*ol` must stay valid and untouched until that
// completion has been dequeued, or until the handle has been closed (see CancelIoEx).
// A buffer shorter than the capture header fails with ERROR_INSUFFICIENT_BUFFER; a
// handle without a port, a plain handle or an `ol` already outstanding with
// ERROR_INVALID_PARAMETER.
Result<void> ReadFile(HANDLE device, std::span<std::uint8_t> buf, OVERLAPPED* ol);

// Creates a completion port (existingPort 0), or associates `file` with an existing one.
// `file` may be INVALID_HANDLE_VALUE to create a port with nothing associated. A file
// can be associated with one port only (ERROR_INVALID_PARAMETER). Completions of reads
// on `file` carry `key`. `concurrency` is accepted and ignored.
Result<HANDLE> CreateIoCompletionPort(HANDLE file, HANDLE existingPort, std::uintptr_t key,
                                      DWORD concurrency);

inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Dequeues one completion, waiting up to timeoutMs (INFINITE: no limit). Success: the
// read completed with a packet; *bytes, *key, *ol are set. A read that failed or was
// cancelled: its error (e.g. ERROR_OPERATION_ABORTED) is returned with *ol, *bytes and
// *key set. Nothing within the time: WAIT_TIMEOUT with *ol set to null. A port closed
// before or during the wait: ERROR_ABANDONED_WAIT_0 (*ol null); any other bad handle:
// ERROR_INVALID_HANDLE. Out-pointers may not be null.
Result<void> GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, std::uintptr_t* key,
                                       OVERLAPPED** ol, DWORD timeoutMs);

// Queues a completion of the caller's own making: a GetQueuedCompletionStatus waiting on
// `port`, or the next one, returns it with these values and success. Safe from any
// thread; the usual way to wake a thread that waits on a port. ERROR_INVALID_HANDLE for
// anything but an open port.
Result<void> PostQueuedCompletionStatus(HANDLE port, DWORD bytes, std::uintptr_t key,
                                        OVERLAPPED* ol);

// Cancels the outstanding reads of `device` (all of them when `ol` is null, else the one
// with that record). Cancellation is synchronous: when CancelIoEx returns, every
// cancelled read has been finished under the driver's lock, its buffer is no longer
// written, and its completion (ERROR_OPERATION_ABORTED, 0 bytes) has been queued to the
// port, or dropped when the port is already closed. ERROR_NOT_FOUND when nothing
// matched.
//
// Buffer lifetime contract: after CancelIoEx(device, nullptr) (or CloseHandle(device),
// which cancels the same way) has returned, the platform never again writes into any
// buffer or OVERLAPPED posted on `device`; the caller may free them at once, without
// dequeuing the aborted completions.
Result<void> CancelIoEx(HANDLE device, OVERLAPPED* ol);

// Closes a device or completion-port handle. A device handle cancels its outstanding
// reads first (see CancelIoEx) and stops capturing before this returns; a port wakes
// its waiters with ERROR_ABANDONED_WAIT_0 and drops its queued completions. A handle
// that is unknown, already closed or of the service manager: ERROR_INVALID_HANDLE.
Result<void> CloseHandle(HANDLE h);

// ---------------------------------------------------------------------------------------
// Service control manager. The manager knows one service, `vexil` (a kernel driver,
// initially stopped and demand start). Starting it brings the stand-in driver up, after
// which its data device can be opened; nothing stops it again except the test seams.

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;

// dwCurrentState
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// dwStartType
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// dwErrorControl
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr std::u16string_view kVexilServiceName = u"vexil";

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

struct QUERY_SERVICE_CONFIG {
  DWORD dwServiceType = 0;
  DWORD dwStartType = 0;
  DWORD dwErrorControl = 0;
  std::u16string lpBinaryPathName;
  std::u16string lpLoadOrderGroup;
  DWORD dwTagId = 0;
  std::u16string lpDependencies;
  std::u16string lpServiceStartName;
  std::u16string lpDisplayName;
};

// Opens the local manager. Access must include SC_MANAGER_CONNECT (ERROR_ACCESS_DENIED
// otherwise).
Result<HANDLE> OpenSCManagerW(DWORD access);
// Opens a service by name (case-insensitive, ASCII). ERROR_SERVICE_DOES_NOT_EXIST for
// unknown names; ERROR_INVALID_HANDLE for a bad manager handle.
Result<HANDLE> OpenServiceW(HANDLE manager, std::u16string_view name, DWORD access);
// Needs SERVICE_QUERY_STATUS on the handle (ERROR_ACCESS_DENIED otherwise).
Result<SERVICE_STATUS> QueryServiceStatus(HANDLE service);
// Needs SERVICE_QUERY_CONFIG.
Result<QUERY_SERVICE_CONFIG> QueryServiceConfigW(HANDLE service);
// Needs SERVICE_CHANGE_CONFIG. SERVICE_NO_CHANGE leaves a field as it is; a start type
// outside 0..4 or an error control outside 0..3 is ERROR_INVALID_PARAMETER.
Result<void> ChangeServiceConfigW(HANDLE service, DWORD serviceType, DWORD startType,
                                  DWORD errorControl);
// Needs SERVICE_START. Disabled: ERROR_SERVICE_DISABLED. Not stopped (running or any
// pending state): ERROR_SERVICE_ALREADY_RUNNING. Otherwise the service runs when the call
// returns (or, when a test asked for it, is start pending for a while).
Result<void> StartServiceW(HANDLE service, std::span<const std::u16string> args);
// Closes a manager or service handle; ERROR_INVALID_HANDLE for anything else.
Result<void> CloseServiceHandle(HANDLE h);

}  // namespace trelvik::platform
