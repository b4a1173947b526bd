// vnhostauthverify: checks everything host-based authentication needs on this node.
#include <errno.h>
#include <nl_types.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/hba_cmd.h"
#include "vn/mss_rsa.h"
#include "vn/root.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_locid.h"
#include "vn/sec_thl.h"
#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

namespace {

// Checks in turn the configuration file, the private key, the public key and the list of host
// keys, prints what it finds and turns the result that ends the run into an exit code. run settles
// the three paths, puts them in the environment for the library calls and passes the public key
// read by keys on to scan, which compares it with the listed keys of the node's identities.
// Results travel up as Stop and become an exit code only in main. The catalogue and the command
// name are shared by the whole file, so main sets both before the first message.
nl_catd cat;
const char* cmd = "vnhostauthverify";

// Results that end the run carry the code the exit table is made from; `scan` marks a 16
// from the scan of the list.
struct Stop {
  // An internal result, not an exit code: it has to pass through exit_code before it leaves main.
  int rc;
  bool scan = false;
};

template <class... A>
void msg(int kind, int row, A... a) {
  vnhas_cmd_print_msg(cat, cmd, kind, row, a...);
}
template <class... A>
void error(int row, A... a) {
  vnhas_cmd_print_error(cat, cmd, row, a...);
}

// Folds the internal results into 0, 10, 20 or 127. A result without a case of its own, such as 6,
// 23, 26 or 30, ends as 127, so a new code needs a case here to mean anything else.
int exit_code(int rc, bool scan) {
  switch (rc) {
    case 0: return 0;
    case 1:
    case 12: return 10;
    case 16: return scan ? 20 : 10;
    case 5:
    case 7:
    case 10:
    case 21:
    case 27:
    case 29:
    case 37: return 20;
    default: return 127;
  }
}

// Status of one file; the owner is compared by uid, so an owner without a user entry is
// not the expected one.
int check_file(const std::string& path, mode_t perms, const char* owner) {
  struct stat st;
  int rc;
  uid_t want = 0;
  if (strcmp(owner, "root") != 0) {
    struct passwd* pw = getpwnam(owner);
    want = pw ? pw->pw_uid : uid_t(-1);
  }
  // stat follows symbolic links, so a link is judged by the file it leads to.
  if (stat(path.c_str(), &st) != 0) {
    int e = errno;
    rc = e == ENOENT ? 21 : (e == ENOMEM || e == ENOTDIR || e == ENAMETOOLONG || e == ELOOP) ? 37 : e == EACCES ? 12 : 23;
  } else if (!S_ISREG(st.st_mode)) {
    rc = 7;
  } else if (st.st_size == 0) {
    rc = 5;
  } else if ((st.st_mode & 07777) != perms) {
    // The tests form a chain, so one fault is reported per file: a file with both a wrong mode and
    // a wrong owner gives 36, and the owner is not mentioned. The mode must match exactly, set-id
    // and sticky bits included; 0600 fails where 0400 is asked.
    rc = 36;
  } else if (st.st_uid != want) {
    rc = 31;
  } else {
    rc = 0;
  }
  switch (rc) {
    case 0: error(VNSEC_M_HAV_AVAILABLE); break;
    case 5: msg(9, VNSEC_M_HAV_EMPTY); break;
    case 7: msg(9, VNSEC_M_HAV_NOTREG); break;
    case 12: msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_NOACCESS); break;
    case 21: msg(9, VNSEC_M_HAV_MISSING); break;
    case 36: msg(VNHAS_MSG_SUMMARY, perms == 0400 ? VNSEC_M_HAV_PERM400 : VNSEC_M_HAV_PERM444); break;
    case 31: msg(VNHAS_MSG_SUMMARY, strcmp(owner, "bin") == 0 ? VNSEC_M_HAV_OWNBIN : VNSEC_M_HAV_OWNROOT); break;
    case 37: msg(9, VNSEC_M_HAV_NOSTAT); break;
    default: msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_NOSTAT); break;
  }
  return rc;
}

// A wrong mode (36) or owner (31) is reported but does not stop the run. The callers then
// overwrite the code, so such a finding alone does not alter the exit code.
bool goes_on(int rc) { return rc == 0 || rc == 31 || rc == 36; }

