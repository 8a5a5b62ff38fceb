// The device half of the stand-in: the `vexil` data device (filters, capture, reads,
// writes), completion ports, cancellation and handle closing.
//
// Capture: a data handle opened for overlapped I/O gets, with its first selecting filter
// (Discard 0) and in network mode, one AF_PACKET/SOCK_DGRAM socket on all interfaces of
// the process's network namespace, in- and outbound, with a kernel BPF program compiled
// from its selecting filters, and one thread that moves packets from the socket into the
// handle's posted reads. The thread takes a packet from the socket only while a read is
// posted, so a burst that finds no posted read waits in the socket's receive buffer
// (4 MiB when the process may force it). Every packet is matched once more in user space
// (which also yields the filter index of the read header), the same matcher the
// test-only library's injected frames go through.
//
// Reads, completions, cancellation and closing of a handle run under its device's lock
// (state.h: the lock order), not the registry's, so that concurrent handles do not queue
// behind each other; a read buffer is written only under that lock and only while its
// read is posted, which is what makes the buffer contract of CancelIoEx hold.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/fd.h"
#include "platform/capture_socket.h"
#include "platform/state.h"
#include "platform/timestamps.h"

namespace trelvik::platform {
namespace {

using internal::Call;
using internal::Device;
using internal::HeldPacket;
using internal::Kind;
using internal::Object;
using internal::Port;
using internal::PostedRead;
using internal::Reg;
using internal::Registry;

constexpr std::size_t kMaxHeld = 4096;   // packets held per handle while no read is posted
constexpr std::size_t kMaxCopy = 2048;   // packet bytes kept per captured packet
constexpr int kReceiveBuffer = 4 << 20;  // bytes of kernel buffer per capture socket
constexpr int kBatch = 64;               // packets taken from the socket per wake-up
// What a posted OVERLAPPED holds in Internal until it completes (Windows' STATUS_PENDING).
constexpr std::uintptr_t kStatusPending = 0x103;

DWORD CodeFromErrno(int e) {
  switch (e) {
    case EPERM:
    case EACCES:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENETUNREACH:
    case ENETDOWN:
      return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
      return ERROR_HOST_UNREACHABLE;
    case EINVAL:
    case EMSGSIZE:
    case EAFNOSUPPORT:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The capture time of a frame read from the packet socket: the kernel's receive stamp
// (SO_TIMESTAMPNS), or now when the frame carries none.
std::uint64_t CaptureTimeNs(const msghdr& msg) {
  const auto ts = RealtimeStampOf(msg);
  if (!ts) return NowNs();
  return static_cast<std::uint64_t>(ts->tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts->tv_nsec);
}

void PutLE(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Finishes a read (d.mu held): records the outcome in its OVERLAPPED and queues the
// completion to the handle's port (dropped when the port is closed).
void CompleteLocked(Device& d, OVERLAPPED* ol, DWORD bytes, DWORD status) {
  ol->Internal = status;
  ol->InternalHigh = bytes;
  if (!d.port) return;
  std::lock_guard lock(d.port->mu);
  if (!d.port->closed) {
    d.port->queue.push_back({bytes, d.key, ol, status});
    d.port->cv.notify_one();
  }
}

// Writes the capture header and the packet into a posted read; returns the bytes
// transferred.
DWORD FillLocked(Device& d, const PostedRead& r, const HeldPacket& h,
                 std::span<const std::uint8_t> pkt) {
  const std::size_t n = std::min(pkt.size(), r.size - kCaptureHeaderSize);
  std::uint8_t* b = r.buf;
  std::memset(b, 0, kCaptureHeaderSize);
  PutLE(b + 0, kCaptureMagic, 4);
  PutLE(b + 4, 1, 2);
  PutLE(b + 6, kCaptureHeaderSize, 2);
  PutLE(b + 8, n, 4);
  PutLE(b + 12, h.origLen, 4);
  PutLE(b + 16, h.timeNs, 8);
  PutLE(b + 24, h.ifindex, 4);
  b[28] = h.direction;
  b[29] = internal::EthertypeOf(pkt) == ETH_P_IPV6 ? 23 : 2;
  PutLE(b + 32, h.filterIndex, 4);
  PutLE(b + 40, ++d.sequence, 8);
  std::memcpy(b + kCaptureHeaderSize, pkt.data(), n);
  return static_cast<DWORD>(kCaptureHeaderSize + n);
}

}  // namespace

bool internal::DeliverLocked(Device& d, std::span<const std::uint8_t> pkt, std::uint32_t origLen,
                             std::uint8_t direction, std::uint32_t ifindex, std::size_t filterIndex,
                             std::uint64_t timeNs) {
  HeldPacket meta;
  meta.origLen = origLen;
  meta.direction = direction;
  meta.ifindex = ifindex;
  meta.filterIndex = static_cast<std::uint32_t>(filterIndex);
  meta.timeNs = timeNs;
  if (d.posted.empty()) {
    if (d.held.size() >= kMaxHeld) {
      ++d.heldDropped;
      return false;
    }
    const std::size_t keep = std::min(pkt.size(), kMaxCopy);
    meta.bytes.assign(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(keep));
    d.held.push_back(std::move(meta));
    return true;
  }
  const PostedRead r = d.posted.pop_front();
  CompleteLocked(d, r.ol, FillLocked(d, r, meta, pkt), ERROR_SUCCESS);
  return true;
}

namespace {

// Cancels posted reads (all when `only` is null). Returns how many.
int CancelLocked(Device& d, OVERLAPPED* only) {
  int n = 0;
  internal::Ring<PostedRead> keep;
  while (!d.posted.empty()) {
    PostedRead r = d.posted.pop_front();
    if (only == nullptr || r.ol == only) {
      CompleteLocked(d, r.ol, 0, ERROR_OPERATION_ABORTED);
      ++n;
    } else {
      keep.push_back(r);
    }
  }
  if (only != nullptr) d.posted = std::move(keep);
  return n;
}

Result<std::shared_ptr<Device>> DeviceLocked(Registry& reg, HANDLE h) {
  auto it = reg.handles.find(h);
  if (it == reg.handles.end() || it->second.kind != Kind::kDevice) {
    return Fail(Err(ERROR_INVALID_HANDLE));
  }
  return it->second.device;
}

// The port behind h (the registry lock held), or null.
std::shared_ptr<Port> PortLocked(Registry& reg, HANDLE h) {
  auto it = reg.handles.find(h);
  if (it == reg.handles.end() || it->second.kind != Kind::kPort) return nullptr;
  return it->second.port;
}

// An object of the registry and its own lock, held.
template <typename T>
struct Entered {
  std::shared_ptr<T> obj;
  std::unique_lock<std::mutex> lock;
};

// Starts `call` (failing as the seam says), then finds the device behind h and locks it.
// The device's lock is taken before the registry's is let go, so no close comes between.
Result<Entered<Device>> EnterDevice(Call call, HANDLE h) {
  Registry& reg = Reg();
  std::lock_guard regLock(reg.mu);
  if (auto c = EnterLocked(reg, call)) return Fail(Err(*c));
  auto d = DeviceLocked(reg, h);
  if (!d) return Fail(d.error());
  std::unique_lock lock((*d)->mu);
  return Entered<Device>{std::move(*d), std::move(lock)};
}

// The same for a completion port; ERROR_INVALID_HANDLE when h is none.
Result<Entered<Port>> EnterPort(Call call, HANDLE h) {
  Registry& reg = Reg();
  std::lock_guard regLock(reg.mu);
  if (auto c = EnterLocked(reg, call)) return Fail(Err(*c));
  std::shared_ptr<Port> p = PortLocked(reg, h);
  if (!p) return Fail(Err(ERROR_INVALID_HANDLE));
  std::unique_lock lock(p->mu);
  return Entered<Port>{std::move(p), std::move(lock)};
}

bool PathIsDataDevice(std::u16string_view path) {
  if (path.size() != kVexilDataDevicePath.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char16_t a = path[i], b = kVexilDataDevicePath[i];
    if (a < 0x80) a = static_cast<char16_t>(std::tolower(a));
    if (a != b) return false;
  }
  return true;
}

// ---- capture ------------------------------------------------------------------------

void CaptureLoop(std::shared_ptr<Device> d) {
  alignas(8) std::uint8_t buf[kMaxCopy];
  // Set when the socket was found empty: only then is it worth a poll. In a burst the
  // loop goes straight from one batch to the next.
  bool drained = true;
  for (;;) {
    {
      std::unique_lock lock(d->mu);
      d->cv.wait(lock, [&] { return d->stop || !d->posted.empty(); });
      if (d->stop) return;
    }
    if (drained) {
      pollfd fds[2] = {{d->sock.Get(), POLLIN, 0}, {d->wake.Get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;  // the handle is being closed
    }
    drained = false;
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_ll from{};
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) std::uint8_t control[kStampControlSpace];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(d->sock.Get(), &msg, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        drained = true;  // empty (EAGAIN), or a passing error such as ENETDOWN
        break;
      }
      const std::size_t got = std::min(static_cast<std::size_t>(n), sizeof buf);
      const PacketInfo info{from.sll_pkttype, static_cast<std::uint32_t>(from.sll_ifindex),
                            ntohs(from.sll_protocol)};
      const std::span<const std::uint8_t> pkt(buf, got);
      std::lock_guard lock(d->mu);
      if (d->stop) return;
      const auto index =
          MatchDataFilters(d->filters, pkt, static_cast<std::size_t>(n), info, d->ctx);
      if (!index) {
        ++d->mismatched;
        continue;
      }
      const std::uint8_t dir =
          info.pktType == PACKET_OUTGOING ? kDirectionOutbound : kDirectionInbound;
      internal::DeliverLocked(*d, pkt, static_cast<std::uint32_t>(n), dir, info.ifindex, *index,
                              CaptureTimeNs(msg));
      if (d->posted.empty()) break;
    }
  }
}

// The Win32 code of a failed system call's Error.
Error Win32Error(const Error& err) {
  const auto* e = errors::As<errors::ErrnoError>(err);
  return Err(CodeFromErrno(e != nullptr ? e->Code() : EINVAL));
}

Result<void> AttachProgram(int fd, const std::vector<sock_filter>& program) {
  if (auto r = AttachCaptureProgram(fd, program); !r) return Fail(Win32Error(r.error()));
  return {};
}

// Opens the capture socket (a program that accepts nothing in place, the queue emptied;
// each frame carries the kernel's receive stamp, the read header's capture time) and
// starts the capture thread. The caller attaches the real program.
Result<void> StartCaptureLocked(const std::shared_ptr<Device>& d) {
  auto sock = OpenCaptureSocket(kReceiveBuffer);
  if (!sock) return Fail(Win32Error(sock.error()));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Fail(Err(CodeFromErrno(errno)));
  d->ctx.loopbackIfindex = if_nametoindex("lo");
  d->sock = std::move(*sock);
  d->wake = std::move(wake);
  try {
    d->thread = std::thread(CaptureLoop, d);
  } catch (const std::system_error&) {
    d->sock.Close();
    d->wake.Close();
    return Fail(Err(ERROR_NOT_ENOUGH_MEMORY));
  }
  return {};
}

// Stops a capture thread; called without the lock after `stop` was set under it.
void JoinCapture(Device& d) {
  if (!d.thread.joinable()) return;
  SignalEventFd(d.wake.Get());
  d.thread.join();
  d.sock.Close();
  d.wake.Close();
}

// ---- writes -------------------------------------------------------------------------

bool WellFormedIP(std::span<const std::uint8_t> p) {
  if (p.empty()) return false;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return false;
    const std::size_t ihl = 4 * static_cast<std::size_t>(p[0] & 0x0F);
    const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
    return ihl >= 20 && ihl <= p.size() && total == p.size();
  }
  if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return false;
    const std::size_t payload = (std::size_t{p[4]} << 8) | p[5];
    return 40 + payload == p.size();
  }
  return false;
}

// Process-wide send sockets, one per family, opened on first use and kept. IPPROTO_RAW
// sockets send the packet with the header as given and receive nothing but their
// transmit stamps. A send and the taking of its stamp happen under the socket's lock, so
// that no sender takes another's stamp off the shared error queue.
struct SendSocket {
  std::mutex mu;
  int fd = -1;
  bool stamps = false;  // the kernel gives this socket transmit stamps
};

// Sends p and returns when it left: its transmit stamp, else the clock right before the
// send.
Result<SteadyTime> SendPacket(std::span<const std::uint8_t> p) {
  const bool v4 = (p[0] >> 4) == 4;
  static SendSocket* sockets = new SendSocket[2];
  SendSocket& s = sockets[v4 ? 0 : 1];
  std::lock_guard lock(s.mu);
  if (s.fd < 0) {
    s.fd = socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (s.fd < 0) return Fail(Err(CodeFromErrno(errno)));
    s.stamps = EnableTransmitStamps(s.fd).has_value();
  }
  sockaddr_storage to{};
  socklen_t toLen;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, p.data() + 16, 4);
    toLen = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, p.data() + 24, 16);
    toLen = sizeof(sockaddr_in6);
  }
  const SteadyTime before = std::chrono::steady_clock::now();
  if (sendto(s.fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen) < 0) {
    return Fail(Err(CodeFromErrno(errno)));
  }
  if (!s.stamps) return before;
  return TakeTransmitStamp(s.fd, before, std::chrono::steady_clock::now()).value_or(before);
}

}  // namespace

