// Local commands: a format becomes an argument vector word by word, so a directory path built
// from a domain name stays one argument and no shell ever reads it.
#include "vn/pd_command.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vn/domainrm_core.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"

namespace domainrm {

lclCommand::lclCommand(uint32_t size) : CCommand(size) {}

void lclCommand::outputCapture(const char* out, int outLen, const char* err, int errLen) {
  auto keep = [](char (&buf)[1024], int& next, const char* p, int n) {
    if (!p || n <= 0) return;
    const int room = int(sizeof buf) - 1 - next;
    const int take = n < room ? n : room;
    if (take > 0) {
      std::memcpy(buf + next, p, size_t(take));
      next += take;
    }
    buf[next] = '\0';
  };
  keep(itsStdout, itsNextStdout, out, outLen);
  keep(itsStderr, itsNextStderr, err, errLen);
}

namespace {

// One printf conversion of a word: its text from '%' to the conversion character, and the
// argument it takes from `ap`. False for what the commands never pass (floats, %n, ...).
bool formatOne(std::string_view spec, va_list* ap, std::string& out) {
  std::string s(spec.substr(0, spec.size() - 1));
  const char conv = spec.back();
  // A '*' width or precision takes an int first.
  std::string fixed;
  for (char c : s) {
    if (c == '*')
      fixed += std::to_string(va_arg(*ap, int));
    else
      fixed += c;
  }
  size_t i = 1;
  while (i < fixed.size() && std::strchr("-+ #0'", fixed[i])) ++i;
  while (i < fixed.size() && (std::isdigit(static_cast<unsigned char>(fixed[i])) || fixed[i] == '-' || fixed[i] == '.')) ++i;
  const std::string length = fixed.substr(i);
  fixed += conv;
  char buf[512];
  int n = -1;
  const bool isSigned = conv == 'd' || conv == 'i';
  const bool isUnsigned = conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o';
  if (isSigned || isUnsigned) {
    if (length.empty() || length == "h" || length == "hh")
      n = isSigned ? std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, int))
                   : std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, unsigned));
    else if (length == "l")
      n = isSigned ? std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, long))
                   : std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, unsigned long));
    else if (length == "ll")
      n = isSigned ? std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, long long))
                   : std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, unsigned long long));
    else if (length == "z")
      n = isSigned ? std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, ssize_t))
                   : std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, size_t));
    else if (length == "j")
      n = isSigned ? std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, intmax_t))
                   : std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, uintmax_t));
    else if (length == "t")
      n = std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, ptrdiff_t));
    else
      return false;
  } else if (conv == 'c' && length.empty()) {
    n = std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, int));
  } else if (conv == 'p' && length.empty()) {
    n = std::snprintf(buf, sizeof buf, fixed.c_str(), va_arg(*ap, void*));
  } else if (conv == 's' && length.empty()) {
    const char* a = va_arg(*ap, const char*);
    if (!a) return false;
    // A string is as long as it is: never cut by the buffer.
    const int need = std::snprintf(nullptr, 0, fixed.c_str(), a);
    if (need < 0) return false;
    std::vector<char> big(size_t(need) + 1);
    std::snprintf(big.data(), big.size(), fixed.c_str(), a);
    out.append(big.data(), size_t(need));
    return true;
  } else {
    return false;
  }
  if (n < 0 || size_t(n) >= sizeof buf) return false;
  out.append(buf, size_t(n));
  return true;
}

// The words of the format with their arguments put in; none when a conversion is not one
// the commands use or the line would be longer than kCommandLineMax.
std::optional<std::vector<std::string>> formatWords(const char* format, va_list* ap) {
  if (!format) return std::nullopt;
  std::vector<std::string> words;
  std::string_view f(format);
  size_t lineLength = 0;
  size_t at = 0;
  while (at < f.size()) {
    while (at < f.size() && (f[at] == ' ' || f[at] == '\t')) ++at;
    if (at == f.size()) break;
    std::string word;
    while (at < f.size() && f[at] != ' ' && f[at] != '\t') {
      if (f[at] != '%') {
        word += f[at++];
        continue;
      }
      if (at + 1 < f.size() && f[at + 1] == '%') {
        word += '%';
        at += 2;
        continue;
      }
      size_t e = at + 1;
      while (e < f.size() && !std::isalpha(static_cast<unsigned char>(f[e])) && f[e] != ' ' && f[e] != '\t') ++e;
      while (e < f.size() && std::strchr("hlzjt", f[e])) ++e;
      if (e >= f.size() || !std::isalpha(static_cast<unsigned char>(f[e]))) return std::nullopt;
      if (!formatOne(f.substr(at, e + 1 - at), ap, word)) return std::nullopt;
      at = e + 1;
    }
    lineLength += (words.empty() ? 0 : 1) + word.size();
    if (lineLength > kCommandLineMax) return std::nullopt;
    words.push_back(std::move(word));
  }
  if (words.empty() || words[0].empty()) return std::nullopt;
  return words;
}

std::vector<char*> argVector(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int exec_command(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  auto words = formatWords(format, &ap);
  va_end(ap);
  if (!words) {
    debugf(1, "exec_command: cannot make a command of \"%s\"", format ? format : "");
    return -1;
  }
  std::vector<char*> argv = argVector(*words);
  try {
    vorn_base::CCommand cmd(4096);
    int code = 0;
    return cmd.runCommandWait(nullptr, argv.data(), &code, 0);
  } catch (const std::exception& e) {
    debugf(1, "exec_command %s: %s", argv[0], e.what());
    return -1;
  }
}

int run_command(int msgId, uint32_t errorCode, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  auto words = formatWords(format, &ap);
  va_end(ap);
  if (!words) throw vorn_rmf::RMOperError("run_command", __LINE__, __FILE__, "run_command", EINVAL);
  std::vector<char*> argv = argVector(*words);
  lclCommand cmd(4096);
  int exitCode = 0;
  cmd.runCommandWait(nullptr, argv.data(), &exitCode, vorn_base::CCommand::kStdout | vorn_base::CCommand::kStderr);
  if (exitCode != 0) DRDException("run_command", __LINE__, __FILE__, errorCode, msgId, exitCode, cmd.getStderr());
  return 0;
}

int mkdir_replace(const char* path, mode_t mode, int replace) {
  if (!path) throw vorn_rmf::RMOperError("mkdir_replace", __LINE__, __FILE__, "mkdir", EINVAL);
  const std::string dir = vn::root_path(path);
  if (mkdir(dir.c_str(), mode) == 0) return 0;
  int e = errno;
  if (e == EEXIST && replace == 1) {
    const int rc = exec_command("/bin/rm -rf %s", dir.c_str());
    if (rc < 0) throw vorn_rmf::RMOperError("mkdir_replace", __LINE__, __FILE__, "/bin/rm -rf", rc);
    if (mkdir(dir.c_str(), mode) == 0) return 0;
    e = errno;
  }
  throw vorn_rmf::RMOperError("mkdir_replace", __LINE__, __FILE__, "mkdir", e);
}

}  // namespace domainrm
