// vntpvsctrl: defines (-a -p PORT) or removes (-d) the subsystem "vntpvs" in the table of the
// controller master of the run root. One definition: -a on a defined subsystem replaces it.
// The port is checked only: the machine list carries the port corosync uses.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "vn/sxm.h"
#include "vn/sxm_define.h"
#include "vn/tpvs.h"

namespace {

using namespace vn::sxm;

constexpr const char* kName = "vntpvs";

int usage() {
  std::fprintf(stderr, "usage: vntpvsctrl -a -p PORT | -d\n");
  return 1;
}

int fail(const DefineFailure& f) {
  std::fprintf(stderr, "vntpvsctrl: %s: %s (%d)\n", f.what.c_str(), f.msg.c_str(), f.rc);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool add = false, del = false;
  const char* port = nullptr;
  int opt;
  opterr = 0;
  while ((opt = getopt(argc, argv, "adp:")) != -1) {
    if (opt == 'a') add = true;
    else if (opt == 'd') del = true;
    else if (opt == 'p') port = optarg;
    else return usage();
  }
  if (optind != argc || add == del || (del && port) || (add && !port)) return usage();
  DefineFailure f;
  if (del) return remove_definition(kName, false, &f) ? 0 : fail(f);
  auto p = vn::tpvs::parse_int(port);
  if (!p || *p < 1 || *p > 65535) {
    std::fprintf(stderr, "vntpvsctrl: port %s not in 1-65535\n", port);
    return 1;
  }
  Def d;
  d.name = kName;
  d.path = program_beside_self(kName);
  d.comm = Comm::socket;
  d.restart = false;
  d.wait = 10;
  return define_replacing(d, &f) ? 0 : fail(f);
}
