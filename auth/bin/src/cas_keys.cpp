// Host key files and the trusted host list at start-up, run once by the key-file checker:
// the key pair is checked and, when missing, generated and installed; the list is checked,
// created or recovered, its cache loaded, and this host's entries compared with its key.
//
// A pair is installed whole or not at all: both temporaries are created exclusively, written,
// synced, given their final modes and renamed, and the folders are synced after the renames.
// Every non-zero result of the key generation and of the key writers fails the set-up, so no
// empty or partial key file is ever installed. The private key file must belong to root; one
// that group or others may read is narrowed to 0400 before it is used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cas.h"
#include "vn/mss_files.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"
#include "vn/sec_locid.h"
#include "vn/sec_thl.h"
#include "vn/tr.h"

sec_thlcache_desc cas__hba_thl_cache_desc;
sec_thlcache_t cas__hba_thl_cache = &cas__hba_thl_cache_desc;

namespace {

int cache_ready;  // set once the cache's locks exist (atomic access)

std::string dir_of(const std::string &p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? "." : s == 0 ? "/" : p.substr(0, s);
}

std::string with_suffix(const char *path, size_t keep, const char *suffix) {
  return std::string(path, strnlen(path, keep)) + suffix;
}

int arg_error(const char *routine, int pos, unsigned value, int code = 4) {
  return cas__set_error(code, CAS_M_2649_119, routine, pos, value);
}

void sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

void release(sec_buffer_desc *b) {
  if (b && b->value) sec_release_host_token(b);
}

// The first-failure entry for a failed read of this host's public key, by its code.
void record_token_failure(int rc, const char *pubname, const char *routine) {
  switch (rc) {
    case 4: feb_ERRID_ARG_INT_ER(FEB_ARGS, routine); break;
    case 6: feb_ERRID_KEYF_STAT_ER(FEB_ARGS, pubname, "sec_get_localhost_token", rc); break;
    case 12: feb_path_entry(FEB_KEYF_ACC, FEB_ARGS, pubname); break;
    case 21: feb_path_entry(FEB_KEYF_CFG, FEB_ARGS, pubname); break;
    case 23: feb_ERRID_CASD_INT_ER(FEB_ARGS, routine); break;
    case 26: feb_ERRID_I18N_MEM_ERR(FEB_ARGS, "sec_get_localhost_token"); break;
    case 30: feb_path_entry(FEB_KEYF_PLCK, FEB_ARGS, pubname); break;
  }
}

// The private key file must be root's; permission bits beyond 0400 are taken away.
int check_private_key_owner(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    if (fd >= 0) close(fd);
    feb_path_entry(FEB_KEYF_ACC, FEB_ARGS, path.c_str());
    return cas__set_error(21, CAS_M_2649_110, dir_of(path).c_str());
  }
  if ((st.st_mode & 07777) != 0400) {
    if (cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_strings(87, 1, path.c_str());
    if (fchmod(fd, 0400) != 0) {
      int e = errno;
      close(fd);
      feb_path_entry(FEB_KEYF_ACC, FEB_ARGS, path.c_str());
      return cas__set_error(21, CAS_M_2649_110, dir_of(path).c_str()), (void)e, 21;
    }
  }
  close(fd);
  return 0;
}

}  // namespace

void cas__release_sec_buffer(sec_buffer_desc *b) {
  if (!b || !b->value) return;
  cas__safe_free(b->value, b->length > 0 ? static_cast<size_t>(b->length) : 0);
  b->value = nullptr;
  b->length = 0;
}

int cas__open_rename_errcheck(const char *caller, const char *path, int kind, int result, int err) {
  if (result != -1) return 0;
  std::string dir = dir_of(path);
  switch (err) {
    case EACCES:
      feb_path_entry(kind ? FEB_KEYF_QCREA : FEB_KEYF_PCREA, FEB_ARGS, path);
      return cas__set_error(21, kind ? CAS_M_2649_112 : CAS_M_2649_113, dir.c_str());
    case ENOSPC:
      feb_path_entry(kind ? FEB_KEYF_QSPC : FEB_KEYF_PSPC, FEB_ARGS, path);
      return cas__set_error(21, kind ? CAS_M_2649_114 : CAS_M_2649_115, dir.c_str());
    case ENOENT:
    case ENOTDIR:
    case EROFS:
    case ELOOP:
      feb_path_entry(kind ? FEB_KEYF_QDIR : FEB_KEYF_PDIR, FEB_ARGS, path);
      return cas__set_error(21, kind ? CAS_M_2649_116 : CAS_M_2649_117, dir.c_str());
  }
  feb_ERRID_CASD_INT_ER(FEB_ARGS, caller);
  return cas__set_error(23, CAS_M_2649_118, "open", err, caller);
}

