// vntpvsctrl: defines (-a -p PORT) or removes (-d) the subsystem "vntpvs" in the table of the
// controller master of the run root. One definition: -a on a defined subsystem replaces it.
// The port is checked only: the machine list carries the port corosync uses.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "vn/sxm.h"
#include "vn/sxm_proto.h"
#include "vn/sxm_table.h"
#include "vn/tpvs.h"

namespace {

using namespace vn::sxm;

constexpr const char* kName = "vntpvs";

int usage() {
  std::fprintf(stderr, "usage: vntpvsctrl -a -p PORT | -d\n");
  return 1;
}

int fail(const std::string& what, int rc, const Answer& a) {
  std::string msg = read_reply_record(a.payload).msg;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  std::fprintf(stderr, "vntpvsctrl: %s: %s (%d)\n", what.c_str(), msg.empty() ? sxm_strerror(rc) : msg.c_str(), rc);
  return 1;
}

int call(Op op, const std::string& body, Answer& a) {
  Frame f;
  f.op = op;
  f.name = kName;
  f.body = body;
  int rc = call_master(f, a);
  return rc == SXM_OK ? a.result : rc;
}

// vntpvs is installed beside this command.
std::string program() {
  char b[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return "/usr/sbin/vorn/bin/vntpvs";
  std::string self(b, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + kName;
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
  Answer a;
  if (del) {
    int rc = call(Op::remove, "", a);
    return rc == SXM_OK ? 0 : fail("cannot remove vntpvs", rc, a);
  }
  auto p = vn::tpvs::parse_int(port);
  if (!p || *p < 1 || *p > 65535) {
    std::fprintf(stderr, "vntpvsctrl: port %s not in 1-65535\n", port);
    return 1;
  }
  Def d;
  d.name = kName;
  d.path = program();
  d.comm = Comm::socket;
  d.restart = false;
  d.wait = 10;
  std::string body = format_def(d);
  int rc = call(Op::add, body, a);
  if (rc == SXM_EEXIST) {
    rc = call(Op::remove, "", a);
    if (rc != SXM_OK) return fail("cannot replace the definition of vntpvs", rc, a);
    rc = call(Op::add, body, a);
  }
  return rc == SXM_OK ? 0 : fail("cannot define vntpvs", rc, a);
}