int method_line(int method) {
  if (method == SEC_HOSTKEY_RSA512) msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_RSA512);
  else if (method == SEC_HOSTKEY_RSA1024) msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_RSA1024);
  else {
    error(VNSEC_M_HAV_BADTYPE);
    return 21;
  }
  return 0;
}

// Result 6 is passed on and ends as exit code 127; every other failure becomes 21, which ends as
// 20.
int read_cfg(hbacmd::Config& cfg, const std::string& file) {
  int rc = hbacmd::read_cfg(cfg);
  if (rc == 6) error(VNSEC_M_CMD_936, cmd, "casd__read_cfg", 6, "vnhostauthverify_check_config");
  else if (rc) {
    error(VNSEC_M_CMD_HBACFG, cmd, file.c_str());
    rc = 21;
  }
  return rc;
}

struct Files {
  std::string pvt, pub, thl;
};

// A key read mapped by the table of the Part: private key in the file's form (`current`
// false) or in the current PKCS#8 form, or the public key.
enum Which { PVT_ASIS, PVT_CURRENT, PUB };
// Prints the message for a failed read and returns the code the caller goes by, which may differ
// from the one passed in: 6, 12 and 21 all come back as 21.
int map_read(int rc, Which w, const Files& f) {
  const std::string& file = w == PUB ? f.pub : f.pvt;
  const char* opt = w == PUB ? "-p" : "-q";
  int fail = w == PUB ? VNSEC_M_CMD_928 : VNSEC_M_CMD_929;
  switch (rc) {
    case 0: return 0;
    case 1:
      // For the private key in the current form, 1 is no failure yet: keys falls back on the form
      // the file has. The same code for the public key ends the run, and for the key as it is it
      // becomes 21.
      if (w == PVT_CURRENT) {
        msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_OLDFORMAT);
        return 1;
      }
      if (w == PUB) {
        error(VNSEC_M_CMD_936, cmd, "sec__get_localhost_token", rc, "vnhostauthverify_check_keys");
        return 1;
      }
      msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_BADFORMAT);
      error(fail, cmd, file.c_str(), opt);
      return 21;
    case 6:
    case 12:
    case 21:
      msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_UNREADABLE);
      error(fail, cmd, file.c_str(), opt);
      return 21;
    case 26: error(VNSEC_M_CMD_956, cmd); return 26;
    case 27:
      if (w == PUB) {
        msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_BADFORMAT);
        error(VNSEC_M_CMD_928, cmd, file.c_str(), opt);
      } else {
        msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_CORRUPT);
        error(VNSEC_M_CMD_922, cmd, file.c_str());
      }
      return 21;
    case 30: error(VNSEC_M_CMD_978, cmd); return 30;
    default: error(VNSEC_M_CMD_936, cmd, "sec__get_localhost_token", rc, "vnhostauthverify_check_keys"); return rc;
  }
}

// Returns 0 for a token that cannot be parsed; the result of the header call is not looked at, so
// method keeps its 0 unless that call sets it.
int parsed_method(const sec_buffer_desc& tok) {
  int32_t len = 0;
  sec_buffer_desc parsed{0, nullptr};
  if (sec_parse_host_token(&tok, &len, &parsed) != 0) return 0;
  int method = 0;
  sec_parse_host_token_header(parsed.value, size_t(parsed.length), nullptr, nullptr, &method);
  sec_release_parsed_token(&parsed);
  return method;
}

// Encrypts a fixed text with one key and decrypts it with the other.
int crypt_test(const sec_buffer_desc& enc_tok, const sec_buffer_desc& dec_tok, uint32_t type) {
  static const char sentence[] = "Host based authentication key pair test: this text goes there and back again!!";
  static_assert(sizeof sentence - 1 == 78);
  // The 78 characters are followed by 178 zero bytes. All 256 bytes are encrypted and compared, so
  // the decrypted length must be 256, not 78.
  unsigned char plain[256] = {};
  memcpy(plain, sentence, sizeof sentence - 1);
  // The key descriptor points into the token just past its header and copies nothing, so the
  // tokens must outlive the calls below. Both have had their method accepted by keys before they
  // get here.
  auto key_of = [type](const sec_buffer_desc& t) {
    return sec_key_desc{type, 0, t.length - SEC_HOSTKEY_HEADER,
                        static_cast<unsigned char*>(t.value) + SEC_HOSTKEY_HEADER, nullptr};
  };
  sec_key_desc ek = key_of(enc_tok), dk = key_of(dec_tok);
  sec_buffer_desc in{int32_t(sizeof plain), plain}, sealed{0, nullptr}, back{0, nullptr};
  int rc = mss_rsa_encrypt_message(&ek, &in, &sealed) != 0 ? 29 : 0;
  if (rc == 0 && mss_rsa_decrypt_message(&dk, &sealed, &back) != 0) rc = 29;
  if (rc == 0 && (back.length != 256 || memcmp(back.value, plain, 256) != 0)) rc = 27;
  free(sealed.value);
  if (back.value) explicit_bzero(back.value, size_t(back.length));
  free(back.value);
  return rc;
}

