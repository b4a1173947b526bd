// cpgtoy: the toy voting engine the group-services benchmark compares gsd with. Every member
// of CPG group "vnbench" votes in every phase; a phase completes at the delivery of the
// members-th vote; after k phases the protocol is approved. `cpgtoy member N` votes until
// told to stop; the benchmark drives the lead side itself (cpgtoy.h).
#include "cpgtoy.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "member") != 0) return 2;
  Toy t;
  if (!t.open(std::atoi(argv[2]))) return 1;
  while (!t.stopped()) t.pump(100);
  return 0;
}
