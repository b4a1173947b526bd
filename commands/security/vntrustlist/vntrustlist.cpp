// vntrustlist: lists and changes the trusted host list.
#include <errno.h>
#include <nl_types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/hba_cmd.h"
#include "vn/root.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_locid.h"
#include "vn/sec_thl.h"
#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

namespace {

// Checks the command line, points the library at the chosen files and then applies the requested
// edits to the trusted host list, with a listing or removal of the file last. The list and key
// paths reach the library through environment variables, so main sets them before the first
// action. Adding a host and seeding the local host both build a list in memory and hand it to
// store for a single write. The edits share one mapping of failures, and a step runs only while
// the result is still 0.
const char kCmd[] = "vntrustlist";
nl_catd cat;
// Set by main before any action. Messages name this path and remove_file unlinks it, so it has to
// match the one put in the environment.
std::string thl;

hbacmd::Printer pr;


void internal(const char* routine, int rc, const char* caller) { pr.err(VNSEC_M_CMD_983, routine, rc, caller); }

// The failures every edit of the list reports alike.
int edit_failure(int rc, const char* routine, const char* caller) {
  // The result is the exit status, and it can differ from the code passed in: 4 becomes 23 and 26
  // becomes 6. Unlisted codes are printed and returned unchanged.
  switch (rc) {
    case 4: internal(routine, rc, caller); return 23;
    case 6:
    case 26: pr.err(VNSEC_M_CMD_985); return 6;
    case 12: pr.err(VNSEC_M_CMD_980); return 12;
    case 21: pr.err(VNSEC_M_CMD_986, thl.c_str()); return 21;
    case 30: pr.err(VNSEC_M_CMD_984); return 30;
    case 37:
      pr.err(VNSEC_M_CMD_926);
      pr.err(VNSEC_M_CMD_986, thl.c_str());
      return 37;
    default: internal(routine, rc, caller); return rc;
  }
}

// Stores every (identity, token) of the listing in one write.
int store(sec_thlist_t listing) {
  int created = 0, e = 0;
  int rc = sec__store_host_tokens(listing, &created, &e);
  if (rc == 0 && created) pr.out(VNSEC_M_TRUST_CREATED, thl.c_str());
  // The saved errno separates a full file system or spent quota from other write failures; both
  // end in 21.
  if (rc == 21 && (e == ENOSPC || e == EDQUOT)) {
    pr.err(VNSEC_M_CMD_943, thl.c_str());
    return 21;
  }
  return rc ? edit_failure(rc, "sec_store_host_token", "vntrustlist_add_host") : 0;
}

int add(const char* host, const char* hex, int method) {
  sec_buffer_desc tok{0, nullptr};
  int rc = sec_set_host_token(hex, method, &tok);
  if (rc == 6) {
    pr.err(VNSEC_M_CMD_985);
    return 6;
  }
  // 31 means that the library refused the hexadecimal text, so the message shows the text itself.
  if (rc == 31) {
    pr.err(VNSEC_M_TRUST_HEXID, hex);
    return 31;
  }
  if (rc) {
    internal("sec_set_host_token", rc, "vntrustlist_add_host");
    return rc;
  }
  sec_thlist_t one = nullptr;
  // A list of one entry lets this path use the same store as seed.
  rc = sec_add_host_token_to_list(host, &tok, &one);
  if (rc == 0) rc = store(one);
  else rc = edit_failure(rc, "sec_add_host_token_to_list", "vntrustlist_add_host");
  // Reached whether building the list or storing it failed, so both allocations are dropped in one
  // place.
  sec_release_thl_list(one);
  sec_release_host_token(&tok);
  return rc;
}

int remove_host(const char* host) {
  int rc = sec_delete_host_token(host);
  if (rc == 0) {
    pr.out(VNSEC_M_TRUST_REMOVED, host);
    return 0;
  }
  // 16 is the one failure particular to removal, a host that the list does not hold; the others go
  // through the shared mapping.
  if (rc == 16) {
    pr.err(VNSEC_M_TRUST_NOHOST, host);
    return 16;
  }
  return edit_failure(rc, "sec_delete_host_token", "vntrustlist_delete_host");
}

// Enters this host's public token under each of its own identities. The token is fetched first, so
// without a public key nothing is written.
int seed() {
  sec_buffer_desc tok{0, nullptr};
  int rc = sec_get_localhost_token(SEC_HOSTKEY_PUBLIC, &tok);
  // Both codes share a message but keep their own exit status.
  if (rc == 12 || rc == 21) {
    pr.err(VNSEC_M_CMD_948);
    return rc;
  }
  if (rc) {
    internal("sec_get_localhost_token", rc, "vntrustlist_seed_thl");
    return rc;
  }
  sec_locid_t ids = nullptr;
  rc = sec_get_locid_list(&ids, SEC_LOCID_ADDRS);
  // A successful call that returns no identities is treated like the library's own 10.
  if (rc == 0 && !ids) rc = 10;
  if (rc == 10) pr.err(VNSEC_M_CMD_946);
  else if (rc == 6) pr.err(VNSEC_M_CMD_985);
  else if (rc) internal("sec_get_locid_list", rc, "vntrustlist_seed_thl");
  // Every identity in one write, or none.
  sec_thlist_t listing = nullptr;
  // rc is part of the condition, so an error from above skips the loop and falls through to the
  // releases at the end.
  for (sec_locid_t i = ids; rc == 0 && i; i = i->sls_next) {
    rc = sec_add_host_token_to_list(i->sls_name, &tok, &listing);
    // The failure is reported here; the non-zero rc then keeps store from running, so a partly
    // built list is not written.
    if (rc) rc = edit_failure(rc, "sec_add_host_token_to_list", "vntrustlist_seed_thl");
  }
  if (rc == 0) rc = store(listing);
  sec_release_thl_list(listing);
  sec_release_locid_list(ids);
  sec_release_host_token(&tok);
  return rc;
}

int compact() {
  int rc = sec_collapse_thl();
  if (rc == 0) {
    pr.out(VNSEC_M_TRUST_COMPRESSED, thl.c_str());
    return 0;
  }
  return edit_failure(rc, "sec_collapse_thl", "vntrustlist_compress_thl");
}

int list() {
  sec_thlist_t listing = nullptr;
  int rc = sec_get_thl_list_opts(SEC_THL_LIST_ALL, &listing);
  if (rc) return edit_failure(rc, "sec_get_thl_list_opts", "vntrustlist_list_thl");
  pr.out(VNSEC_M_TRUST_CONTENTS);
  // The first entry that cannot be converted or printed ends the listing, with the earlier ones
  // already shown.
  for (sec_thlist_t l = listing; l && rc == 0; l = l->stl_next) {
    char *name = nullptr, *value = nullptr, *method = nullptr;
    rc = sec__conv_utf8_to_str(l->stl_hostname, &name);
    if (rc) {
      pr.err(VNSEC_M_CMD_985);
      // Whatever the conversion returned, the exit status is 6.
      rc = 6;
      break;
    }
    rc = sec_print_host_token(&l->stl_id, &value, &method);
    if (rc == 0) pr.out(VNSEC_M_TRUST_ENTRY, name, method, value);
    else rc = edit_failure(rc, "sec_print_host_token", "vntrustlist_list_thl");
    // Freed on each pass, also when printing the token failed: the pointers start as null, and
    // free ignores null.
    free(name);
    free(value);
    free(method);
  }
  sec_release_thl_list(listing);
  return rc;
}

int remove_file() {
  if (unlink(thl.c_str()) != 0) {
    // Saved before the message call, which may change errno.
    int e = errno;
    pr.err(VNSEC_M_CMD_927, kCmd, thl.c_str(), e);
    return 21;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vnhas_cmd_open_msgcat(&cat);
  pr = {cat, kCmd};
  int seen[128] = {};
  const char *f_arg = nullptr, *m_arg = nullptr, *n_arg = nullptr, *p_arg = nullptr;
  // -1 marks an empty command line, apart from the count of bad options. It passes both tests on
  // errors below and gets the "required" message instead, with status 4.
  int errors = argc < 2 ? -1 : 0;
  int c;
  while (argc >= 2 && (c = getopt(argc, argv, "adf:hlm:n:p:rsz")) != -1) {
    if (c == '?' || c == ':') {
      pr.err(VNSEC_M_TRUST_OPT);
      ++errors;
      // Bad options are counted and parsing goes on, so one run reports them all.
      continue;
    }
    if (seen[c]++) {
      char name[3] = {'-', char(c), 0};
      pr.err(VNSEC_M_TRUST_TWICE, name);
      ++errors;
      continue;
    }
    if (c == 'f' || c == 'm' || c == 'n' || c == 'p') {
      // In "-n -a" getopt takes -a as the host name. Refusing values that are empty or start with
      // a dash catches such a forgotten value.
      if (!*optarg || optarg[0] == '-') {
        pr.err(VNSEC_M_TRUST_OPT);
        ++errors;
        continue;
      }
      (c == 'f' ? f_arg : c == 'm' ? m_arg : c == 'n' ? n_arg : p_arg) = optarg;
    }
  }
  if (errors == 0 && optind < argc) {
    pr.err(VNSEC_M_TRUST_OPT);
    ++errors;
  }
  if (errors > 0) {
    pr.err(VNSEC_M_TRUST_USAGE);
    return 4;
  }
  // Help wins over conflicts and missing values, but only on a command line that parsed without
  // errors.
  if (seen['h']) {
    pr.out(VNSEC_M_TRUST_USAGE);
    return 0;
  }
  auto usage = [] {
    pr.err(VNSEC_M_TRUST_USAGE);
    return 4;
  };
  if (errors < 0 || !(seen['a'] || seen['d'] || seen['l'] || seen['r'] || seen['s'] || seen['z'])) {
    pr.err(VNSEC_M_TRUST_REQ);
    return usage();
  }
  static const char conflicts[][2] = {{'r', 'z'}, {'r', 'a'}, {'r', 'd'}, {'r', 'l'}, {'r', 's'}, {'r', 'n'},
                                      {'d', 'a'}, {'d', 's'}, {'a', 's'}};
  // The first matching row is the one reported. Pairs not listed may be combined, such as -d with
  // -z and -l.
  for (const auto& k : conflicts)
    if (seen[int(k[0])] && seen[int(k[1])]) {
      char a[3] = {'-', k[0], 0}, b[3] = {'-', k[1], 0};
      pr.err(VNSEC_M_TRUST_CONFLICT, a, b);
      return usage();
    }
  if (seen['d'] && !n_arg) {
    pr.err(VNSEC_M_TRUST_NEEDS, "-n", "-d");
    return usage();
  }
  if (seen['a']) {
    // Names the first missing option in the order -n, -m, -p; one message is printed even if
    // several are absent.
    const char* missing = !n_arg ? "-n" : !m_arg ? "-m" : !p_arg ? "-p" : nullptr;
    if (missing) {
      pr.err(VNSEC_M_TRUST_NEEDS, missing, "-a");
      return usage();
    }
  }
  int method = 0;
  // The check above guarantees that m_arg is set here. A result of 0 stands for an unknown method
  // name.
  if (seen['a'] && !(method = hbacmd::method_code(m_arg))) {
    pr.err(VNSEC_M_CMD_992, m_arg);
    return usage();
  }

  hbacmd::Config cfg;
  // An unreadable configuration is not an error; the list path then comes from -f or the built-in
  // default.
  bool have_cfg = hbacmd::read_cfg(cfg) == 0;
  int rc = 0;
  // The results are combined with |=, so one failed setting is enough to stop the command before
  // it works on the wrong file.
  if (have_cfg && !cfg.pvt.empty()) rc |= hbacmd::set_path_env("VNSEC_TESTING_PVTK_FILE", cfg.pvt);
  if (have_cfg && !cfg.pub.empty()) rc |= hbacmd::set_path_env("VNSEC_TESTING_PUBK_FILE", cfg.pub);
  thl = f_arg ? f_arg : (have_cfg && !cfg.thl.empty() ? cfg.thl : vn::root_path("/var/vn/cfg/vn_has.thl"));
  rc |= hbacmd::set_path_env("VNSEC_TESTING_THL_FILE", thl);
  if (rc) {
    pr.err(VNSEC_M_CMD_985);
    return 6;
  }

  bool changed = false;
  if (seen['a']) {
    rc = add(n_arg, p_arg, method);
    changed = true;
  }
  // The edits run in a fixed order whatever the order of the options. With -d -z -l the host is
  // removed, the list compacted, the refresh sent and the result listed.
  if (rc == 0 && seen['d']) {
    rc = remove_host(n_arg);
    changed = true;
  }
  if (rc == 0 && seen['s']) {
    rc = seed();
    changed = true;
  }
  if (rc == 0 && seen['z']) {
    rc = compact();
    changed = true;
  }
  // The daemon also reads the file when it starts: no daemon to refresh is not a failure.
  if (changed && rc == 0) sec_vncas_refresh();
  // Listing comes after the edits and therefore shows their outcome.
  if (rc == 0 && seen['l']) rc = list();
  // Removing the file does not set changed, so no refresh goes out for it.
  if (rc == 0 && seen['r']) rc = remove_file();
  return rc;
}
