// sxmctl: administrators' and tests' command for the controller master of the run root.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "vn/sxm.h"
#include "vn/sxm_proto.h"
#include "vn/sxm_table.h"

namespace {

using namespace vn::sxm;

const char* kUsage =
    "usage:\n"
    "  sxmctl start NAME [-a ARGS] [-e ENV] [-R]     start (-R: no restart this run)\n"
    "  sxmctl start -g GROUP [-e ENV] [-R]           start every member of GROUP not running\n"
    "  sxmctl stop NAME [-f | -c]                    stop normally, forced (-f) or cancel (-c)\n"
    "  sxmctl stop -g GROUP [-f | -c]                stop every running member of GROUP\n"
    "  sxmctl status [NAME] [-l] [-p PID] [-g GROUP] short status, or long status (-l)\n"
    "  sxmctl refresh NAME\n"
    "  sxmctl trace NAME on|off [-l]                 trace on (long with -l) or off\n"
    "  sxmctl request NAME CODE [P1 [P2]] [-x TEXT]  any request by number\n"
    "  sxmctl add NAME PATH [-a ARGS] [-e ENV] [-u USER] [-G GROUP]\n"
    "             [-c socket|msgq|signal] [-n SIG] [-f SIG] [-q KEY] [-t MTYPE]\n"
    "             [-r yes|no] [-w SECONDS]          define a subsystem\n"
    "  sxmctl remove NAME                            remove a definition\n";

int usage(const char* why = nullptr) {
  if (why) std::fprintf(stderr, "sxmctl: %s\n", why);
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& name, int rc, const std::string& msg = "") {
  std::string text = msg.empty() ? sxm_strerror(rc) : msg;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::fprintf(stderr, "sxmctl: %s%s%s (%d)\n", name.c_str(), name.empty() ? "" : ": ",
               text.c_str(), rc);
  return 1;
}

bool to_int(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 0);
  if (errno || !end || *end || !*s || v < lo || v > hi) return false;
  out = static_cast<long>(v);
  return true;
}

void print_entries(const char* rec, size_t len) {
  if (len < SXM_HDR_LEN) return;
  size_t n = (len - SXM_HDR_LEN) / SXM_STAT_ENTRY_LEN;
  for (size_t i = 0; i < n; ++i) {
    auto e = read_status_entry(
        {reinterpret_cast<const uint8_t*>(rec) + SXM_HDR_LEN + i * SXM_STAT_ENTRY_LEN, SXM_STAT_ENTRY_LEN});
    std::string text = e.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::printf("%-29s %s\n", e.label.c_str(), text.c_str());
  }
}

// Sends one subsystem request and prints its replies. Exit code: 0 when the final reply
// says done.
int request(const std::string& name, int action, int p1, int p2, const std::string& text) {
  SubsysRequest q;
  q.action = static_cast<int16_t>(action);
  q.parm1 = static_cast<int16_t>(p1);
  q.parm2 = static_cast<int16_t>(p2);
  q.name = name;
  q.text = text;
  std::string body = encode_subsys_request(q);
  sxm_rqhandle_t h{-1, 0};
  int cont = SXM_NEWREQUEST;
  std::vector<char> buf(SXM_STAT_RECORD_MAX);
  while (true) {
    short len = static_cast<short>(buf.size());
    int rc = sxmsrqt_r("", name.c_str(), 0, static_cast<short>(body.size()), body.data(), &len,
                       buf.data(), 0, &cont, &h);
    std::string rec(buf.data(), len > 0 ? static_cast<size_t>(len) : 0);
    if (cont == SXM_STATCONTINUED) {
      print_entries(rec.data(), rec.size());
    } else if (cont == SXM_CONTINUED) {
      std::printf("%s\n", reply_text(read_reply_record(rec)).c_str());
    }
    if (cont == SXM_END) {
      std::string said = reply_text(read_reply_record(rec));
      if (rc != 0) return fail(name, rc, said);
      if (!said.empty()) std::printf("%s\n", said.c_str());
      return 0;
    }
  }
}

struct Opts {
  std::vector<std::string> pos;
  std::vector<std::pair<char, std::string>> flags;
};

// Options may come before or after the operands; `with_arg` lists the letters that take a value.
bool parse(int argc, char** argv, int from, const char* with_arg, const char* plain, Opts& o,
           std::string& err) {
  for (int i = from; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] == '-' && a[1] && !a[2] && !(a[1] >= '0' && a[1] <= '9')) {
      if (std::strchr(with_arg, a[1])) {
        if (i + 1 >= argc) {
          err = std::string("option -") + a[1] + " needs a value";
          return false;
        }
        o.flags.push_back({a[1], argv[++i]});
      } else if (std::strchr(plain, a[1])) {
        o.flags.push_back({a[1], ""});
      } else {
        err = std::string("unknown option ") + a;
        return false;
      }
    } else {
      o.pos.push_back(a);
    }
  }
  return true;
}