// On success, and on some failures after the public key was read, pub holds a token that the
// caller must release; the private key's token stays inside and is released here.
Stop keys(const Files& f, bool q_arg, bool p_arg, sec_buffer_desc& pub) {
  msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_PVT, f.pvt.c_str());
  if (q_arg) msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_SRC_ARG, "-q");
  else msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_SRC_CFG);
  int rc = check_file(f.pvt, 0400, "root");
  if (!goes_on(rc)) {
    error(VNSEC_M_CMD_929, cmd, f.pvt.c_str(), "-q");
    return {rc};
  }
  // The file as it is, then in the current form (a key of an earlier form reads only as is).
  sec_buffer_desc asis{0, nullptr}, current{0, nullptr}, pvt{0, nullptr};
  int r1 = map_read(sec_get_localhost_token(SEC_HOSTKEY_PRIVATE, &asis), PVT_ASIS, f);
  if (r1 && r1 != 1) return {r1};
  int r2 = map_read(sec__get_localhost_token(SEC_HOSTKEY_PRIVATE, 1, 0, &current), PVT_CURRENT, f);
  if (r2 && r2 != 1) {
    sec_release_host_token(&asis);
    return {r2};
  }
  bool kept_current = r2 == 0;
  // The descriptor is copied, not the token, so exactly one of the two is released next and pvt
  // owns the other.
  pvt = kept_current ? current : asis;
  sec_release_host_token(kept_current ? &asis : &current);
  int pvt_method = parsed_method(pvt);
  if ((rc = method_line(pvt_method))) {
    sec_release_host_token(&pvt);
    return {rc};
  }

  msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_PUB, f.pub.c_str());
  if (p_arg) msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_SRC_ARG, "-p");
  else msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_SRC_CFG);
  rc = check_file(f.pub, 0444, "root");
  if (!goes_on(rc)) {
    error(VNSEC_M_CMD_928, cmd, f.pub.c_str(), "-p");
    sec_release_host_token(&pvt);
    return {rc};
  }
  // This read only tests that the public key can be had in the current form, and its token is
  // dropped. The token kept in pub is the key as the file has it, which scan later compares byte
  // for byte.
  sec_buffer_desc pub1{0, nullptr};
  rc = map_read(sec__get_localhost_token(SEC_HOSTKEY_PUBLIC, 1, 0, &pub1), PUB, f);
  sec_release_host_token(&pub1);
  if (rc == 0) rc = map_read(sec_get_localhost_token(SEC_HOSTKEY_PUBLIC, &pub), PUB, f);
  if (rc) {
    sec_release_host_token(&pvt);
    return {rc};
  }
  int pub_method = parsed_method(pub);
  if ((rc = method_line(pub_method))) {
    sec_release_host_token(&pvt);
    return {rc};
  }
  // A key of an earlier form is taken in the current form for the test (in memory only: the
  // key file is never rewritten here).
  if (!kept_current) {
    sec_release_host_token(&pvt);
    // The last argument is all that differs from the earlier read that answered 1. The earlier
    // token has to be released first, since pvt is filled anew.
    rc = map_read(sec__get_localhost_token(SEC_HOSTKEY_PRIVATE, 1, 1, &pvt), PVT_CURRENT, f);
    if (rc) return {rc};
  }
  if (pvt_method != pub_method) {
    msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_NOTPAIR);
    error(VNSEC_M_HAV_PARITY, cmd, f.pvt.c_str(), f.pub.c_str(), "-q", "-p");
    sec_release_host_token(&pvt);
    return {27};
  }
  // One type serves both keys, because unequal methods were turned away just above.
  uint32_t type = pvt_method == SEC_HOSTKEY_RSA512 ? 0x00040305u : 0x00050306u;
  // Both directions are tried: public to private, then private to public. A failed library call
  // (29) is reported as an unmatched pair just like a differing text (27), and both end as exit
  // code 20.
  rc = crypt_test(pub, pvt, type);
  if (rc) {
    msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_NOTPAIR);
    error(VNSEC_M_HAV_PARITY, cmd, f.pvt.c_str(), f.pub.c_str(), "-q", "-p");
  } else if ((rc = crypt_test(pvt, pub, type))) {
    msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_NOTPAIR);
    msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_PARITY, cmd, f.pvt.c_str(), f.pub.c_str(), "-q", "-p");
  } else {
    msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_PAIR);
  }
  sec_release_host_token(&pvt);
  return {rc};
}

