#include "vn/sxm_table.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vn/sxm_proto.h"

namespace vn::sxm {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-';
}

bool valid_name(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

std::string encode_value(std::string_view v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c <= 0x20 || c == '%' || c == '=' || c >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool decode_value(std::string_view v, std::string& out) {
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    if (i + 2 >= v.size()) return false;
    int h = hexval(v[i + 1]), l = hexval(v[i + 2]);
    if (h < 0 || l < 0) return false;
    char c = static_cast<char>(h * 16 + l);
    if (c == '\0') return false;
    out.push_back(c);
    i += 2;
  }
  return true;
}

bool parse_int(std::string_view s, long lo, long hi, long& out) {
  if (s.empty() || s.size() > 20) return false;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 0);
  if (errno || !end || *end || v < lo || v > hi) return false;
  out = static_cast<long>(v);
  return true;
}

}  // namespace

const char* comm_name(Comm c) {
  switch (c) {
    case Comm::signal: return "signal";
    case Comm::msgq: return "msgq";
    case Comm::socket: return "socket";
  }
  return "socket";
}

std::string format_def(const Def& d) {
  std::string s;
  auto add = [&](const char* k, std::string_view v) {
    if (!s.empty()) s.push_back(' ');
    s += k;
    s.push_back('=');
    s += encode_value(v);
  };
  add("name", d.name);
  add("path", d.path);
  add("args", d.args);
  add("env", d.env);
  add("user", d.user);
  add("group", d.group);
  add("comm", comm_name(d.comm));
  add("nsig", std::to_string(d.normal_sig));
  add("fsig", std::to_string(d.forced_sig));
  add("key", std::to_string(d.msgkey));
  add("mtype", std::to_string(d.mtype));
  add("restart", d.restart ? "yes" : "no");
  add("wait", std::to_string(d.wait));
  return s;
}

std::string check_def(const Def& d) {
  if (!valid_name(d.name, SXM_NAME_LEN - 1))
    return "subsystem name must be 1 to 29 of the characters A-Z a-z 0-9 _ . -";
  if (d.path.empty() || d.path[0] != '/' || d.path.size() > 1023)
    return "program path must be absolute (at most 1023 characters)";
  std::vector<std::string> words;
  if (d.args.size() > 4096 || !split_words(d.args, words))
    return "arguments malformed (unterminated quote or too many)";
  if (d.env.size() > 4096 || !split_words(d.env, words))
    return "environment malformed (unterminated quote or too many)";
  for (const auto& w : words) {
    size_t eq = w.find('=');
    if (eq == 0 || eq == std::string::npos) return "environment item \"" + w + "\" is not NAME=value";
  }
  if (!d.user.empty()) {
    bool ok = d.user.size() <= 32;
    for (char c : d.user) ok = ok && (name_char(c) && c != '.');
    if (!ok) return "user must be a user name or number";
  }
  if (!d.group.empty() && !valid_name(d.group, SXM_NAME_LEN - 1)) return "group name malformed";
  if (d.normal_sig < 0 || d.normal_sig > 30 || d.forced_sig < 0 || d.forced_sig > 30)
    return "stop signals must be 0 to 30";
  if (d.comm == Comm::msgq) {
    if (d.msgkey == 0) return "message queue kind needs a key other than 0";
    if (d.mtype < 1) return "message type must be 1 or more";
  }
  if (d.wait < 0 || d.wait > 3600) return "wait time must be 0 to 3600 seconds";
  return "";
}

