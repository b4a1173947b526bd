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
#include "vn/sxm.h"
#include "vn/sxm_proto.h"
#include "vn/sxm_table.h"

namespace {

using namespace vn::sxm;

constexpr const char* kGroup = "vngpvs";
constexpr const char* kCompanion = "vngpvsglsm";

int usage() {
  std::fprintf(stderr, "usage: vngpvsctrl -a -p PORT -i DOMAIN_ID -Q QUORUM_GROUP_NAME -v V.R.M.F | -d\n");
  return 1;
}

int fail(const std::string& what, int rc, const Answer& a) {
  std::string msg = read_reply_record(a.payload).msg;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  std::fprintf(stderr, "vngpvsctrl: %s: %s (%d)\n", what.c_str(), msg.empty() ? sxm_strerror(rc) : msg.c_str(), rc);
  return 1;
}

int call(Op op, const std::string& name, const std::string& body, Answer& a) {
  Frame f;
  f.op = op;
  f.name = name;
  f.body = body;
  int rc = call_master(f, a);
  return rc == SXM_OK ? a.result : rc;
}

// The programs are installed beside this command.
std::string beside(const char* program) {
  char b[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return std::string("/usr/sbin/vorn/bin/") + program;
  std::string self(b, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + program;
}

// One definition in place of any earlier one of that name.
int define(const Def& d) {
  Answer a;
  const std::string body = format_def(d);
  int rc = call(Op::add, d.name, body, a);
  if (rc == SXM_EEXIST) {
    rc = call(Op::remove, d.name, "", a);
    if (rc != SXM_OK) return fail("cannot replace the definition of " + d.name, rc, a);
    rc = call(Op::add, d.name, body, a);
  }
  return rc == SXM_OK ? 0 : fail("cannot define " + d.name, rc, a);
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
  if (del) {
    int status = 0;
    for (const char* name : {kCompanion, kGroup}) {
      Answer a;
      int rc = call(Op::remove, name, "", a);
      if (rc != SXM_OK && rc != SXM_ENOSUBSYS) status = fail(std::string("cannot remove ") + name, rc, a);
    }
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
  g.path = beside("gsd");
  g.args = std::string("-d ") + id + " -Q " + quorum + " -l " + version;
  g.env = "VN_GS_PORT=" + std::to_string(p);
  g.comm = Comm::socket;
  g.normal_sig = SIGTERM;
  g.restart = false;
  g.wait = 10;
  Def c;
  c.name = kCompanion;
  c.path = beside(kCompanion);
  c.comm = Comm::signal;
  c.normal_sig = SIGTERM;
  c.restart = false;
  c.wait = 10;
  if (define(g) != 0) return 1;
  return define(c);
}
