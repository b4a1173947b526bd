// The class identifier files ("vn_class_ids": installed, then local) as the broker maps them
// at start-up. The input is the installed file, and after a form feed the local one. Every
// name a line gives is found afterwards with the identifier of its first line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "../common/files.h"
#include "cdef_internal.h"
#include "vn/cdef.h"
#include "vn/root.h"

namespace {

bool write_whole(const std::string& path, const char* p, size_t n) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, p, n) == static_cast<ssize_t>(n);
  return close(fd) == 0 && ok;
}

// Name and identifier of each line that names a class, by the file's rules: lines up to 80
// characters ended by a newline, not starting with a blank or "#", a name, blanks, a number.
void expect_lines(const std::string& text, std::map<std::string, kvq_resource_class_id_t>& first) {
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = text.substr(pos, nl - pos);
    if (line.empty() || line.size() > 80 || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    size_t k = line.find_first_of(" \t");
    if (k == std::string::npos) continue;
    std::string name = line.substr(0, k);
    k = line.find_first_not_of(" \t", k);
    if (k == std::string::npos || line[k] < '0' || line[k] > '9') continue;
    auto id = static_cast<kvq_resource_class_id_t>(std::strtoul(line.c_str() + k, nullptr, 0) & 0xFFFF);
    first.emplace(name.c_str(), id);  // a name ends at its first NUL, as the lookup sees it
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzfiles::make_private_root("class_ids_fuzz");
  if (vn_root_mkdirs("/usr/sbin/vorn/cfg", 0755) != 0 || vn_root_mkdirs("/var/vn/cfg", 0755) != 0) std::abort();
  cdef_services s{};
  s.log_err = [](int, const char*, const cu_error_arg_t*, uint32_t, const char*, int) {};
  s.trace = [](int, const char*) {};
  s.trace_level = []() { return 2; };  // the cache dump formats every name
  s.exit = [](int) { std::abort(); };  // the installed file is always there
  cdef_set_services(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t ff = all.find('\f');
  std::string installed = all.substr(0, ff), local = ff == std::string::npos ? "" : all.substr(ff + 1);
  if (!write_whole(vn::root_path("/usr/sbin/vorn/cfg/vn_class_ids"), installed.data(), installed.size())) return 0;
  std::string local_path = vn::root_path("/var/vn/cfg/vn_class_ids");
  if (ff == std::string::npos)
    unlink(local_path.c_str());
  else if (!write_whole(local_path, local.data(), local.size()))
    return 0;

  vn::cdef::clear_class_id_cache();
  cache_class_ids(nullptr, 0);
  std::map<std::string, kvq_resource_class_id_t> first;
  expect_lines(installed, first);
  if (ff != std::string::npos) expect_lines(local, first);
  for (const auto& [name, id] : first)
    if (cdbi_get_class_id(name.c_str(), 1) != id) std::abort();
  vn::cdef::clear_class_id_cache();
  return 0;
}