// Counts how the node's identities stand in the list. A result of 16 means the identity has no
// entry, and the loop goes on; any other failure sets rc, which ends the loop and leaves the
// counts unused.
Stop scan(const Files& f, const sec_buffer_desc& pub) {
  sec_locid_t ids = nullptr;
  int rc = sec_get_locid_list(&ids, SEC_LOCID_ADDRS);
  if (rc == 6) {
    error(VNSEC_M_CMD_934, cmd);
    return {6};
  }
  // Success with no identities is treated like result 10: there would be nothing to look up.
  if (rc == 10 || (rc == 0 && !ids)) {
    error(VNSEC_M_CMD_935, cmd);
    return {10};
  }
  if (rc) {
    error(VNSEC_M_CMD_936, cmd, "sec_get_locid_list", rc, "vnhostauthverify_scan_thl");
    return {rc};
  }
  int found = 0, right = 0, wrong = 0, missing = 0;
  for (sec_locid_t i = ids; i && rc == 0; i = i->sls_next) {
    sec_buffer_desc tok{0, nullptr};
    int r = sec_get_host_token(i->sls_name, &tok);
    std::string name = hbacmd::printable(i->sls_name);
    if (r == 0) {
      ++found;
      msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_IDENTITY, name.c_str());
      // The lengths are compared first, so memcmp stays within both tokens.
      if (tok.length == pub.length && memcmp(tok.value, pub.value, size_t(pub.length)) == 0) {
        ++right;
        msg(VNHAS_MSG_DETAIL, VNSEC_M_HAV_TRUSTED);
      } else {
        ++wrong;
        msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_KEYDIFF);
      }
      sec_release_host_token(&tok);
    } else if (r == 16) {
      ++missing;
      msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_IDENTITY, name.c_str());
      msg(VNHAS_MSG_SUMMARY, VNSEC_M_HAV_NOTTRUSTED);
    } else if (r == 6) {
      error(VNSEC_M_CMD_934, cmd);
      rc = 6;
    } else if (r == 12 || r == 21) {
      msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_THLBAD);
      error(VNSEC_M_CMD_931, cmd, f.thl.c_str());
      rc = r;
    } else if (r == 26) {
      error(VNSEC_M_CMD_956, cmd);
      rc = 26;
    } else {
      error(VNSEC_M_CMD_936, cmd, "sec_get_host_token", r, "vnhostauthverify_scan_thl");
      rc = r;
    }
  }
  // Released before the results are weighed, so every return below is free of it.
  sec_release_locid_list(ids);
  if (rc) return {rc};
  // From here the gravest outcome wins. With one right, one wrong and one missing identity, only
  // the wrong one is summed up, and the result 1 ends as exit code 10. With none right and one
  // wrong the result is 27, ending as 20.
  if (found == 0) {
    msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_NONELISTED, cmd, f.thl.c_str(), "-t");
    return {16, true};
  }
  if (right == 0) {
    error(VNSEC_M_HAV_NONERIGHT, cmd, f.thl.c_str(), f.pub.c_str(), "-t", "-p");
    return {27};
  }
  if (wrong) {
    msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_SOMEWRONG, cmd, f.thl.c_str(), f.pub.c_str(), "-t", "-p");
    return {1};
  }
  if (missing) {
    msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_SOMEMISSING, cmd, f.thl.c_str(), "-t");
    return {1};
  }
  return {0};
}

