// stacktest: tells by its exit code whether the calling script has established its
// first-failure environment.
#include <cstdio>
#include <unistd.h>

#include "vn/cu_error.h"
#include "vn/fc_util.h"
#include "vn/ffdc.h"

namespace {
// Asks whether the parent process has an established environment and answers by exit code, with a
// text unless -q is given. The table holds the texts by message number, entry 0 being a
// placeholder, so main's numbers must match the positions here. Options are checked first, and a
// wrong or help request ends the run before any test is made. When the test fails, the thread's
// error number picks the text and becomes the exit code.
const char *const fc_mesgtbl_stacktest_cmd[] = {
    "Reserved: DO NOT USE!",
    /* 1 */
    "stacktest: Usage information:\n\t\t stacktest [ -h ] | [ -q ]\n\t Options:\n"
    "\t\t -h \t Displays usage information for this command.\n"
    "\t\t -q \t Quiet mode - suppresses output from this\n\t\t    \t command.\n",
    /* 2 */
    "The stacktest command is used by a script to determine if an FFDC Environment\n"
    "\t has been established for the process.  If an FFDC Environment is\n"
    "\t established for this process, the exit code from this command will\n"
    "\t be set to a zero value.  Any other exit code indicates that an FFDC\n"
    "\t Environment has not been established for this process, and the\n"
    "\t process is unable to record information to the FFDC Error Stack.\n"
    "\t For information on establishing an FFDC Environment for a process,\n"
    "\t consult the usage information for the stackinit command.\n",
    /* 3 */
    "stacktest: An FFDC Environment has been established for this process.\n",
    /* 4 */
    "stacktest: This process has not established an FFDC Environment.\n"
    "\t This process is not permitted to record information to the FFDC Error\n\t Stack.\n",
    /* 5 */
    "stacktest: Error detected.  Cannot determine if an FFDC\n"
    "\t Environment has been established for this process.\n",
    /* 6 */
    "2615-551 stacktest Error: Too many options specified.\n",
    /* 7 */
    "2615-552 stacktest Error: Unknown option specified - '%1$c'.\n",
    /* 8 */
    "2615-553 stacktest Error: The FFDC Environment for this process\n"
    "\t appears to be corrupted.  The FFDC Environment is not usable.\n"
    "\t This process cannot make recordings to the FFDC Error Stack.\n",
    /* 9 */
    "2615-554 stacktest Error: An unexpected failure occurred in the\n"
    "\t routine %1$s.  This process should assume that the FFDC Environment\n"
    "\t has not been established for this process, and that the process may\n"
    "\t be unable to establish an FFDC Environment.  Contact the ZRQ\n"
    "\t Customer Support Center for assistance in resolving this failure.\n",
};
}  // namespace

int main(int argc, char **argv) {
  fc_cat_t cat;
  fc_cat_open(&cat, 3, fc_mesgtbl_stacktest_cmd,
              sizeof fc_mesgtbl_stacktest_cmd / sizeof fc_mesgtbl_stacktest_cmd[0]);
  auto out = [&](int code) {
    fc_cat_close(&cat);
    return code;
  };
  // At most one argument is accepted: -h -q is refused with 11, while the joined form -hq passes
  // and ends as help with 2.
  if (argc > 2) {
    fc_cat_print(stderr, &cat, 6);
    fc_cat_print(stderr, &cat, 1);
    fc_cat_print(stdout, &cat, 5);
    return out(11);
  }
  bool help = false, quiet = false, err = false;
  int bad = 0, c;
  while ((c = getopt(argc, argv, "hq")) != -1) {
    if (c == 'h')
      help = true;
    else if (c == 'q')
      quiet = true;
    else {
      err = true;
      // A later bad letter replaces an earlier one, so -xy reports only y. optopt holds the letter
      // getopt refused.
      bad = optopt ? optopt : c;
    }
  }
  if (err) {
    fc_cat_print(stderr, &cat, 7, bad);
    fc_cat_print(stderr, &cat, 1);
    fc_cat_print(stdout, &cat, 5);
    return out(12);
  }
  if (help) {
    fc_cat_print(stdout, &cat, 1);
    fc_cat_print(stdout, &cat, 2);
    return out(2);
  }
  // The command runs as a child of the script, so the parent's process number is the one to test,
  // not its own.
  if (fc_test_stack_main_1(static_cast<int>(getppid())) == 0) {
    if (!quiet) fc_cat_print(stdout, &cat, 3);
    return out(0);
  }
  int num = fc_thread_error_number(99);
  // -q silences only the result of the test; option errors and help above are printed regardless.
  if (!quiet) {
    // 15 is the plain "not established" answer and goes to standard output. 17 and other numbers
    // mean the question could not be settled: the reason goes to standard error and text 5 to
    // standard output.
    if (num == 15) {
      fc_cat_print(stdout, &cat, 4);
    } else if (num == 17) {
      fc_cat_print(stderr, &cat, 8);
      fc_cat_print(stdout, &cat, 5);
    } else {
      fc_cat_print(stderr, &cat, 9, "fc_test_stack");
      fc_cat_print(stdout, &cat, 5);
    }
  }
  // Returned in quiet mode too, so a script can tell the cases apart without reading any text.
  return out(num);
}
