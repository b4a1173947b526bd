// vnhostidlist: the identities the local host presents in its credentials.
#include <nl_types.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "vn/hba_cmd.h"
#include "vn/sec_locid.h"
#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

// Prints the local host name first and then the identities from the library's list, leaving out
// the one that equals the host name. The exit code is 0 when the host name is in that list and 10
// when it is not or the list is empty. It is 20 when the host name or the list cannot be had, and
// 127 for wrong usage or list result 6.
int main(int argc, char** argv) {
  nl_catd cat;
  vnhas_cmd_open_msgcat(&cat);
  const char* cmd = hbacmd::cmd_name(argv[0]);
  hbacmd::Diag o;
  bool ok = hbacmd::parse_diag(cat, cmd, argc, argv, "bde:hl:ms", o);
  if (ok && optind < argc) {
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_OPT, cmd);  // the command takes no operand
    ok = false;
  }
  if (!ok) {
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_HIL_PURPOSE, cmd);
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_HIL_SYNTAX, cmd);
    return 127;
  }
  if (o.d) return 0;
  if (o.h || o.m || o.s) {
    hbacmd::info_option(cat, cmd, o.s ? 's' : o.h ? 'h' : 'm', VNSEC_M_HIL_PURPOSE, VNSEC_M_HIL_SYNTAX,
                        VNSEC_M_HIL_DESCRIPTION, VNSEC_M_HIL_SUMMARY);
    return 0;
  }
  vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_HEADING, VNSEC_M_HIL_PURPOSE, cmd);
  if (probeout && outlevel != 1) vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_ATTENTION, VNSEC_M_HID_LEVEL, cmd);
  std::string host;
  if (hbacmd::client_host(host) != 0) {
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_930, cmd);
    return 20;
  }
  sec_locid_t ids = nullptr;
  int rc = sec_get_locid_list(&ids, SEC_LOCID_ADDRS);
  if (rc == 6) {
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_934, cmd);
    return 127;
  }
  if (rc) {
    vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_935, cmd);
    return 20;
  }
  if (!ids) {
    vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_ATTENTION, VNSEC_M_HIL_NONE, cmd);
    return 10;
  }
  bool brief = summaryout && !probeout;
  auto show = [&](const char* name) {
    std::string p = hbacmd::printable(name);
    vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_SUMMARY, brief ? VNSEC_M_HID_BRIEF : VNSEC_M_HAV_IDENTITY, p.c_str());
  };
  vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_DETAIL, VNSEC_M_HIL_HEAD, cmd);
  show(host.c_str());
  bool listed = false;
  for (sec_locid_t i = ids; i; i = i->sls_next) {
    // The host name was shown before the loop, so a match is only noted. Case is ignored: for host
    // nodea, the list NODEA, nodeb prints nodea and nodeb and ends with 0.
    if (strcasecmp(i->sls_name, host.c_str()) == 0) listed = true;
    else show(i->sls_name);
  }
  // The names belong to the list, so nothing below may use them; the discrepancy message needs
  // only host.
  sec_release_locid_list(ids);
  vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_DETAIL, VNSEC_M_HIL_NOTE, cmd);
  if (listed) return 0;
  std::string p = hbacmd::printable(host.c_str());
  vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_ATTENTION, VNSEC_M_HIL_DISCREPANCY, cmd, p.c_str());
  return 10;
}
