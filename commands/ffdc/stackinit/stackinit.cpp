// stackinit: establishes the first-failure environment of the calling script; "stackenv"
// runs it and reads the settings it hands over into the shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>

#include "stackinit_msgs.h"
#include "vn/cu_error.h"
#include "vn/fc_util.h"
#include "vn/ffdc.h"
#include "vn/root.h"

namespace {
// Reads the options of one command line, asks fc_init_main_1 for the environment, and turns the
// outcome into an exit code. The first bad option ends the parsing, and -t and -h end the run
// before anything is established. The texts come from `cat`, which main opens first and each of
// its returns closes through `out`. When the setup fails, the thread's error number selects the
// text and is also the exit code.
fc_cat_t cat;

// 2615-502 with the option letter and, when there is one, the value's first character.
void unknown_option(int letter, char value) {
  // A zero passed for %2$c would end the formatted string early, so '\x01' stands in for a missing
  // value and is dropped from the copy below. Letter z without a value gives 'z', and -sx gives
  // 'sx'. The formatted text belongs to this function, which frees it.
  char *m = fc_cat_format(&cat, 6, letter, value ? value : '\x01');
  if (!m) return;
  std::string s(m);
  free(m);
  std::string out;
  for (char ch : s)
    if (ch != '\x01') out += ch;
  fputs(out.c_str(), stderr);
}
}  // namespace

int main(int argc, char **argv) {
  fc_cat_open(&cat, 2, fc_mesgtbl_stackinit_cmd, kStackinitMsgCount);
  auto out = [&](int code) {
    fc_cat_close(&cat);
    return code;
  };
  int parent = 0, mode = 0, result = 0;
  const char *pname = nullptr;
  bool l = false, s = false, t = false, h = false, p = false;
  int c;
  // Testing `result` first stops the loop at the first error, so only one option is reported and
  // an -h after it has no effect.
  while (result == 0 && (c = getopt(argc, argv, "hln:p:s:t:")) != -1) {
    switch (c) {
      case 'h': h = true; break;
      case 'l':
        if (l) {
          fc_cat_print(stderr, &cat, 5, 'l');
          result = 26;
        }
        l = true;
        break;
      case 'n':
        if (parent != 0) {
          fc_cat_print(stderr, &cat, 5, 'n');
          result = 26;
          break;
        }
        parent = atoi(optarg);
        break;
      case 'p':
        if (p) {
          fc_cat_print(stderr, &cat, 17, "stackinit:main()");
          return out(99);
        }
        p = true;
        pname = optarg;
        break;
      case 's':
      case 't': {
        // The reference lets -s and -t share the repeat check and the value check.
        bool &seen = c == 's' ? s : t;
        if (seen) {
          fc_cat_print(stderr, &cat, 5, c);
          result = 26;
          break;
        }
        seen = true;
        // Only the first character counts: -sc and -scx both select mode 1.
        if (optarg[0] != 'c' && optarg[0] != 'i') {
          // An empty value shows the letter alone.
          unknown_option(c, optarg[0]);
          result = 12;
          break;
        }
        if (c == 's') mode = optarg[0] == 'c' ? 1 : 2;
        break;
      }
      default:
        unknown_option(optopt ? optopt : c, 0);
        result = 12;
        break;
    }
  }
  if (result != 0) {
    fc_cat_print(stderr, &cat, 1);
    return out(result);
  }
  // A well-formed -t still ends in the usage text and code 11, even together with -h.
  if (t) {
    fc_cat_print(stderr, &cat, 1);
    return out(11);
  }
  if (h) {
    fc_cat_print(stdout, &cat, 1);
    fc_cat_print(stdout, &cat, 2);
    return out(2);
  }
  int rc = fc_init_main_1(mode, pname, parent, 1);
  // Both 0 and 1 are handed on as exit codes without a message; other results are explained
  // through the error number.
  if (rc == 0 || rc == 1) return out(rc);
  int num = fc_thread_error_number(99);
  std::string sdir = vn::root_path(FC_STACK_DIR);
  switch (num) {
    case 14: fc_cat_print(stderr, &cat, 11); break;
    case 15: fc_cat_print(stderr, &cat, 10); break;
    case 16: fc_cat_print(stderr, &cat, 14); break;
    case 17: fc_cat_print(stderr, &cat, 12); break;
    case 18: fc_cat_print(stderr, &cat, 13); break;
    case 19: fc_cat_print(stderr, &cat, 16, sdir.c_str()); break;
    case 21: fc_cat_print(stderr, &cat, 15, sdir.c_str()); break;
    case 42: fc_cat_print(stderr, &cat, 18); break;
    default: fc_cat_print(stderr, &cat, 17, "fc_init_stack"); break;
  }
  fc_cat_print(stdout, &cat, 4);
  return out(num);
}