Result<HANDLE> CreateFileW(std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
                           DWORD flags) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto code = EnterLocked(reg, Call::kCreateFileW)) return Fail(Err(*code));
  if (share != (FILE_SHARE_READ | FILE_SHARE_WRITE) || disposition != OPEN_EXISTING ||
      (flags != 0 && flags != FILE_FLAG_OVERLAPPED)) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  internal::AdvanceServiceLocked(reg);
  if (!PathIsDataDevice(path) || reg.service.state != SERVICE_RUNNING) {
    return Fail(Err(ERROR_FILE_NOT_FOUND));
  }
  if (access != (GENERIC_READ | GENERIC_WRITE)) return Fail(Err(ERROR_ACCESS_DENIED));
  auto d = std::make_shared<Device>();
  d->overlapped = flags == FILE_FLAG_OVERLAPPED;
  d->network = reg.seam == nullptr || reg.seam->NetworkMode();
  return internal::AddLocked(reg, Object{Kind::kDevice, d, nullptr, access});
}

Result<void> DeviceIoControl(HANDLE device, DWORD code, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out, DWORD* returned) {
  auto d = EnterDevice(Call::kDeviceIoControl, device);
  if (!d) return Fail(d.error());
  Device& dev = *d->obj;
  if (code != kIoctlSetDataFilter) return Fail(Err(ERROR_INVALID_PARAMETER));
  auto filter = ParseDataFilter(in);
  if (!filter) return Fail(filter.error());
  if (out.size() < 8) return Fail(Err(ERROR_INSUFFICIENT_BUFFER));
  if (dev.filters.size() >= kMaxCaptureFilters) return Fail(Err(ERROR_NOT_ENOUGH_MEMORY));
  if (dev.overlapped && dev.network && !filter->discard) {
    if (!dev.thread.joinable()) {
      if (auto r = StartCaptureLocked(d->obj); !r) return r;
    }
    std::vector<DataFilter> next = dev.filters;
    next.push_back(*filter);
    if (auto r = AttachProgram(dev.sock.Get(), BuildCaptureProgram(next, dev.ctx)); !r) {
      return r;
    }
  }
  const std::size_t index = dev.filters.size();
  dev.filters.push_back(*filter);
  dev.records.emplace_back(in.begin(), in.end());
  PutLE(out.data(), index, 8);
  if (returned != nullptr) *returned = 8;
  return {};
}

