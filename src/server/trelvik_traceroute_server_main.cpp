// trelvik-traceroute-server: serves traceroute requests over HTTP (GET /traceroute,
// GET and HEAD /health).
#include <malloc.h>

#include <cstdlib>

#include "server/command.h"

namespace {
// Allocator arenas for the whole process. The allocator's default (8 per core) lets the
// short-lived threads of requests that block (name lookups, ordinary sockets) spread their
// memory over many arenas, each of which keeps part of it after a busy spell; a few arenas
// hold the same load with memory that goes back to the system. MALLOC_ARENA_MAX, when set, decides.
constexpr int kArenas = 4;
// How far an arena's heap grows at a time. The allocator's default (128 KiB) makes a burst
// of requests grow it by a system call every few of them (5 % of the CPU of a burst of a
// thousand traces went to mprotect); pages that are never touched cost no memory.
constexpr int kTopPad = 16 << 20;
}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kArenas);
  if (std::getenv("MALLOC_TOP_PAD_") == nullptr) mallopt(M_TOP_PAD, kTopPad);
  trelvik::server::Execute(argc, argv);
  return 0;  // --help, or a graceful shutdown; a failing server has exited with status 1
}