int cas__test_hba_keyfiles(const char *pvt, const char *pub, const char *pvt_tmp, const char *pub_tmp) {
  const char *names[4] = {pvt, pub, pvt_tmp, pub_tmp};
  for (int i = 0; i < 4; ++i)
    if (!names[i] || !*names[i]) return arg_error("cas__test_hba_keyfiles", i + 1, 0);
  int r[4];
  for (int i = 0; i < 4; ++i) {
    std::string p(names[i], strnlen(names[i], 4095));
    r[i] = sec__test_file(p.c_str());
    if (i < 2) {
      if (r[i] == 6) {
        feb_ERRID_KEYF_STAT_ER(FEB_ARGS, p.c_str(), "sec__test_file", r[i]);
        return cas__set_error(21, CAS_M_2649_111);
      }
      if (r[i] == 12) {
        feb_path_entry(FEB_KEYF_ACC, FEB_ARGS, p.c_str());
        return cas__set_error(21, CAS_M_2649_110, dir_of(p).c_str());
      }
    }
    if (r[i] == 23) {
      feb_ERRID_ARG_INT_ER(FEB_ARGS, "cas__test_hba_keyfiles");
      return 23;
    }
    if (r[i] == 0) {
      struct stat st;
      if (lstat(p.c_str(), &st) == 0) {
        bool private_kind = i == 0 || i == 2;
        unsigned want = private_kind ? 0400 : 0444;
        if ((st.st_mode & 07777) != want && cas__at(CAS_TR_INFO, 1, 4, 8))
          cas__tr_strings(private_kind ? 87 : 86, 1, p.c_str());
      }
    }
  }
  bool pvt_here = r[0] != 21, pub_here = r[1] != 21, pubtmp_here = r[3] != 21;
  if (!pvt_here && !pub_here) {
    unlink(pvt_tmp);
    unlink(pub_tmp);
    return 1;
  }
  if (!pvt_here) {
    feb_path_entry(FEB_KEYF_CFG, FEB_ARGS, pvt);
    return cas__set_error(21, CAS_M_2649_138, pvt);
  }
  if (pub_here) return check_private_key_owner(pvt);
  if (pubtmp_here) {
    // A pair whose installation stopped between its two renames: made anew.
    unlink(pvt);
    unlink(pub_tmp);
    return 1;
  }
  feb_path_entry(FEB_KEYF_CFG, FEB_ARGS, pub);
  return cas__set_error(21, CAS_M_2649_121, pub);
}

int cas__hba_gen_keys(sec_buffer_desc *pvt, sec_buffer_desc *pub) {
  if (!pvt) return arg_error("cas__hba_gen_keys", 1, 0);
  if (!pub) return arg_error("cas__hba_gen_keys", 2, 0);
  uint32_t m = cas__hba_key_generation_method;
  if (m != 8193 && m != 8194) return cas__set_error(4, CAS_M_2649_120, m);
  int rc = sec_generate_rsa_localhost_token(static_cast<int>(m), 16, pvt, pub);
  if (rc == 0) return 0;
  release(pvt);
  release(pub);
  if (rc == 4) {
    feb_ERRID_ARG_INT_ER(FEB_ARGS, "cas__hba_gen_keys");
    return 23;
  }
  if (rc == 6) {
    feb_ERRID_HID_MEM_ERR(FEB_ARGS, "cas__hba_gen_keys");
    return 6;
  }
  feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__hba_gen_keys");
  return 23;
}

int cas__open_has_keyfile(const char *path, int kind, int *fd) {
  if (!path || !*path) return arg_error("cas__open_has_keyfile", 1, 0);
  if (kind < 0 || kind > 1) return arg_error("cas__open_has_keyfile", 2, static_cast<unsigned>(kind));
  if (!fd) return arg_error("cas__open_has_keyfile", 3, 0);
  std::string p(path, strnlen(path, 4095));
  int d = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kind ? 0600 : 0644);
  if (d >= 0) {
    *fd = d;
    return 0;
  }
  if (errno == EEXIST) return 1;
  return cas__open_rename_errcheck("cas__open_has_keyfile", p.c_str(), kind, -1, errno);
}

