// regvercheck: compares the change counters of the tables a version list names with the
// versions recorded there; lists the tables' file names when one differs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "regvercheck_list.h"
#include "vn/cu_error.h"
#include "vn/sr.h"

namespace {

using regver::Entry;
using regver::parse_list;

// The tree lives to the end of the process; released just before it ends so leak checkers stay
// quiet (not from an exit handler: the thread's error record is gone by then).
sr_tree_t* g_tree = nullptr;
void release_tree() {
  if (g_tree) sr_close_tree_1(g_tree);
}

// Prints the error message before closing the tree, while the failed call's error is still the
// current one. Status 2 keeps failures apart from 1, which means a version differs.
[[noreturn]] void get_sr_err_and_exit(const char* func, int rc) {
  std::fprintf(stderr, "SR function %s() returned %d/%s\n", func, rc, cu_current_errmsg().c_str());
  release_tree();
  std::exit(2);
}

// The format must take a string, an int and a string, in that order. It closes no tree, so it fits
// only the steps before the tree is opened.
[[noreturn]] void file_error(const char* fmt, const std::string& path, int e) {
  std::fprintf(stderr, fmt, path.c_str(), e, std::strerror(e));
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Insufficient command arguments\n");
    return 2;
  }
  std::string list = std::string(argv[1]) + "/" + argv[2];
  std::string tree_dir = std::string(argv[1]) + "/local_tree";
  // The added 1 counts the closing NUL: 1023 characters pass, 1024 do not.
  if (list.size() + 1 > 1024) file_error("Error opening %s, error is %d/%s\n", list, ENAMETOOLONG);
  if (tree_dir.size() + 1 > 1024) file_error("Error opening %s, error is %d/%s\n", tree_dir, ENAMETOOLONG);
  int fd = ::open(list.c_str(), O_RDONLY);
  if (fd < 0) file_error("Error opening %s, error is %d/%s\n", list, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) file_error("Cannot obtain status of file %s, error is %d/%s\n", list, errno);
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Malloc error\n");
    return 2;
  }
  ssize_t got = ::read(fd, buf.data(), buf.size());
  if (got < 0) file_error("Cannot read from file %s, error is %d/%s\n", list, errno);
  // A single read must deliver the whole file. A short count sets no errno, so EIO is given
  // instead.
  if (static_cast<size_t>(got) != buf.size()) file_error("Cannot read from file %s, error is %d/%s\n", list, EIO);
  ::close(fd);
  std::vector<Entry> entries;
  if (!parse_list(buf, entries)) file_error("Cannot read from file %s, error is %d/%s\n", list, EINVAL);

  sr_tree_t* tree = nullptr;
  int rc = sr_open_tree_1(&tree, 0, 0, 0);
  // Stored before the result is tested, because the error exit closes the tree through g_tree.
  g_tree = tree;
  if (rc) get_sr_err_and_exit("sr_open_tree", rc);
  rc = sr_mount_local_tree_1(tree, "/Server", tree_dir.c_str(), 1);
  if (rc) get_sr_err_and_exit("sr_mount_local_tree", rc);
  bool differs = false;
  for (const Entry& e : entries) {
    sr_table_t* t = nullptr;
    rc = sr_open_table_1(tree, e.path.c_str(), 1, &t);
    if (rc) get_sr_err_and_exit("sr_open_table", rc);
    sr_table_metadata_t* md = nullptr;
    rc = sr_get_table_metadata_1(t, 0, &md);
    if (rc) get_sr_err_and_exit("sr_get_table_metadata", rc);
    // Copied out because the metadata is freed before the comparison.
    uint64_t tcc = md->change_counter;
    std::printf("TCC for %s is 0x%016llx, version is 0x%016llx\n", e.path.c_str(), static_cast<unsigned long long>(tcc),
                static_cast<unsigned long long>(e.version));
    sr_free_table_metadata_1(md);
    sr_close_table_1(t);
    // A recorded version other than 0 must match exactly. A recorded 0 accepts counters below
    // 2^32: 0xffffffff passes, 0x100000000 differs. The first difference settles the result, so
    // later tables are not opened.
    if ((e.version != 0 && e.version != tcc) || (e.version == 0 && tcc >= (uint64_t{1} << 32))) {
      differs = true;
      break;
    }
  }
  release_tree();
  if (!differs) return 0;
  // Lists every entry, not just the one that differed.
  for (const Entry& e : entries) {
    // Drops the 8 characters of "/Server/", so "/Server/ZRQ/Association/Resources" prints as
    // "ZRQ,Association,Resources". A path of 8 characters or fewer gives an empty line.
    std::string name = e.path.size() > 8 ? e.path.substr(8) : "";
    for (char& c : name)
      if (c == '/') c = ',';
    std::printf("%s\n", name.c_str());
  }
  return 1;
}
