/*
 * Opens packet sockets that start out dropping every frame, using the same attach function callers
 * later use to install their own program.
 */
#include "platform/capture_socket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>

#include "platform/capture_filter.h"
#include "platform/timestamps.h"

namespace trelvik::platform {

Result<void> AttachCaptureProgram(int fd, std::span<const sock_filter> program) {
  // The kernel copies the program during setsockopt, so the span need not outlive the call.
  sock_fprog prog{static_cast<unsigned short>(program.size()),
                  const_cast<sock_filter*>(program.data())};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return Fail(errors::FromErrno("attach the capture program"));
  }
  return {};
}

Result<UniqueFd> OpenCaptureSocket(int receiveBuffer) {
  UniqueFd sock(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
  if (!sock.Valid()) return Fail(errors::FromErrno("open a packet socket"));
  // Must come before the drain: the socket queues frames from creation, and more would slip in
  // behind an earlier drain.
  if (auto r = AttachCaptureProgram(sock.Get(), DropAllProgram()); !r) return Fail(r.error());
  const int on = 1;
  if (::setsockopt(sock.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return Fail(errors::FromErrno("turn on receive stamps"));
  }
  YieldToStampSwitch();
  // Forcing needs CAP_NET_ADMIN; otherwise SO_RCVBUF takes what the system limit allows, and a
  // smaller buffer does not fail the open.
  if (receiveBuffer > 0 && ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer,
                                        sizeof receiveBuffer) != 0) {
    ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  DrainDatagrams(sock.Get());  // bounded: a host under a flood keeps queueing
  return sock;
}

}  // namespace trelvik::platform