int cas__record_hba_keys(int pfd, int ufd, const sec_buffer_desc *pvt, const sec_buffer_desc *pub,
                         const char *pvt_tmp, const char *pub_tmp) {
  if (pfd < 0) return arg_error("cas__record_hba_keys", 1, static_cast<unsigned>(pfd));
  if (ufd < 0) return arg_error("cas__record_hba_keys", 2, static_cast<unsigned>(ufd));
  if (!pvt) return arg_error("cas__record_hba_keys", 3, 0);
  if (!pub) return arg_error("cas__record_hba_keys", 4, 0);
  if (!pvt_tmp) return arg_error("cas__record_hba_keys", 5, 0);
  if (!pub_tmp) return arg_error("cas__record_hba_keys", 6, 0);
  struct Side {
    int fd;
    const char *path;
    bool priv;
  } sides[2] = {{pfd, pvt_tmp, true}, {ufd, pub_tmp, false}};
  for (const Side &s : sides) {
    int rc = s.priv ? sec__record_pvttoken_zoltv1_pkcs(0, pvt, s.path, s.fd) : sec__record_hostid_token(pub, s.path, s.fd);
    if (rc == 0 && fsync(s.fd) != 0) rc = errno == ENOSPC ? 21 : 23;
    if (rc == 21) {
      feb_path_entry(s.priv ? FEB_KEYF_QSPC : FEB_KEYF_PSPC, FEB_ARGS, s.path);
      return cas__set_error(21, s.priv ? CAS_M_2649_114 : CAS_M_2649_115, dir_of(s.path).c_str());
    }
    if (rc) {
      feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__record_hba_keys");
      return 23;
    }
  }
  return 0;
}

int cas__rename_has_keyfile(const char *pvt_tmp, const char *pvt, const char *pub_tmp, const char *pub) {
  int r1 = rename(pvt_tmp, pvt), e1 = errno;
  int r2 = rename(pub_tmp, pub), e2 = errno;
  int c1 = cas__open_rename_errcheck("cas__rename_has_keyfile", pvt, 1, r1, e1);
  int c2 = cas__open_rename_errcheck("cas__rename_has_keyfile", pub, 0, r2, e2);
  if (c1 || c2) {
    for (const char *p : {pvt_tmp, pub_tmp, pvt, pub}) unlink(p);
    return c1 ? c1 : c2;
  }
  sync_dir(dir_of(pvt));
  if (dir_of(pub) != dir_of(pvt)) sync_dir(dir_of(pub));
  return 0;
}

