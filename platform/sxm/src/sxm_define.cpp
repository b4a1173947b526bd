#include "vn/sxm_define.h"

#include <unistd.h>

#include <climits>

#include "vn/sxm.h"
#include "vn/sxm_proto.h"

namespace vn::sxm {

namespace {

int ask(Op op, const std::string& name, const std::string& body, Answer& a) {
  Frame f;
  f.op = op;
  f.name = name;
  f.body = body;
  const int rc = call_master(f, a);
  return rc == SXM_OK ? a.result : rc;
}

bool failed(DefineFailure* f, std::string what, int rc, const Answer& a) {
  std::string msg = read_reply_record(a.payload).msg;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  if (f) *f = {std::move(what), rc, msg.empty() ? sxm_strerror(rc) : msg};
  return false;
}

}  // namespace

bool define_replacing(const Def& d, DefineFailure* f) {
  Answer a;
  const std::string body = format_def(d);
  int rc = ask(Op::add, d.name, body, a);
  if (rc == SXM_EEXIST) {
    rc = ask(Op::remove, d.name, "", a);
    if (rc != SXM_OK) return failed(f, "cannot replace the definition of " + d.name, rc, a);
    rc = ask(Op::add, d.name, body, a);
  }
  return rc == SXM_OK || failed(f, "cannot define " + d.name, rc, a);
}

bool remove_definition(const std::string& name, bool absent_ok, DefineFailure* f) {
  Answer a;
  const int rc = ask(Op::remove, name, "", a);
  return rc == SXM_OK || (absent_ok && rc == SXM_ENOSUBSYS) || failed(f, "cannot remove " + name, rc, a);
}

std::string program_beside_self(const std::string& name) {
  char b[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return "/usr/sbin/vorn/bin/" + name;
  const std::string self(b, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + name;
}

}  // namespace vn::sxm