Result<void> WriteFile(HANDLE device, std::span<const std::uint8_t> packet, DWORD* written) {
  SteadyTime sent;
  return WriteFileStamped(device, packet, written, &sent);
}

Result<void> WriteFileStamped(HANDLE device, std::span<const std::uint8_t> packet, DWORD* written,
                              SteadyTime* sent) {
  *sent = std::chrono::steady_clock::now();
  Registry& reg = Reg();
  bool network;
  internal::Seam* seam;
  {
    std::lock_guard lock(reg.mu);
    if (auto c = EnterLocked(reg, Call::kWriteFile)) return Fail(Err(*c));
    auto d = DeviceLocked(reg, device);
    if (!d) return Fail(d.error());
    network = (*d)->network;
    seam = reg.seam;
  }
  if (written != nullptr) *written = 0;
  if (!WellFormedIP(packet)) return Fail(Err(ERROR_INVALID_PARAMETER));
  if (network) {
    auto left = SendPacket(packet);
    if (!left) return Fail(left.error());
    *sent = *left;
  } else {
    // Only an installed seam takes a handle off the network, and seams stay installed.
    if (seam != nullptr) seam->Written(packet);
  }
  if (written != nullptr) *written = static_cast<DWORD>(packet.size());
  return {};
}

Result<void> ReadFile(HANDLE device, std::span<std::uint8_t> buf, OVERLAPPED* ol) {
  auto d = EnterDevice(Call::kReadFile, device);
  if (!d) return Fail(d.error());
  Device& dev = *d->obj;
  if (!dev.overlapped || ol == nullptr || ol->hEvent != 0 || !dev.port) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  if (buf.size() < kCaptureHeaderSize) return Fail(Err(ERROR_INSUFFICIENT_BUFFER));
  if (ol->Internal == kStatusPending) {
    // Only an OVERLAPPED that is really outstanding here is refused; a caller's stray
    // value is cleared below.
    for (std::size_t i = 0; i < dev.posted.size(); ++i) {
      if (dev.posted.at(i).ol == ol) return Fail(Err(ERROR_INVALID_PARAMETER));
    }
  }
  ol->Internal = kStatusPending;
  ol->InternalHigh = 0;
  const PostedRead r{ol, buf.data(), buf.size()};
  if (!dev.held.empty()) {
    const HeldPacket h = dev.held.pop_front();
    CompleteLocked(dev, ol, FillLocked(dev, r, h, h.bytes), ERROR_SUCCESS);
    return {};
  }
  dev.posted.push_back(r);
  if (dev.posted.size() == 1) dev.cv.notify_one();
  return Fail(Err(ERROR_IO_PENDING));
}

