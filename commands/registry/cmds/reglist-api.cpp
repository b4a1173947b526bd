// reglist-api: lists the tables whose path begins with a prefix.
#include <unistd.h>

#include "srcli.h"

namespace {
const SrcliRcMap kMap[] = {{102, 8, 5}};
}

int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  SrcliOptions o;
  srcli_parse_options(argc, argv, "hTV", o);
  const bool help = o.help, verbose = o.verbose, failed = o.failed;
  if (help || failed || optind >= argc) {
    if (!help && !failed) srcli_set_exitcode(5);
    return srcli_usage(SRCLI_SET_REGLIST, 5);
  }
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind + 1]);
    return srcli_finish();
  }
  std::string prefix = argv[optind];
  if (verbose) {
    srcli_output_message(SRCLI_SET_REGLIST, 3, srcli_default(SRCLI_SET_REGLIST, 3), {prefix});
    srcli_disp_env_var();
  }
  sr_tree_t* tree = srcli_open_registry("::", prefix.c_str());
  if (!tree) return srcli_finish();
  std::string path = srcli_table_path(prefix.c_str());
  char** names = nullptr;
  uint32_t count = 0;
  srcli_trace_call("sr_list_tables_1");
  int rc = sr_list_tables_1(tree, path.c_str(), &names, &count);
  srcli_trace_rc("sr_list_tables_1", rc);
  if (rc) {
    std::string dir = prefix[0] == '/' ? prefix : "/" + prefix;
    srcli_check_mapped("sr_list_tables", rc, SRCLI_SET_REGLIST, kMap, std::size(kMap), dir.c_str());
  } else if (count == 0) {
    srcli_output_message(SRCLI_SET_REGLIST, 4, srcli_default(SRCLI_SET_REGLIST, 4), {});
  } else {
    if (verbose) srcli_output_message(SRCLI_SET_REGLIST, 2, srcli_default(SRCLI_SET_REGLIST, 2), {prefix});
    for (uint32_t i = 0; i < count; ++i) {
      std::string n = names[i];
      std::printf("%s\n", n.size() > 3 ? n.c_str() + 3 : "");
    }
    sr_free_table_list_1(names, count);
  }
  srcli_close_registry(tree);
  return srcli_finish();
}
