// vnhostkeymake: creates, shows, converts and removes the host's key pair.
#include <errno.h>
#include <nl_types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/hba_cmd.h"
#include "vn/root.h"
#include "vn/sec_hbafiles.h"
#include "vn/sec_hostkey.h"
#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

namespace {

// Settles the command line and the two key file paths, then runs one action that creates, prints,
// converts or unlinks the host key pair. main checks the options before an action starts, and each
// path comes from the command line first, then the configuration, then a built-in default. The
// actions take both paths in one value and return the number that becomes the exit status.
// Creating and converting both store through sec__record_host_keypair and share one mapping of its
// failures. The catalogue and the printer are file-wide, so main sets them before the first
// message.
const char kCmd[] = "vnhostkeymake";
nl_catd cat;

hbacmd::Printer pr;


int usage_error() {
  pr.err(VNSEC_M_HOSTKEY_USAGE);
  return 4;
}

struct Paths {
  std::string pvt, pub;
};

// Failures of recording a pair, by the file they concern.
int record_failure(int rc, int which, int e, const Paths& p) {
  // Only 2 selects the public key file; other values, the callers' initial 0 included, are
  // reported against the private one.
  bool priv = which != 2;
  const std::string& path = priv ? p.pvt : p.pub;
  switch (rc) {
    case 4: pr.err(priv ? VNSEC_M_CMD_966 : VNSEC_M_CMD_967, path.c_str()); return 4;
    case 6: pr.err(VNSEC_M_CMD_977, kCmd); return 6;
    case 12:
      if (priv) pr.err(VNSEC_M_CMD_968, path.c_str());
      else pr.err(VNSEC_M_CMD_969, kCmd, path.c_str());
      return 12;
    case 21:
      // The saved errno tells a full file system or a spent quota from other write failures. The
      // message differs and names the directory, but the status is 21 either way.
      if (e == ENOSPC || e == EDQUOT) pr.err(priv ? VNSEC_M_CMD_970 : VNSEC_M_CMD_971, hbacmd::dir_of(path).c_str());
      else pr.err(priv ? VNSEC_M_CMD_972 : VNSEC_M_CMD_973, hbacmd::dir_of(path).c_str());
      return 21;
    case 30:
      if (priv) pr.err(VNSEC_M_CMD_974);
      else pr.err(VNSEC_M_CMD_975, kCmd);
      return 30;
    // Codes without a case of their own are printed with their number and leave as 23.
    default: pr.err(VNSEC_M_CMD_976, "sec__record_host_keypair", rc, "vnhostkeymake_record_keys"); return 23;
  }
}

int generate(const Paths& p, int method, bool force) {
  sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
  // Both tokens are made in memory first, so a failed generation returns before the recorder is
  // given a path.
  int rc = sec_generate_rsa_localhost_token(method, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub);
  if (rc == 6) {
    pr.err(VNSEC_M_CMD_977, kCmd);
    return 6;
  }
  if (rc) {
    pr.err(VNSEC_M_CMD_976, "sec_generate_rsa_localhost_token", rc, "vnhostkeymake_generate_keys");
    return 23;
  }
  int which = 0, e = 0;
  rc = sec__record_host_keypair(p.pvt.c_str(), p.pub.c_str(), &pvt, &pub, force, &which, &e);
  // Both tokens are released before rc is examined, so success and failure drop the key material
  // alike.
  sec_release_host_token(&pvt);
  sec_release_host_token(&pub);
  return rc ? record_failure(rc, which, e, p) : 0;
}

int show(const Paths& p) {
  // The print call takes no path. The chosen file reaches it through the environment, so this must
  // come first.
  if (hbacmd::set_path_env("VNSEC_TESTING_PUBK_FILE", p.pub)) {
    pr.err(VNSEC_M_CMD_977, kCmd);
    return 6;
  }
  char *value = nullptr, *method = nullptr;
  int rc = sec_print_localhost_token(&value, &method);
  switch (rc) {
    case 0:
      pr.out(VNSEC_M_HOSTKEY_TOKEN, value, method);
      // The two strings belong to the caller after a successful call.
      free(value);
      free(method);
      return 0;
    case 6: pr.err(VNSEC_M_CMD_977, kCmd); return 6;
    case 12: pr.err(VNSEC_M_CMD_969, kCmd, p.pub.c_str()); return 12;
    case 21: pr.err(VNSEC_M_CMD_979, p.pub.c_str()); return 21;
    case 30: pr.err(VNSEC_M_CMD_975, kCmd); return 30;
    default: pr.err(VNSEC_M_CMD_976, "sec_print_localhost_token2", rc, "vnhostkeymake_show_token"); return 23;
  }
}

// The private key file holds the PKCS#8 (version-1) token; a file in the layer's own form
// (version 2) is rewritten in it.
int convert(const Paths& p) {
  if (hbacmd::set_path_env("VNSEC_TESTING_PVTK_FILE", p.pvt) || hbacmd::set_path_env("VNSEC_TESTING_PUBK_FILE", p.pub)) {
    pr.err(VNSEC_M_CMD_977, kCmd);
    return 6;
  }
  sec_buffer_desc tok{0, nullptr};
  int rc = sec_get_localhost_token(SEC_HOSTKEY_PRIVATE, &tok);
  int version = 0;
  // A token whose header does not parse gets 27. The message below shows that 27, while the exit
  // status becomes 21.
  if (rc == 0 && sec_parse_host_token_header(tok.value, size_t(tok.length), nullptr, &version, nullptr) != 0) rc = 27;
  sec_release_host_token(&tok);
  if (rc) {
    pr.err(VNSEC_M_CMD_924, p.pvt.c_str(), rc);
    return rc == 27 ? 21 : rc;  // a damaged key is an unreadable one
  }
  // A version 1 file is left as it is, so a second conversion writes nothing.
  if (version == 1) return 0;
  sec_buffer_desc v1{0, nullptr};
  rc = sec__get_localhost_token(SEC_HOSTKEY_PRIVATE, 1, 1, &v1);
  if (rc == 6) {
    pr.err(VNSEC_M_CMD_977, kCmd);
    return 6;
  }
  if (rc) {
    vnhas_cmd_print_msg(cat, kCmd, VNHAS_MSG_ATTENTION, VNSEC_M_CMD_923, p.pvt.c_str(), p.pub.c_str());
    return rc == 27 ? 21 : rc;
  }
  int which = 0, e = 0;
  // The null public path and buffer limit the rewrite to the private file. The constant 1 sits
  // where generate passes the -f flag.
  rc = sec__record_host_keypair(p.pvt.c_str(), nullptr, &v1, nullptr, 1, &which, &e);
  sec_release_host_token(&v1);
  return rc ? record_failure(rc, which, e, p) : 0;
}

int remove_pair(const Paths& p) {
  int lk = -1;
  // One lock, taken beside the private key file, spans both unlinks.
  int rc = sec__lock_beside(p.pvt.c_str(), &lk, nullptr);
  if (rc == 30) {
    pr.err(VNSEC_M_CMD_974);
    return 30;
  }
  // The private file goes first and the first failure ends the loop. If the public unlink fails,
  // the private key is already gone; a file that does not exist also counts as a failure.
  for (const std::string* f : {&p.pvt, &p.pub}) {
    if (unlink(f->c_str()) != 0) {
      // Saved at once, because printing may change errno.
      int e = errno;
      pr.err(VNSEC_M_CMD_927, kCmd, f->c_str(), e);
      sec__unlock_beside(lk);
      return 21;
    }
  }
  sec__unlock_beside(lk);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vnhas_cmd_open_msgcat(&cat);
  pr = {cat, kCmd};
  const char* opts = "cdfhim:np:q:r";
  int seen[128] = {};
  const char *m_arg = nullptr, *p_arg = nullptr, *q_arg = nullptr;
  if (argc < 2) {
    pr.err(VNSEC_M_HOSTKEY_REQ);
    return usage_error();
  }
  int c;
  while ((c = getopt(argc, argv, opts)) != -1) {
    if (c == '?' || c == ':') {
      pr.err(VNSEC_M_CMD_964);
      return usage_error();
    }
    // The old count is tested, so the first use passes and the second ends in a usage error. The
    // '?' test has to come earlier, as seen holds option letters.
    if (seen[c]++) {
      char name[3] = {'-', char(c), 0};
      pr.err(VNSEC_M_HOSTKEY_TWICE, name);
      return usage_error();
    }
    if (c == 'm') m_arg = optarg;
    if (c == 'p') p_arg = optarg;
    if (c == 'q') q_arg = optarg;
  }
  if (optind < argc) {
    pr.err(VNSEC_M_CMD_964);
    return usage_error();
  }
  // Help wins over a missing action or a conflict, but not over an unknown or repeated option,
  // which has returned by now.
  if (seen['h']) {
    pr.out(VNSEC_M_HOSTKEY_USAGE);
    return 0;
  }
  if (!seen['c'] && !seen['d'] && !seen['i'] && !seen['n'] && !seen['r']) {
    pr.err(VNSEC_M_HOSTKEY_REQ);
    return usage_error();
  }
  // Each pair names the other option, then the action it conflicts with.
  static const char conflicts[][2] = {{'c', 'i'}, {'n', 'i'}, {'d', 'i'}, {'r', 'i'},
                                      {'c', 'n'}, {'r', 'n'}, {'d', 'n'}, {'c', 'd'}, {'r', 'd'}};
  // The first matching row decides the message: -c -i -n reports -c against -i.
  for (const auto& k : conflicts)
    if (seen[int(k[0])] && seen[int(k[1])]) {
      char a[3] = {'-', k[0], 0}, b[3] = {'-', k[1], 0};
      pr.err(VNSEC_M_HOSTKEY_CONFLICT, a, b);
      return usage_error();
    }

  hbacmd::Config cfg;
  // A configuration that cannot be read is no error; the built-in paths and method stand in.
  bool have_cfg = hbacmd::read_cfg(cfg) == 0;
  Paths p;
  p.pvt = q_arg ? q_arg : (have_cfg && !cfg.pvt.empty() ? cfg.pvt : vn::root_path("/var/vn/cfg/vn_has.qkf"));
  p.pub = p_arg ? p_arg : (have_cfg && !cfg.pub.empty() ? cfg.pub : vn::root_path("/var/vn/cfg/vn_has.pkf"));
  // A configured method counts only if it has a name, so an unknown number falls back to
  // SEC_HOSTKEY_RSA1024.
  int cfg_method = have_cfg && hbacmd::method_name(cfg.method) ? cfg.method : SEC_HOSTKEY_RSA1024;

  if (seen['i']) {
    pr.out(VNSEC_M_HOSTKEY_METHOD_512);
    pr.out(VNSEC_M_HOSTKEY_METHOD_1024);
    pr.out(VNSEC_M_HOSTKEY_DEFAULT, hbacmd::method_name(cfg_method));
    return 0;
  }
  if (seen['n']) {
    // method_code gives 0 for a name it does not know, which is refused before any key is made.
    int method = m_arg ? hbacmd::method_code(m_arg) : cfg_method;
    if (!method) {
      pr.err(VNSEC_M_CMD_965, m_arg);
      return 4;
    }
    return generate(p, method, seen['f'] != 0);
  }
  if (seen['d']) return show(p);
  if (seen['c']) return convert(p);
  return remove_pair(p);
}