Result<HANDLE> CreateIoCompletionPort(HANDLE file, HANDLE existingPort, std::uintptr_t key,
                                      DWORD /*concurrency*/) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto c = EnterLocked(reg, Call::kCreateIoCompletionPort)) return Fail(Err(*c));
  std::shared_ptr<Device> dev;
  std::unique_lock<std::mutex> devLock;
  if (file != INVALID_HANDLE_VALUE) {
    auto d = DeviceLocked(reg, file);
    if (!d) return Fail(d.error());
    dev = *d;
    devLock = std::unique_lock(dev->mu);
    if (dev->port) return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  std::shared_ptr<Port> port;
  HANDLE h = existingPort;
  if (existingPort == 0) {
    port = std::make_shared<Port>();
    h = internal::AddLocked(reg, Object{Kind::kPort, nullptr, port, 0});
  } else {
    port = PortLocked(reg, existingPort);
    if (!port) return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  if (dev) {
    dev->port = port;
    dev->key = key;
  }
  return h;
}

Result<void> GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, std::uintptr_t* key,
                                       OVERLAPPED** ol, DWORD timeoutMs) {
  if (bytes == nullptr || key == nullptr || ol == nullptr) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  *ol = nullptr;
  auto entered = EnterPort(Call::kGetQueuedCompletionStatus, port);
  if (!entered) return Fail(entered.error());
  Port* p = entered->obj.get();
  auto& lock = entered->lock;
  const auto ready = [&] { return p->closed || !p->queue.empty(); };
  if (timeoutMs == INFINITE) {
    p->cv.wait(lock, ready);
  } else if (!p->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return Fail(Err(WAIT_TIMEOUT));
  }
  if (p->closed) return Fail(Err(ERROR_ABANDONED_WAIT_0));
  const internal::Completion c = p->queue.pop_front();
  *bytes = c.bytes;
  *key = c.key;
  *ol = c.ol;
  if (c.status != ERROR_SUCCESS) return Fail(Err(c.status));
  return {};
}

