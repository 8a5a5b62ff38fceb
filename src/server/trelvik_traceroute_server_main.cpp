// trelvik-traceroute-server: serves traceroute requests over HTTP (GET /traceroute,
// GET and HEAD /health).
#include <malloc.h>

#include <cstdlib>

#include "server/command.h"

namespace {
// Allocator arenas for the whole process. The allocator's default (8 per core) lets the
// hundreds of short-lived threads of concurrent requests spread their memory over many
// arenas, each of which keeps part of it after a busy spell; a few arenas hold the same
// load with memory that goes back to the system. MALLOC_ARENA_MAX, when set, decides.
constexpr int kArenas = 4;
}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kArenas);
  trelvik::server::Execute(argc, argv);
  return 0;  // --help, or a graceful shutdown; a failing server has exited with status 1
}