int cas__create_init_hba_keyfiles(const char *pvt, const char *pub) {
  if (!pvt || !*pvt) return arg_error("cas__create_init_hba_keyfiles", 1, 0);
  if (!pub || !*pub) return arg_error("cas__create_init_hba_keyfiles", 2, 0);
  std::string pt = with_suffix(pvt, 4092, ".tmp"), ut = with_suffix(pub, 4092, ".tmp");
  unlink(pt.c_str());
  unlink(ut.c_str());
  if (cas__at(CAS_TR_INFO, 8)) cas__tr_strings(104, 2, pvt, pub);
  sec_buffer_desc ptok{0, nullptr}, utok{0, nullptr};
  int rc = cas__hba_gen_keys(&ptok, &utok);
  if (rc) {
    if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_name_rc(103, "cas__hba_gen_keys", rc);
    return rc == 4 ? (feb_ERRID_ARG_INT_ER(FEB_ARGS, "cas__create_init_hba_keyfiles"), 23) : rc;
  }
  auto fail = [&](int code, int pfd, int ufd, bool unlock) {
    release(&ptok);
    release(&utok);
    if (unlock) {
      sec__unlock_file(pfd, "cas__create_init_hba_keyfiles");
      sec__unlock_file(ufd, "cas__create_init_hba_keyfiles");
    }
    if (pfd >= 0) close(pfd);
    if (ufd >= 0) close(ufd);
    if (pfd >= 0) unlink(pt.c_str());
    if (ufd >= 0) unlink(ut.c_str());
    return code == 4 ? 23 : code;
  };
  int pfd = -1, ufd = -1;
  if ((rc = cas__open_has_keyfile(pt.c_str(), 1, &pfd))) return fail(rc, -1, -1, false);
  if ((rc = cas__open_has_keyfile(ut.c_str(), 0, &ufd))) return fail(rc, pfd, -1, false);
  for (int k = 0; k < 2; ++k) {
    int fd = k ? ufd : pfd;
    rc = sec__writelock_file(fd, "cas__create_init_hba_keyfiles");
    if (rc == 23) feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__create_init_hba_keyfiles");
    if (rc == 30) feb_path_entry(k ? FEB_KEYF_PLCK : FEB_KEYF_QLCK, FEB_ARGS, k ? ut.c_str() : pt.c_str());
    if (rc) return fail(rc, pfd, ufd, false);
  }
  if ((rc = cas__record_hba_keys(pfd, ufd, &ptok, &utok, pt.c_str(), ut.c_str()))) return fail(rc, pfd, ufd, true);
  release(&ptok);
  release(&utok);
  sec__unlock_file(pfd, "cas__create_init_hba_keyfiles");
  sec__unlock_file(ufd, "cas__create_init_hba_keyfiles");
  // The final modes are set on the open files, then the files are closed.
  fchmod(pfd, 0400);
  fchmod(ufd, 0444);
  close(pfd);
  close(ufd);
  return cas__rename_has_keyfile(pt.c_str(), pvt, ut.c_str(), pub);
}

int cas__test_ssh_keyfiles(const char *path) {
  if (!path || !*path) return arg_error("cas__test_ssh_keyfiles", 1, 0);
  int rc = sec__test_file(path);
  if (rc == 0) return 0;
  if (rc == 6) {
    feb_ERRID_KEYF_STAT_ER(FEB_ARGS, path, "sec__test_file", 6);
    return cas__set_error(21, CAS_M_2649_111);
  }
  if (rc == 12 || rc == 21) {
    feb_path_entry(FEB_KEYF_ACC, FEB_ARGS, path);
    return cas__set_error(21, CAS_M_2649_110, dir_of(path).c_str());
  }
  if (rc == 23) feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__test_ssh_keyfiles");
  return rc;
}

// ---- trusted host list ---------------------------------------------------------------------

int cas__test_has_thlfile_recov(const char *path) {
  if (!path || !*path) return arg_error("cas__test_has_thlfile_recov", 1, 0, 23);
  std::string rec = with_suffix(path, 4091, SEC_THL_RECOVERY_SUFFIX);
  int rc = sec__test_file(rec.c_str());
  switch (rc) {
    case 0:
      if (cas__at(CAS_TR_INFO, 1)) tr_record_id_1(CAS_TR_COMP, 312);
      if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_strings(313, 1, rec.c_str());
      return 41;
    case 12:
      feb_path_entry(FEB_THL_ACC, FEB_ARGS, rec.c_str());
      return cas__set_error(21, CAS_M_2649_123, dir_of(rec).c_str());
    case 21:
      if (cas__at(CAS_TR_INFO, 1)) tr_record_id_1(CAS_TR_COMP, 314);
      if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_strings(315, 1, rec.c_str());
      return 0;
    case 23:
      feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__test_has_thlfile_recov");
      return 23;
  }
  return rc;
}

