// regconvert: converts a registry directory kept in one of the two older layouts ("Metadata"
// with a table of tables, "Data" with the tables, four files per table) into table files of the
// current layout, one per table, in a new directory.
//
// Everything read from the old files is bounds-checked: damaged old data stops the tool with the
// step of the read that found it. Each new file is built in memory and replaces any file of the
// same name atomically (never a mix of old and new bytes, never a crash-cut file).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "regconvert_old.h"
#include "vn/files.h"

namespace regconvert {

[[noreturn]] void step_error(int step, int e) {
  if (e == ENOSPC) std::exit(6);
  std::printf("regconvert: unexpected error at line(%d), errno(%d)\n", step, e);
  std::fflush(stdout);
  std::exit(255);
}

}  // namespace regconvert

namespace {

using namespace regconvert;

std::vector<uint8_t> read_file(const std::string& path, size_t prefix) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) step_error(834, errno);
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) step_error(840, errno);
  if (::lseek(fd, 0, SEEK_SET) < 0) step_error(845, errno);
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    step_error(850, ENOMEM);
  }
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) step_error(855, r < 0 ? errno : EIO);
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (prefix) {
    if (buf.size() < prefix) step_error(855, EINVAL);
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(prefix));
  }
  return buf;
}

OldTable open_old_table(const std::string& base, int layout) {
  OldTable t;
  std::string suffix;
  size_t prefix = 16;
  if (layout == 2) {
    std::vector<uint8_t> key = read_file(base + ".key", 0);
    suffix = (!key.empty() && key[0] != 0) ? ".1" : ".0";
    prefix = 0;
  }
  t.state = read_file(base + ".state" + suffix, prefix);
  t.columns = read_file(base + ".columns" + suffix, prefix);
  t.rows = read_file(base + ".rows" + suffix, prefix);
  t.variable = read_file(base + ".variable" + suffix, prefix);
  check_old_table(t);
  return t;
}

int determine_registry_format(const std::string& old_dir) {
  DIR* d = ::opendir(old_dir.c_str());
  if (!d) step_error(1021, errno);
  bool other = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != "Data" && n != "Metadata") other = true;
  }
  ::closedir(d);
  if (other) return 0;
  std::string p1 = old_dir + "/Metadata/TopologyTable.state";
  int fd = ::open(p1.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::close(fd);
    return 1;
  }
  if (errno != ENOENT) step_error(1059, errno);
  fd = ::open((p1 + ".0").c_str(), O_RDONLY);
  if (fd >= 0) {
    ::close(fd);
    return 2;
  }
  if (errno != ENOENT) step_error(1048, errno);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  std::string old_dir = argv[1], new_dir = argv[2];
  int layout = determine_registry_format(old_dir);
  if (argc > 3) return layout ? 0 : 2;
  if (layout == 0) return 0;
  OldTable top = open_old_table(old_dir + "/Metadata/TopologyTable", layout);
  if (top.ncols < 5) step_error(855, EINVAL);
  for (uint32_t r = 0; r < top.nrows; ++r) {
    std::string name, base;
    if (!table_of_row(top, r, name, base)) continue;
    OldTable t = open_old_table(old_dir + "/Data/" + base, layout);
    std::vector<uint8_t> bytes = create_new_table(t);
    int e = vn::write_file_atomic(new_dir + "/" + name, bytes, 0644);
    if (e) step_error(319, e);
  }
  return 0;
}
