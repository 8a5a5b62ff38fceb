// The Linux packet socket behind every capture of the library (the driver stand-in's, the
// socket method's handshake tap): opened on every interface for cooked frames (network
// header first) in both directions, each frame with its kernel receive stamp, and
// attaching the classic BPF program that decides what it queues. Free functions; a
// socket is used by one thread at a time.
#pragma once

#include <linux/filter.h>

#include <span>

#include "base/errors.h"
#include "base/fd.h"

namespace trelvik::platform {

// A non-blocking AF_PACKET/SOCK_DGRAM socket for every protocol (ETH_P_ALL) with
// SO_TIMESTAMPNS on, a receive buffer of `receiveBuffer` bytes (0: the system's
// default; beyond the system's limit where the process may), holding a program that
// takes nothing and emptied of what arrived before it: once the caller attaches the real
// program, the queue holds only what that passes. Fails with the errno (an
// errors::ErrnoError in the chain); EPERM without CAP_NET_RAW.
Result<UniqueFd> OpenCaptureSocket(int receiveBuffer = 0);

// Replaces the socket's program (SO_ATTACH_FILTER). Fails with the errno.
Result<void> AttachCaptureProgram(int fd, std::span<const sock_filter> program);

}  // namespace trelvik::platform