Stop run(const hbacmd::Diag& o) {
  std::string cfgname = hbacmd::cfg_fname();
  msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_CFG, cfgname.c_str());
  // Only the configuration file at this installed path is expected to belong to bin; one found
  // elsewhere must belong to root.
  bool installed = cfgname == vn::root_path("/usr/sbin/vorn/cfg/vnguardd.cfg");
  int rc = check_file(cfgname, 0444, installed ? "bin" : "root");
  if (!goes_on(rc)) return {rc};
  hbacmd::Config cfg;
  if ((rc = read_cfg(cfg, cfgname))) return {rc};
  if ((rc = method_line(int(cfg.method)))) return {rc};

  Files f;
  // An option wins over the configuration, and the configuration over the built-in path. A path
  // taken from the built-in default is still reported as coming from the configuration.
  f.pvt = o.q ? o.q : !cfg.pvt.empty() ? cfg.pvt : vn::root_path("/var/vn/cfg/vn_has.qkf");
  f.pub = o.p ? o.p : !cfg.pub.empty() ? cfg.pub : vn::root_path("/var/vn/cfg/vn_has.pkf");
  f.thl = o.t ? o.t : !cfg.thl.empty() ? cfg.thl : vn::root_path("/var/vn/cfg/vn_has.thl");
  const char* names[] = {"VNSEC_TESTING_PVTK_FILE", "VNSEC_TESTING_PUBK_FILE", "VNSEC_TESTING_THL_FILE"};
  const std::string* paths[] = {&f.pvt, &f.pub, &f.thl};
  // The token calls in keys and scan are given no path, so the chosen files must be in the
  // environment before either runs.
  for (int i = 0; i < 3; ++i)
    if (hbacmd::set_path_env(names[i], *paths[i])) {
      error(VNSEC_M_CMD_952, cmd);
      return {6};
    }

  sec_buffer_desc pub{0, nullptr};
  Stop s = keys(f, o.q != nullptr, o.p != nullptr, pub);
  if (s.rc) {
    sec_release_host_token(&pub);
    return s;
  }
  msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_THLHEAD);
  msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_THL, f.thl.c_str());
  if (o.t) msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_SRC_ARG, "-t");
  else msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_SRC_CFG);
  rc = check_file(f.thl, 0444, "root");
  // Unlike an empty key file, whose 5 ends as exit code 20, an empty list ends as 10. The 1 still
  // stops the run before scan.
  if (rc == 5) rc = 1;  // an empty list
  if (!goes_on(rc)) {
    msg(VNHAS_MSG_ATTENTION, VNSEC_M_HAV_THLFAIL, cmd, f.thl.c_str(), "-t");
    sec_release_host_token(&pub);
    return {rc};
  }
  s = scan(f, pub);
  sec_release_host_token(&pub);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  vnhas_cmd_open_msgcat(&cat);
  cmd = hbacmd::cmd_name(argv[0]);
  hbacmd::Diag o;
  bool ok = hbacmd::parse_diag(cat, cmd, argc, argv, "bde:hl:mp:q:st:", o);
  if (ok && optind < argc) {
    error(VNSEC_M_CMD_OPT, cmd);
    ok = false;
  }
  if (!ok) {
    probeout = 0;
    error(VNSEC_M_HAV_PURPOSE, cmd);
    error(VNSEC_M_HAV_SYNTAX, cmd);
    return 127;
  }
  // Ends with 0 before any file is looked at.
  if (o.d) return 0;
  if (o.h || o.m || o.s) {
    hbacmd::info_option(cat, cmd, o.s ? 's' : o.h ? 'h' : 'm', VNSEC_M_HAV_PURPOSE, VNSEC_M_HAV_SYNTAX,
                        VNSEC_M_HAV_DESCRIPTION, VNSEC_M_HAV_SUMMARY);
    return 0;
  }
  msg(VNHAS_MSG_HEADING, VNSEC_M_HAV_PURPOSE, cmd);
  msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_BEGIN);
  msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_KEYS);
  Stop s = run(o);
  msg(VNHAS_MSG_REPORT, VNSEC_M_HAV_END);
  return exit_code(s.rc, s.scan);
}
