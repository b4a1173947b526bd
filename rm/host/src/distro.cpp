#include "distro.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "vn/root.h"

namespace machrm {
namespace {

struct Distro {
  const char* file;
  int code;
  const char* name;
};
const Distro distroList[] = {
    {"/etc/redhat-release", 1, "Red Hat"},   {"/etc/SuSE-release", 2, ""},
    {"/etc/turbolinux-release", 3, "turbolinux"}, {"/etc/mandrake-release", 6, "Mandrake"},
    {"/etc/debian_version", 5, "Debian"},    {"/etc/system.cnf", 4, "Caldera"},
    {"/etc/UnitedLinux-release", 7, "UnitedLinux"},
};

constexpr size_t kLinePiece = 127;   // a line is read in pieces of this many bytes
constexpr size_t kHeadLimit = 65536; // what is read of a distribution file

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The file cut into lines as a line-by-line reader with a 128-byte buffer sees them: pieces
// of at most 127 bytes, each piece its own line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop - pos > kLinePiece) {
      out.push_back(text.substr(pos, kLinePiece));
      pos += kLinePiece;
      continue;
    }
    out.push_back(text.substr(pos, stop - pos));
    pos = stop + 1;
  }
  return out;
}

std::string cut(std::string_view s, size_t size) { return std::string(s.substr(0, size ? size - 1 : 0)); }

// The run of characters up to the next blank.
std::string_view run_at(std::string_view line, size_t at) {
  size_t end = at;
  while (end < line.size() && !blank(line[end])) ++end;
  return line.substr(at, end - at);
}

bool has(std::string_view line, const char* what) { return line.find(what) != std::string_view::npos; }

// The version of a "VERSION = 9" line among `lines`; false when there is none.
bool version_line(const std::vector<std::string_view>& lines, size_t from, std::string& out, size_t size) {
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t p = 0;
    while (p < l.size() && blank(l[p])) ++p;
    if (l.substr(p, 7) != "VERSION") continue;
    p += 7;
    while (p < l.size() && blank(l[p])) ++p;
    if (p < l.size() && l[p] == '=') {
      ++p;
      while (p < l.size() && blank(l[p])) ++p;
    }
    if (p < l.size() && digit(l[p])) {
      out = cut(run_at(l, p), size);
      return true;
    }
    return false;  // the first VERSION line decides
  }
  return false;
}

// 0, or errno with `call` naming the step that failed.
int read_head(const std::string& path, std::string& out, const char*& call) {
  out.clear();
  call = "fopen";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  call = "fread";
  char buf[4096];
  while (out.size() < kHeadLimit) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, kHeadLimit - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return e;
    }
    if (r == 0) break;
    out.append(buf, size_t(r));
  }
  ::close(fd);
  return 0;
}

}  // namespace

bool parseDistroFile(int code, std::string_view text, DistroInfo& out, size_t size) {
  std::vector<std::string_view> lines = lines_of(text);
  switch (code) {
    case 1: {
      if (lines.empty()) return false;
      std::string_view l = lines[0];
      out.version = "Unknown";
      for (size_t p = 0; p < l.size(); ++p) {
        if (digit(l[p]) && (p == 0 || blank(l[p - 1]))) {
          out.version = cut(run_at(l, p), size);
          break;
        }
      }
      if (has(l, "CentOS"))
        out.name = "CentOS";
      else if (has(l, "Scientific Linux"))
        out.name = "Scientific Linux";
      else if (has(l, "Enterprise")) {
        if (has(l, "AS"))
          out.name = "RedHatEL-AS";
        else if (has(l, "ES"))
          out.name = "RedHatEL-ES";
        else if (has(l, "WS"))
          out.name = "RedHatEL-WS";
      }
      return true;
    }
    case 2:
      if (lines.empty()) return false;
      out.name = has(lines[0], "SLES") ? "SLES" : "SuSE";
      if (!version_line(lines, 1, out.version, size)) out.version = "Unknown";
      return true;
    case 5: {
      size_t p = 0;
      while (p < text.size() && blank(text[p])) ++p;
      out.version = cut(run_at(text, p), 9);
      return true;
    }
    case 7:
      if (lines.empty()) return false;
      if (!version_line(lines, 1, out.version, size)) out.version.clear();
      return true;
  }
  out.version = cut("Unknown", size);
  return true;
}

DistroFailure getDistroInfo(DistroInfo& out, size_t nameSize, size_t versionSize) {
  out = DistroInfo{};
  const Distro* found = nullptr;
  std::string path;
  for (const Distro& d : distroList) {
    struct stat st;
    path = vn::root_path(d.file);
    if (::stat(path.c_str(), &st) == 0) {
      found = &d;
      break;
    }
  }
  if (!found) {
    out.version = cut("Unknown", versionSize);
    return {};
  }
  out.name = cut(found->name, nameSize);
  if (found->code == 1 || found->code == 2 || found->code == 5 || found->code == 7) {
    std::string text;
    const char* call;
    if (int e = read_head(path, text, call)) return {call, e};
    if (!parseDistroFile(found->code, text, out, versionSize)) return {"fread", EIO};
    out.name = cut(out.name, nameSize);
    return {};
  }
  parseDistroFile(found->code, "", out, versionSize);
  return {};
}

}  // namespace machrm