const std::string* flag(const Opts& o, char c) {
  for (const auto& f : o.flags)
    if (f.first == c) return &f.second;
  return nullptr;
}

// add and remove: the master answers with a reply record.
int admin(const Frame& f, const char* done) {
  Answer a;
  int rc = call_master(f, a);
  if (rc == SXM_OK) rc = a.result;
  if (rc != SXM_OK) return fail(f.name, rc, reply_text(read_reply_record(a.payload)));
  std::printf("sxmctl: %s %s\n", done, f.name.c_str());
  return 0;
}

int cmd_status(const Opts& o) {
  std::string name = o.pos.empty() ? "" : o.pos[0];
  if (flag(o, 'l')) {
    if (name.empty()) return usage("long status needs a subsystem name");
    return request(name, SXM_ACT_STATUS, 1, 0, "");
  }
  long pid = 0;
  if (const std::string* p = flag(o, 'p'))
    if (!to_int(p->c_str(), 1, 2147483647L, pid)) return usage("-p needs a process id");
  if (const std::string* g = flag(o, 'g')) name = "\x01" + *g;
  std::vector<char> buf(4096);
  int cont = SXM_NEWREQUEST;
  do {
    short len = static_cast<short>(buf.size());
    int rc = sxmstat("", name.c_str(), static_cast<pid_t>(pid), &len, buf.data(), &cont);
    if (rc != 0) return fail(name[0] == '\x01' ? name.substr(1) : name, rc);
    print_entries(buf.data(), static_cast<size_t>(len));
  } while (cont != SXM_END);
  return 0;
}

int cmd_add(const Opts& o) {
  if (o.pos.size() != 2) return usage("add needs NAME and PATH");
  Def d;
  d.name = o.pos[0];
  d.path = o.pos[1];
  for (const auto& [c, v] : o.flags) {
    long n = 0;
    switch (c) {
      case 'a': d.args = v; break;
      case 'e': d.env = v; break;
      case 'u': d.user = v; break;
      case 'G': d.group = v; break;
      case 'c':
        if (v == "socket") d.comm = Comm::socket;
        else if (v == "msgq") d.comm = Comm::msgq;
        else if (v == "signal") d.comm = Comm::signal;
        else return fail(d.name, SXM_EBADDEF, "communication must be socket, msgq or signal");
        break;
      case 'n':
      case 'f': {
        int sig = signal_from_name(v);
        if (!sig) return fail(d.name, SXM_EBADDEF, "unknown signal " + v);
        (c == 'n' ? d.normal_sig : d.forced_sig) = sig;
        break;
      }
      case 'q':
        if (!to_int(v.c_str(), -2147483648L, 4294967295L, n))
          return fail(d.name, SXM_EBADDEF, "message queue key must be a number");
        d.msgkey = static_cast<int>(static_cast<unsigned>(n));
        break;
      case 't':
        if (!to_int(v.c_str(), 1, 2147483647L, n))
          return fail(d.name, SXM_EBADDEF, "message type must be a positive number");
        d.mtype = static_cast<int>(n);
        break;
      case 'r':
        if (v != "yes" && v != "no") return fail(d.name, SXM_EBADDEF, "restart must be yes or no");
        d.restart = v == "yes";
        break;
      case 'w':
        if (!to_int(v.c_str(), 0, 3600, n)) return fail(d.name, SXM_EBADDEF, "wait must be 0 to 3600 seconds");
        d.wait = static_cast<int>(n);
        break;
    }
  }
  std::string why = check_def(d);
  if (!why.empty()) return fail(d.name, SXM_EBADDEF, why);
  Frame f;
  f.op = Op::add;
  f.name = d.name;
  f.body = format_def(d);
  return admin(f, "defined");
}

}  // namespace