namespace {

// Splits a line of key=value words (values percent-encoded) into the values of `keys`, each
// given at most once; a key the line lacks stays empty.
bool parse_fields(std::string_view line, std::span<const char* const> keys,
                  std::vector<std::optional<std::string>>& vals, std::string& err) {
  vals.assign(keys.size(), std::nullopt);
  if (line.size() > kMaxLine) {
    err = "line too long";
    return false;
  }
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(i, end - i);
    i = end;
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      err = "field \"" + std::string(word.substr(0, 40)) + "\" has no '='";
      return false;
    }
    std::string_view key = word.substr(0, eq);
    std::string val;
    if (!decode_value(word.substr(eq + 1), val) || val.find('\0') != std::string::npos) {
      err = "field " + std::string(key.substr(0, 40)) + ": bad %-escape";
      return false;
    }
    size_t k = 0;
    while (k < keys.size() && key != keys[k]) ++k;
    if (k == keys.size()) {
      err = "unknown field \"" + std::string(key.substr(0, 40)) + "\"";
      return false;
    }
    if (vals[k]) {
      err = "field " + std::string(key) + " given twice";
      return false;
    }
    vals[k] = std::move(val);
  }
  return true;
}

std::string bad_value(const char* key, const std::string& val) {
  return "field " + std::string(key) + ": bad value \"" + val.substr(0, 40) + "\"";
}

// Calls `line_fn(line, why)` for every line that is neither empty nor a '#' comment; its
// first refusal becomes the error, with the line number.
template <class Fn>
bool for_each_line(std::string_view text, std::string& err, Fn line_fn) {
  size_t lineno = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos || line[b] == '#') continue;
    std::string why;
    if (!line_fn(line, why)) {
      err = "line " + std::to_string(lineno) + ": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Def> parse_def(std::string_view line, std::string& err) {
  static const char* const keys[] = {"name", "path",  "args", "env",   "user",    "group", "comm",
                                     "nsig", "fsig", "key",  "mtype", "restart", "wait"};
  std::vector<std::optional<std::string>> vals;
  if (!parse_fields(line, keys, vals, err)) {
    if (err == "line too long") err = "definition line too long";
    return std::nullopt;
  }
  if (!vals[0] || !vals[1]) {
    err = "definition needs a name and a path";
    return std::nullopt;
  }
  Def d;
  for (size_t k = 0; k < vals.size(); ++k) {
    if (!vals[k]) continue;
    const std::string& val = *vals[k];
    long n = 0;
    bool ok = true;
    switch (k) {
      case 0: d.name = val; break;
      case 1: d.path = val; break;
      case 2: d.args = val; break;
      case 3: d.env = val; break;
      case 4: d.user = val; break;
      case 5: d.group = val; break;
      case 6:
        if (val == "signal") d.comm = Comm::signal;
        else if (val == "msgq") d.comm = Comm::msgq;
        else if (val == "socket") d.comm = Comm::socket;
        else ok = false;
        break;
      case 7: ok = parse_int(val, 0, 30, n); d.normal_sig = static_cast<int>(n); break;
      case 8: ok = parse_int(val, 0, 30, n); d.forced_sig = static_cast<int>(n); break;
      case 9:
        ok = parse_int(val, -2147483648L, 4294967295L, n);
        d.msgkey = static_cast<int>(static_cast<unsigned>(n));
        break;
      case 10: ok = parse_int(val, 1, 2147483647L, n); d.mtype = static_cast<int>(n); break;
      case 11:
        if (val == "yes") d.restart = true;
        else if (val == "no") d.restart = false;
        else ok = false;
        break;
      case 12: ok = parse_int(val, 0, 3600, n); d.wait = static_cast<int>(n); break;
    }
    if (!ok) {
      err = bad_value(keys[k], val);
      return std::nullopt;
    }
  }
  err = check_def(d);
  if (!err.empty()) return std::nullopt;
  return d;
}

std::string format_table(const std::vector<Def>& defs) {
  std::string out = "# Subsystems of the controller master; written by sxmmstr.\n";
  for (const auto& d : defs) out += format_def(d) + "\n";
  return out;
}

bool parse_table(std::string_view text, std::vector<Def>& out, std::string& err) {
  out.clear();
  return for_each_line(text, err, [&](std::string_view line, std::string& why) {
    auto d = parse_def(line, why);
    if (!d) return false;
    for (const auto& o : out)
      if (o.name == d->name) {
        why = "subsystem " + d->name + " defined twice";
        return false;
      }
    if (out.size() >= kMaxSubsystems) {
      why = "more than " + std::to_string(kMaxSubsystems) + " subsystems";
      return false;
    }
    out.push_back(std::move(*d));
    return true;
  });
}

