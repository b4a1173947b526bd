// failidshow: shows one failure identifier in message 2615-000 for a script's caller.
#include <cstdio>
#include <unistd.h>

#include "vn/cu_error.h"
#include "vn/fc_util.h"
#include "vn/ffdc.h"

namespace {
// Reads the options, passes one identifier to fc_display_fid_1 and turns the outcome into messages
// and an exit code. Options are scanned completely before being acted on, in a fixed order: a bad
// option wins over -h, and -h wins over a missing identifier. The numbers given to fc_cat_print
// match positions in this table.
const char *const fc_mesgtbl_failidshow_cmd[] = {
    "Reserved: DO NOT USE!",
    /* 1 */
    "failidshow: Usage Information:\n\t\t failidshow [-q] <FFDC_Error_Identifier> | -h\n"
    "\t Options:\n\t\t -h \t Displays information command usage\n"
    "\t\t -q \t Quiet mode - suppresses warning messages\n",
    /* 2 */
    "failidshow is used by a script to show an FFDC Error Identifier to the\n"
    "\t script's caller, in the message 2615-000 whose only item is the\n"
    "\t identifier.\n",
    /* 3 */
    "2615-651 failidshow Error: An option or an FFDC Error Identifier\n"
    "\t argument is required.\n",
    /* 4 */
    "2615-652 failidshow Error: Unknown option specified - '%1$c'.\n",
    /* 5 */
    "2615-653 failidshow Error: An invalid FFDC Error Identifier was\n"
    "\t provided to this command.  No FFDC Error Identifier is displayed\n"
    "\t to standard output.\n",
    /* 6 */
    "2615-654 failidshow Error: An unexpected failure occurred in the\n"
    "\t routine %1$s.  Contact the ZRQ Customer Support Center for\n"
    "\t assistance in resolving this failure.\n",
};

}  // namespace

int main(int argc, char **argv) {
  fc_cat_t cat;
  fc_cat_open(&cat, 5, fc_mesgtbl_failidshow_cmd,
              sizeof fc_mesgtbl_failidshow_cmd / sizeof fc_mesgtbl_failidshow_cmd[0]);
  auto out = [&](int code) {
    fc_cat_close(&cat);
    return code;
  };
  if (argc < 2) {
    fc_cat_print(stderr, &cat, 3);
    fc_cat_print(stderr, &cat, 1);
    return out(10);
  }
  bool help = false, quiet = false, bad = false;
  int c;
  while ((c = getopt(argc, argv, "hq")) != -1) {
    if (c == 'h') {
      help = true;
    } else if (c == 'q') {
      quiet = true;
    } else {
      // The scan goes on after a bad option, so "-x -y" reports both letters before the usage text
      // appears once.
      fc_cat_print(stderr, &cat, 4, optopt ? optopt : c);
      bad = true;
    }
  }
  if (bad) {
    fc_cat_print(stderr, &cat, 1);
    return out(12);
  }
  if (help) {
    fc_cat_print(stdout, &cat, 1);
    fc_cat_print(stdout, &cat, 2);
    return out(2);
  }
  // optind is now the index of the first operand. With "failidshow -q" it is 2 and equals argc, so
  // no identifier was given.
  if (optind >= argc) {
    fc_cat_print(stderr, &cat, 3);
    fc_cat_print(stderr, &cat, 1);
    return out(10);
  }
  if (fc_display_fid_1(argv[optind]) == 0) return out(0);
  // Fetched even with -q, because it becomes the exit code; quiet suppresses only the text.
  int code = fc_thread_error_number(99);
  if (!quiet) {
    // Code 27 selects the invalid identifier message; other codes are reported as an unexpected
    // failure.
    if (code == 27)
      fc_cat_print(stderr, &cat, 5);
    else
      fc_cat_print(stderr, &cat, 6, "fc_display_fid");
  }
  return out(code);
}
