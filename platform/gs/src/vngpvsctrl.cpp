// vngpvsctrl: defines or updates (-a) and removes (-d) the group-services subsystems in the
// table of the controller master of the run root: "vngpvs", which runs gsd for the domain with
// its quorum group and its committed active code version, and the companion "vngpvsglsm".
// The port is checked and recorded in the definition's environment only: gsd talks over the
// engine, not over a port of its own.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "active_version.h"
#include "vn/cu_rsrc.h"
#include "vn/gs_wire.h"
#include "vn/sxm_define.h"

namespace {

using namespace vn::sxm;

constexpr const char* kGroup = "vngpvs";
constexpr const char* kCompanion = "vngpvsglsm";

int usage() {
  std::fprintf(stderr, "usage: vngpvsctrl -a -p PORT -i DOMAIN_ID -Q QUORUM_GROUP_NAME -v V.R.M.F | -d\n");
  return 1;
}

int fail(const DefineFailure& f) {
  std::fprintf(stderr, "vngpvsctrl: %s: %s (%d)\n", f.what.c_str(), f.msg.c_str(), f.rc);
  return 1;
}

bool number(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || !*s || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool add = false, del = false;
  const char *port = nullptr, *id = nullptr, *quorum = nullptr, *version = nullptr;
  int opt;
  opterr = 0;
  while ((opt = getopt(argc, argv, "adp:i:Q:v:")) != -1) {
    if (opt == 'a') add = true;
    else if (opt == 'd') del = true;
    else if (opt == 'p') port = optarg;
    else if (opt == 'i') id = optarg;
    else if (opt == 'Q') quorum = optarg;
    else if (opt == 'v') version = optarg;
    else return usage();
  }
  if (optind != argc || add == del || (del && (port || id || quorum || version)) ||
      (add && (!port || !id || !quorum || !version)))
    return usage();
  DefineFailure f;
  if (del) {
    int status = 0;
    for (const char* name : {kCompanion, kGroup})
      if (!remove_definition(name, true, &f)) status = fail(f);
    return status;
  }
  long p = 0;
  if (!number(port, 1, 65535, p)) {
    std::fprintf(stderr, "vngpvsctrl: port %s not in 1-65535\n", port);
    return 1;
  }
  // Each value becomes one word of gsd's arguments: only what gsd itself would take.
  uint32_t words[4];
  if (cu_rsrc_id_from_string_1(id, words) != 0 || std::string(id).find_first_of(" \"\\") != std::string::npos) {
    std::fprintf(stderr, "vngpvsctrl: malformed domain id \"%s\"\n", id);
    return 1;
  }
  if (!vn::gs::valid_name(quorum) || std::string(quorum).find_first_of("\"\\") != std::string::npos) {
    std::fprintf(stderr, "vngpvsctrl: malformed quorum group name \"%s\"\n", quorum);
    return 1;
  }
  if (!vn::gs::parse_vrmf(version)) {
    std::fprintf(stderr, "vngpvsctrl: malformed active version \"%s\" (V.R.M.F, each 0-255)\n", version);
    return 1;
  }
  Def g;
  g.name = kGroup;
  g.path = program_beside_self("gsd");
  g.args = std::string("-d ") + id + " -Q " + quorum + " -l " + version;
  g.env = "VN_GS_PORT=" + std::to_string(p);
  g.comm = Comm::socket;
  g.normal_sig = SIGTERM;
  g.restart = false;
  g.wait = 10;
  Def c;
  c.name = kCompanion;
  c.path = program_beside_self(kCompanion);
  c.comm = Comm::signal;
  c.normal_sig = SIGTERM;
  c.restart = false;
  c.wait = 10;
  if (!define_replacing(g, &f) || !define_replacing(c, &f)) return fail(f);
  return 0;
}