std::string format_running(const std::vector<Running>& procs) {
  std::string out = "# Subsystem processes started by the controller master; written by sxmmstr.\n";
  for (const auto& r : procs) {
    out += "name=" + encode_value(r.name) + " pid=" + std::to_string(r.pid) +
           " start=" + std::to_string(r.start) + " exe=" + encode_value(r.exe) +
           " env=" + encode_value(r.run_env) + " args=" + encode_value(r.run_args) +
           " norestart=" + (r.norestart ? "yes" : "no") +
           " queue=" + (r.queue_made ? "made" : "found") + "\n";
  }
  return out;
}

bool parse_running(std::string_view text, std::vector<Running>& out, std::string& err) {
  out.clear();
  static const char* const keys[] = {"name", "pid", "start", "exe", "env", "args", "norestart",
                                     "queue"};
  return for_each_line(text, err, [&](std::string_view line, std::string& why) {
    std::vector<std::optional<std::string>> v;
    if (!parse_fields(line, keys, v, why)) return false;
    for (size_t k = 0; k < 4; ++k)
      if (!v[k]) {
        why = std::string("field ") + keys[k] + " missing";
        return false;
      }
    Running r;
    r.name = *v[0];
    long pid = 0;
    if (!valid_name(r.name, SXM_NAME_LEN - 1)) {
      why = bad_value("name", r.name);
      return false;
    }
    if (!parse_int(*v[1], 2, 2147483647L, pid)) {
      why = bad_value("pid", *v[1]);
      return false;
    }
    r.pid = static_cast<int>(pid);
    const std::string& st = *v[2];
    errno = 0;
    char* end = nullptr;
    r.start = std::strtoull(st.c_str(), &end, 10);
    if (st.empty() || st.size() > 20 || st.find_first_not_of("0123456789") != std::string::npos ||
        errno || *end) {
      why = bad_value("start", st);
      return false;
    }
    r.exe = *v[3];
    if (r.exe.empty() || r.exe[0] != '/' || r.exe.size() > 4096) {
      why = bad_value("exe", r.exe);
      return false;
    }
    r.run_env = v[4].value_or("");
    r.run_args = v[5].value_or("");
    std::vector<std::string> words;
    if (r.run_env.size() > 4096 || r.run_args.size() > 4096 || !split_words(r.run_env, words) ||
        !split_words(r.run_args, words)) {
      why = "start arguments or environment malformed";
      return false;
    }
    std::string nr = v[6].value_or("no"), q = v[7].value_or("found");
    if (nr != "yes" && nr != "no") {
      why = bad_value("norestart", nr);
      return false;
    }
    if (q != "made" && q != "found") {
      why = bad_value("queue", q);
      return false;
    }
    r.norestart = nr == "yes";
    r.queue_made = q == "made";
    for (const auto& o : out)
      if (o.name == r.name) {
        why = "subsystem " + r.name + " recorded twice";
        return false;
      }
    if (out.size() >= kMaxSubsystems) {
      why = "more than " + std::to_string(kMaxSubsystems) + " processes";
      return false;
    }
    out.push_back(std::move(r));
    return true;
  });
}

int signal_from_name(std::string_view s) {
  static const struct {
    const char* name;
    int sig;
  } table[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
               {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"ALRM", SIGALRM},
               {"CONT", SIGCONT}, {"STOP", SIGSTOP}, {"WINCH", SIGWINCH}, {"PWR", SIGPWR}};
  if (s.substr(0, 3) == "SIG") s.remove_prefix(3);
  for (const auto& t : table)
    if (s == t.name) return t.sig;
  long n;
  if (parse_int(s, 1, 30, n)) return static_cast<int>(n);
  return 0;
}

}  // namespace vn::sxm
