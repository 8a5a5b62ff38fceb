// trelvik-traceroute: traces the path to one target and prints the results as JSON.
#include "cmd/root.h"

int main(int argc, char** argv) {
  trelvik::cmd::Execute(argc, argv);
  return 0;
}
