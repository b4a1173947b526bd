// vqcfg [-n] [-d level] [-s] cdefsrc_filename cdef_filename
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "vn/files.h"
#include "vn/vqcfg.h"

// Reads the source file, has it parsed and built into an image in memory, and writes the image out
// last, so an error in the source leaves no output file. Failures become the exit status: an errno
// value, the status carried by vqcfg::Error, or 1 for wrong usage.
int main(int argc, char** argv) {
  bool interactive = true, swap = false;
  int debug = 0;
  int c;
  while ((c = getopt(argc, argv, "nd:s")) != -1) {
    switch (c) {
      case 'n': interactive = false; break;
      case 'd': debug = atoi(optarg); break;
      case 's': swap = true; break;
      default: return 1;  // getopt printed its diagnostic
    }
  }
  int left = argc - optind;
  if (left == 0) {
    fprintf(stderr, "Usage: %s [-s] cdefsrc_filename cdef_filename\n    -s Reverse endianness of CDB.\n", argv[0]);
    return 1;
  }
  if (left == 1) {
    fprintf(stderr, "usage: %s cdefsrc_filename cdef_filename", argv[0]);
    return 1;
  }
  std::string src_path = argv[optind], out_path = argv[optind + 1];
  std::string text;
  // Sources are small; a bound keeps a wrong operand (a device, a huge file) harmless.
  int rc = vn::read_file(src_path, text, 64u << 20);
  if (rc != 0) {
    fprintf(stderr, "%s: cannot open because: %s\n", src_path.c_str(), strerror(rc));
    return rc;
  }
  vqcfg::Options opt;
  opt.debug = debug;
  opt.src_name = src_path;
  std::string dbg;
  try {
    vqcfg::Source s = vqcfg::parse(text, opt, &dbg);
    fputs(dbg.c_str(), stdout);
    // Emptied so that an exception thrown later does not print the traces of the parser twice.
    dbg.clear();
    std::vector<uint8_t> image = vqcfg::build(s, out_path, &dbg);
    vqcfg::write_output(image, out_path, swap);
  } catch (const std::bad_alloc&) {
    fputs(dbg.c_str(), stdout);
    fprintf(stderr, "cfg_malloc malloc failure: %s%s", strerror(ENOMEM), interactive ? "\n" : "");
    return ENOMEM;
  } catch (const vqcfg::Error& e) {
    fputs(dbg.c_str(), stdout);
    fputs(e.stdout_text.c_str(), stdout);
    // Standard output may hold the first half of the message, such as "In file x: ", so it is
    // flushed before the rest goes to standard error.
    fflush(stdout);
    fputs(vqcfg::format_error(e, interactive).c_str(), stderr);
    return e.status;
  }
  return 0;
}