Result<void> PostQueuedCompletionStatus(HANDLE port, DWORD bytes, std::uintptr_t key,
                                        OVERLAPPED* ol) {
  auto entered = EnterPort(Call::kPostQueuedCompletionStatus, port);
  if (!entered) return Fail(entered.error());
  Port* p = entered->obj.get();
  if (p->closed) return Fail(Err(ERROR_INVALID_HANDLE));
  p->queue.push_back({bytes, key, ol, ERROR_SUCCESS});
  p->cv.notify_one();
  return {};
}

Result<void> CancelIoEx(HANDLE device, OVERLAPPED* ol) {
  auto d = EnterDevice(Call::kCancelIoEx, device);
  if (!d) return Fail(d.error());
  if (CancelLocked(*d->obj, ol) == 0) return Fail(Err(ERROR_NOT_FOUND));
  return {};
}

Result<void> CloseHandle(HANDLE h) {
  Registry& reg = Reg();
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lock(reg.mu);
    if (auto c = EnterLocked(reg, Call::kCloseHandle)) return Fail(Err(*c));
    auto it = reg.handles.find(h);
    if (it == reg.handles.end() ||
        (it->second.kind != Kind::kDevice && it->second.kind != Kind::kPort)) {
      return Fail(Err(ERROR_INVALID_HANDLE));
    }
    Object obj = std::move(it->second);
    reg.handles.erase(it);
    if (obj.kind == Kind::kPort) {
      std::lock_guard portLock(obj.port->mu);
      obj.port->closed = true;
      obj.port->queue.clear();
      obj.port->cv.notify_all();
      return {};
    }
    dev = std::move(obj.device);
    {
      std::lock_guard devLock(dev->mu);
      CancelLocked(*dev, nullptr);
      dev->closed = true;
      dev->stop = true;
      dev->held.clear();
      dev->cv.notify_all();
    }
  }
  JoinCapture(*dev);
  return {};
}

}  // namespace trelvik::platform
