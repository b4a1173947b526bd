// vnhostidresolve: the host name host-based authentication uses for each host given.
#include <arpa/inet.h>
#include <netdb.h>
#include <nl_types.h>
#include <unistd.h>

#include <string>

#include "vn/cu_sys.h"
#include "vn/hba_cmd.h"
#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

// Looks up each operand, by address when it reads as one and otherwise by name, and prints the
// host name found. An operand without an answer is reported and the loop goes on, with 10 as the
// final exit code; result CU_HOST_NOMEM ends the run at once with 127.
int main(int argc, char** argv) {
  nl_catd cat;
  vnhas_cmd_open_msgcat(&cat);
  const char* cmd = hbacmd::cmd_name(argv[0]);
  hbacmd::Diag o;
  auto usage = [&] {
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_HIR_PURPOSE, cmd);
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_HIR_SYNTAX, cmd);
    return 127;
  };
  if (!hbacmd::parse_diag(cat, cmd, argc, argv, "bde:hl:ms", o)) return usage();
  if (o.d) return 0;
  if (o.h || o.m || o.s) {
    hbacmd::info_option(cat, cmd, o.s ? 's' : o.h ? 'h' : 'm', VNSEC_M_HIR_PURPOSE, VNSEC_M_HIR_SYNTAX,
                        VNSEC_M_HIR_DESCRIPTION, VNSEC_M_HIR_SUMMARY);
    return 0;
  }
  // Only the first operand is tested for being empty; a later empty one goes to the name lookup.
  if (optind >= argc || !argv[optind][0]) {
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_REQ, cmd);
    return usage();
  }
  vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_HEADING, VNSEC_M_HIR_PURPOSE, cmd);
  if (probeout && outlevel != 1) vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_ATTENTION, VNSEC_M_HID_LEVEL, cmd);
  bool brief = summaryout && !probeout;
  int rc = 0;
  for (int i = optind; i < argc; ++i) {
    const char* arg = argv[i];
    struct hostent* he = nullptr;
    unsigned char a[16];
    int r;
    // The 16 bytes hold either kind of address, and the length passed on, 4 or 16, must fit the
    // family.
    if (inet_pton(AF_INET, arg, a) == 1) r = cu_gethostbyaddr_1(a, 4, AF_INET, &he);
    else if (inet_pton(AF_INET6, arg, a) == 1) r = cu_gethostbyaddr_1(a, 16, AF_INET6, &he);
    else r = cu_gethostbyname_1(arg, &he);
    std::string op = hbacmd::printable(arg);
    if (r == CU_HOST_NOMEM) {
      vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_934, cmd);
      return 127;
    }
    // An answer without a name counts as not found.
    if (r == CU_HOST_OK && he && he->h_name) {
      std::string name = hbacmd::printable(he->h_name);
      vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_SUMMARY, brief ? VNSEC_M_HIR_BRIEF : VNSEC_M_HIR_FOUND, op.c_str(),
                          name.c_str());
    } else {
      vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_ATTENTION, VNSEC_M_HIR_NOTFOUND, op.c_str());
      // Never set back: one miss among three operands gives 10, although the other two were
      // printed.
      rc = 10;
    }
  }
  return rc;
}