int main(int argc, char** argv) {
  // Whoever reads our output may be gone before we write it (the broker closes a stop
  // command's pipe once its manager has left): the text is lost then, the exit status is not.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  Opts o;
  std::string err;
  const char* with_arg = "";
  const char* plain = "";
  if (cmd == "start") with_arg = "aeg", plain = "R";
  else if (cmd == "stop") with_arg = "g", plain = "fc";
  else if (cmd == "status") with_arg = "pg", plain = "l";
  else if (cmd == "trace") plain = "l";
  else if (cmd == "request") with_arg = "x";
  else if (cmd == "add") with_arg = "aeuGcnfqtrw";
  else if (cmd != "refresh" && cmd != "remove") return usage(("unknown command " + cmd).c_str());
  if (!parse(argc, argv, 2, with_arg, plain, o, err)) return usage(err.c_str());

  if (cmd == "status") {
    if (o.pos.size() > 1) return usage("status takes at most one name");
    return cmd_status(o);
  }
  // A group is addressed by its name after the byte 0x01.
  std::string group_name;
  if (const std::string* g = flag(o, 'g')) {
    if (!o.pos.empty()) return usage((cmd + " takes a name or -g GROUP, not both").c_str());
    if (g->empty() || g->size() + 1 >= SXM_NAME_LEN) return usage("group name empty or too long");
    group_name = "\x01" + *g;
    o.pos.push_back(group_name);
  }
  if (o.pos.empty()) return usage((cmd + " needs a subsystem name").c_str());
  const std::string& name = o.pos[0];
  const std::string shown = group_name.empty() ? name : "group " + name.substr(1);
  if (name.size() >= SXM_NAME_LEN) return fail(name.substr(0, 29), SXM_ENOSUBSYS, "subsystem name too long");

  if (cmd == "add") return cmd_add(o);
  if (o.pos.size() > 1 && cmd != "trace" && cmd != "request")
    return usage(("too many operands for " + cmd).c_str());
  if (cmd == "start") {
    const std::string* a = flag(o, 'a');
    const std::string* e = flag(o, 'e');
    // Through the frame rather than sxmstrt, to show the master's reason on failure.
    Frame f;
    f.op = Op::start;
    f.name = name;
    f.env = e ? *e : "";
    f.args = a ? *a : "";
    f.kind = flag(o, 'R') ? SXM_RESTART_NEVER : SXM_RESTART_DEFINED;
    Answer ans;
    int rc = call_master(f, ans);
    if (rc == SXM_OK) rc = ans.result;
    if (rc != SXM_OK) return fail(shown, rc, reply_text(read_reply_record(ans.payload)));
    if (group_name.empty())
      std::printf("sxmctl: started %s (pid %d)\n", name.c_str(), ans.value);
    else
      std::printf("sxmctl: started %d of %s\n", ans.value, shown.c_str());
    return 0;
  }
  if (cmd == "stop") {
    if (flag(o, 'f') && flag(o, 'c')) return usage("stop takes -f or -c, not both");
    int kind = flag(o, 'f') ? SXM_STOP_FORCED : flag(o, 'c') ? SXM_STOP_CANCEL : SXM_STOP_NORMAL;
    char rec[SXM_REPLY_LEN];
    short len = sizeof rec;
    int rc = sxmstop("", name.c_str(), 0, kind, &len, rec, 0);
    std::string said = reply_text(read_reply_record({rec, len > 0 ? static_cast<size_t>(len) : 0}));
    if (rc != 0) return fail(shown, rc, said);
    std::printf("sxmctl: stop of %s sent\n", shown.c_str());
    return 0;
  }
  if (cmd == "refresh") return request(name, SXM_ACT_REFRESH, 0, 0, "");
  if (cmd == "trace") {
    if (o.pos.size() != 2 || (o.pos[1] != "on" && o.pos[1] != "off"))
      return usage("trace needs NAME and on or off");
    return request(name, SXM_ACT_TRACE, flag(o, 'l') ? 1 : 0, o.pos[1] == "on" ? 1 : 0, "");
  }
  if (cmd == "request") {
    long code, p1 = 0, p2 = 0;
    if (o.pos.size() < 2 || o.pos.size() > 4 || !to_int(o.pos[1].c_str(), -32768, 32767, code) ||
        (o.pos.size() > 2 && !to_int(o.pos[2].c_str(), -32768, 32767, p1)) ||
        (o.pos.size() > 3 && !to_int(o.pos[3].c_str(), -32768, 32767, p2)))
      return usage("request needs NAME CODE [P1 [P2]] with 16-bit numbers");
    const std::string* x = flag(o, 'x');
    if (x && x->size() >= SXM_REQ_TEXT_MAX) return usage("request text too long");
    return request(name, static_cast<int>(code), static_cast<int>(p1), static_cast<int>(p2),
                   x ? *x : "");
  }
  Frame f;  // remove
  f.op = Op::remove;
  f.name = name;
  return admin(f, "removed");
}