int cas__test_has_thlfile(const char *path) {
  if (!path || !*path) return arg_error("cas__test_has_thlfile", 1, 0);
  int rc = sec__test_file(path);
  switch (rc) {
    case 0: {
      struct stat st;
      if (lstat(path, &st) == 0) {
        if (st.st_size == 0 && cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_strings(85, 1, path);
        if ((st.st_mode & 07777) != 0444 && cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_strings(88, 1, path);
      }
      return cas__test_has_thlfile_recov(path);
    }
    case 12:
      feb_path_entry(FEB_THL_ACC, FEB_ARGS, path);
      return cas__set_error(21, CAS_M_2649_123, dir_of(path).c_str());
    case 21:
      return 1;
    case 23:
      feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__test_has_thlfile");
      return 23;
  }
  if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_ints(84, 1, rc);
  return rc;
}

int cas__open_has_thlfile(const char *path, int flag) {
  if (!path || !*path) return arg_error("cas__open_has_thlfile", 1, 0);
  if (flag < 0 || flag > 1) return arg_error("cas__open_has_thlfile", 2, static_cast<unsigned>(flag));
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (flag == 0 ? O_EXCL : 0), 0644);
  if (fd >= 0) {
    close(fd);
    sec__change_file_perms(path, 0444);
    return 0;
  }
  std::string dir = dir_of(path);
  switch (errno) {
    case EEXIST:
      return 1;
    case EACCES:
      feb_path_entry(FEB_THL_CREAT, FEB_ARGS, path);
      return cas__set_error(21, CAS_M_2649_124, dir.c_str());
    case ENOSPC:
      feb_path_entry(FEB_THL_SPC, FEB_ARGS, path);
      return cas__set_error(21, CAS_M_2649_125, dir.c_str());
    case ENOENT:
    case ENOTDIR:
    case EROFS:
    case ELOOP:
      feb_path_entry(FEB_THL_DIR, FEB_ARGS, path);
      return cas__set_error(21, CAS_M_2649_126, dir.c_str());
  }
  int e = errno;
  feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__open_has_thlfile");
  return cas__set_error(23, CAS_M_2649_118, "open", e, "cas__open_has_thlfile");
}

// This host's identities (host names and addresses), each listed with its public key.
int cas__record_hba_thl_entry(const sec_buffer_desc *token) {
  if (!token || !token->value) return arg_error("cas__record_hba_thl_entry", 1, 0);
  sec_locid_t ids = nullptr;
  sec_thlist_t listing = nullptr;
  int rc = sec_get_locid_list(&ids, SEC_LOCID_ADDRS);
  for (sec_locid_t i = ids; rc == 0 && i; i = i->sls_next)
    if (i->sls_name && *i->sls_name) rc = sec_add_host_token_to_list(i->sls_name, token, &listing);
  if (rc == 0 && listing) rc = sec_rec_thl_list(listing);
  if (listing) sec_release_thl_list(listing);
  sec_release_locid_list(ids);
  if (rc && cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_ints(138, 1, rc);
  return rc;
}

int cas__create_init_hba_thlfile(const char *path, int flag) {
  char *pubname = nullptr;
  sec__get_keyfile_name(2, &pubname);
  int rc = cas__open_has_thlfile(path, flag);
  if (rc == 1) {
    std::free(pubname);
    return 1;
  }
  if (rc) {
    if (rc == 4) {
      feb_ERRID_ARG_INT_ER(FEB_ARGS, "cas__create_init_hba_thlfile");
      rc = 23;
    }
    if (rc == 21) {
      if (cas__at(CAS_TR_ERRORS, 1)) cas__tr_strings(275, 1, path ? path : "[null]");
      if (cas__at(CAS_TR_ERRORS, 2, 4, 8)) cas__tr_strings(276, 1, path ? path : "[null]");
    } else if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) {
      cas__tr_ints(277, 1, rc);
    }
    std::free(pubname);
    return rc;
  }
  auto undo = [&] {
    if (flag == 0) unlink(path);
  };
  sec_buffer_desc tok{0, nullptr};
  rc = sec_get_localhost_token(2, &tok);
  if (rc) {
    record_token_failure(rc, pubname ? pubname : "", "cas__create_init_hba_thlfile");
    undo();
  } else if ((rc = cas__record_hba_thl_entry(&tok)) != 0) {
    if (rc == 4) {
      feb_ERRID_ARG_INT_ER(FEB_ARGS, "cas__create_init_hba_thlfile");
      rc = 23;
    }
    undo();
  }
  release(&tok);
  std::free(pubname);
  return rc;
}

int cas__test_thlfile_key(const char *id) {
  char *pubname = nullptr;
  sec__get_keyfile_name(2, &pubname);
  sec_buffer_desc mine{0, nullptr}, listed{0, nullptr};
  int rc = sec_get_localhost_token(2, &mine);
  if (rc) {
    record_token_failure(rc, pubname ? pubname : "", "cas__test_thlfile_key");
  } else if (int g = sec_get_host_token(id, &listed); g != 0) {
    if (cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_name_rc(105, id, g);
  } else if (mine.length != listed.length || std::memcmp(mine.value, listed.value, static_cast<size_t>(mine.length)) != 0) {
    feb_ERRID_THL_KEY_ER(FEB_ARGS, cas__hba_trusted_host_list_fname, pubname ? pubname : "");
    cas__set_error(0, CAS_M_2649_131, pubname ? pubname : "", cas__hba_trusted_host_list_fname);
    if (cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_strings(106, 1, id);
  }
  release(&mine);
  release(&listed);
  std::free(pubname);
  return rc;
}

int cas__check_host(void) {
  sec_locid_t ids = nullptr;
  int rc = sec_get_locid_list(&ids, 0);
  if (rc) {
    if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_ints(138, 1, rc);
    return rc;
  }
  for (sec_locid_t i = ids; i; i = i->sls_next) {
    if (!i->sls_name || !*i->sls_name) continue;
    int r = cas__test_thlfile_key(i->sls_name);
    if (r != 0 && r != 27) {
      rc = r;
      break;
    }
  }
  sec_release_locid_list(ids);
  return rc;
}

int cas__setup_has(void) {
  const char *pvt = cas__hba_private_key_fname, *pub = cas__hba_public_key_fname;
  if (cas__hba_using_ssh_keys) {
    int rc = cas__test_ssh_keyfiles(pvt);
    if (rc == 0) rc = cas__test_ssh_keyfiles(pub);
    if (rc == 4) {
      feb_ERRID_ARG_INT_ER(FEB_ARGS, "cas__setup_has");
      rc = 23;
    }
    return rc;
  }
  std::string pt = with_suffix(pvt, 4092, ".tmp"), ut = with_suffix(pub, 4092, ".tmp");
  int rc = cas__test_hba_keyfiles(pvt, pub, pt.c_str(), ut.c_str());
  if (rc == 1) rc = cas__create_init_hba_keyfiles(pvt, pub);
  if (rc == 4) {
    feb_ERRID_ARG_INT_ER(FEB_ARGS, "cas__setup_has");
    return 23;
  }
  if (rc) return rc;

  const char *thl = cas__hba_trusted_host_list_fname;
  std::string rec = with_suffix(thl, 4092, SEC_THL_RECOVERY_SUFFIX);
  int t = cas__test_has_thlfile(thl);
  if (t == 1) t = cas__create_init_hba_thlfile(thl, 0);
  else if (t == 41) t = cas__create_init_hba_thlfile(thl, 1);
  if (t == 4) feb_ERRID_ARG_INT_ER(FEB_ARGS, "cas__setup_has");
  cu_set_no_error_1();  // the list's failures were recorded where they arose
  if (cas__at(CAS_TR_INFO, 1)) tr_record_id_1(CAS_TR_COMP, 316);
  if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_strings(317, 1, rec.empty() ? "[none]" : rec.c_str());
  unlink(rec.c_str());

  std::snprintf(cas__hba_thl_cache_desc.stc_name, sizeof cas__hba_thl_cache_desc.stc_name, "%s", thl);
  int c = sec_init_thl_cache(cas__hba_thl_cache);
  __atomic_store_n(&cache_ready, 1, __ATOMIC_RELEASE);
  if (c == 6) feb_ERRID_THL_MEM_ER(FEB_ARGS);
  else if (c == 12 || c == 21) feb_path_entry(FEB_THL_ACC, FEB_ARGS, thl);
  else if (c) feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__setup_has");
  cu_set_no_error_1();
  return cas__check_host();
}

// ---- seeding and the cache refresh ---------------------------------------------------------

int cas__seed_random(void) { return sec__seed_random(); }

namespace {
void cacher_cleanup(void *lock) { sec__unlock_read(static_cast<sec_rwlock_t>(lock)); }
}  // namespace

int cas__refresh_thl_cache(int *changed) {
  *changed = 0;
  if (!__atomic_load_n(&cache_ready, __ATOMIC_ACQUIRE)) return 21;  // not loaded yet
  sec_thlcache_t c = cas__hba_thl_cache;
  int rc = 0;
  sec__lock_read(&c->stc_mutex);
  pthread_cleanup_push(cacher_cleanup, &c->stc_mutex);
  time_t t = c->stc_tstamp, r = c->stc_rstamp;
  rc = sec__get_thl_cache(c);
  *changed = c->stc_tstamp != t || c->stc_rstamp != r;
  pthread_cleanup_pop(1);
  return rc;
}
