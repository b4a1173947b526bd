// regdump: prints a table through the registry library's dump, or (third argument) only tests
// whether the library opens it without failing or crashing.
//
// Exit statuses: 0 done; 255 usage, or the table is unreadable in test mode; a signal number
// when the library crashed in test mode; otherwise the registry return code of the failed
// call (all below 256) or the errno of a failed sigaction.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "vn/cu_error.h"
#include "vn/sr.h"

namespace {

// The tree lives to the end of the process; released just before it ends so leak checkers stay
// quiet (not from an exit handler: the thread's error record is gone by then).
sr_tree_t* g_tree = nullptr;
void release_tree() {
  if (g_tree) sr_close_tree_1(g_tree);
}

void handler(int sig) {
  static const char msg[] = "TABLE IS CORRUPT\n";
  ssize_t w = ::write(STDOUT_FILENO, msg, sizeof msg - 1);
  (void)w;
  ::_exit(sig);
}

[[noreturn]] void get_error_and_exit(const char* func, int rc) {
  std::printf("ERROR function(%s) rc(%d) message:\n", func, rc);
  cu_error_t* err = nullptr;
  if (cu_get_error_1(&err) == 0 && err) {
    char* msg = nullptr;
    if (cu_get_errmsg_1(err, &msg) == 0 && msg) {
      std::printf("%s", msg);
      cu_rel_errmsg_1(msg);
    }
    cu_rel_error_1(err);
  }
  std::fflush(stdout);
  release_tree();
  std::exit(rc);  // registry return codes are all below 256
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Usage:   %s <absolute_registry_path> <table_name> [anything, meaning \"corruption test only\"]\n", argv[0]);
    std::printf("Example: %s /var/vn/IW/registry/local_tree /ZRQ/Association/Resources\n", argv[0]);
    std::printf("\nWhen the 3rd argument is present, handle signals SIGSEGV, SIGIOT, SIGABRT, printing \"TABLE IS CORRUPT\" "
                "to stdout and returning the signal number if caught, otherwise return 0.  (NOTE: on some systems a zero "
                "length table file results in SR_TABLE_UNREADABLE from sr_open_table() rather than ISGSEVG... in that "
                "case the return code is 255.\n");
    return 255;
  }
  bool test_mode = argc > 3;
  if (test_mode) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    const struct {
      int sig;
      const char* name;
    } sigs[] = {{SIGSEGV, "SIGSEGV"}, {SIGIOT, "SIGIOT"}, {SIGABRT, "SIGABRT"}};
    for (auto& s : sigs) {
      int rc = sigaction(s.sig, &sa, nullptr);
      if (rc != 0) {
        int e = errno;
        std::printf("sigaction(%s) failed, rc(%d) errno(%d)\n", s.name, rc, e);
        return e;
      }
    }
  }
  sr_tree_t* tree = nullptr;
  int rc = sr_open_tree_1(&tree, 0, 0, 0);
  g_tree = tree;
  if (rc) get_error_and_exit("sr_open_tree", rc);
  rc = sr_mount_local_tree_1(tree, "/Mount", argv[1], 1);
  if (rc) get_error_and_exit("sr_mount_local_tree", rc);
  std::string path = std::string("/Mount") + argv[2];
  if (path.size() + 1 > 1024) {
    cu_set_error_1(SR_INVALID_PATH, nullptr, "vn_sr.cat", 1, 102, "2606-102 The path or table name %1$s is not valid.\n",
                   "(longer than 1023 bytes)");
    get_error_and_exit("sr_open_table", SR_INVALID_PATH);
  }
  sr_table_t* table = nullptr;
  rc = sr_open_table_1(tree, path.c_str(), 1, &table);
  if (rc == SR_TABLE_UNREADABLE && test_mode) {
    std::printf("TABLE IS CORRUPT\n");
    release_tree();
    return 255;
  }
  if (rc) get_error_and_exit("sr_open_table", rc);
  if (!test_mode) {
    rc = sr_i_dump_table(table, stdout, -1, -1);
    if (rc) get_error_and_exit("sr_i_dump_table", rc);
  }
  sr_close_table_1(table);
  std::fflush(stdout);
  release_tree();
  return 0;
}
