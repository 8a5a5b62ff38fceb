// trelvik-traceroute-server: serves traceroute requests over HTTP (GET /traceroute,
// GET and HEAD /health).
#include "server/command.h"

int main(int argc, char** argv) {
  trelvik::server::Execute(argc, argv);
  return 0;  // only --help returns; a failing server has exited with status 1
}
