// Who the client is (the owner of the socket file it bound, which must be the connected
// peer's own user) and how this host is named: resolved name, unresolved name, addresses.
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hba.h"
#include "vn/sec_locid.h"

namespace {
const char kUtils[] = "security/CAS/svcs/hba/vnhba_utils";
const char kUser[] = "security/CAS/svcs/hba/vnhba_user";

// The password buffer starts at the system's suggestion (or 1 KiB when it has none) and
// doubles on ERANGE up to 1 MiB.
constexpr size_t kPwBufMax = 1 << 20;

char *dup_text(const char *t, size_t n) {
  auto *c = static_cast<char *>(std::malloc(n + 1));
  if (c) {
    std::memcpy(c, t, n);
    c[n] = 0;
  }
  return c;
}

bool list_ok(const hba_hostidlist_desc *l) { return l && ((l->count == 0) == (l->ids == nullptr)); }

hba_hostidlist_desc *new_list(const char *who) {
  auto *l = static_cast<hba_hostidlist_desc *>(std::calloc(1, sizeof(hba_hostidlist_desc)));
  if (!l) hba__set_error(6, HBA_M_NOMEM, who, 8);
  return l;
}

void set_list(hba_user_s *u, hba_hostidlist_desc *l) {
  u->host = l;
  u->host_size = l->count * 12;
}
}  // namespace

int vn__get_username(uint32_t uid, char **name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) * 2 : 1024;
  for (;;) {
    char *buf = static_cast<char *>(std::malloc(size));
    if (!buf) return hba__set_error(6, HBA_M_NOMEM_SRC, kUtils, __LINE__);
    passwd pw, *res = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf, size, &res);
    if (rc == ERANGE && size < kPwBufMax) {
      std::free(buf);
      size *= 2;
      continue;
    }
    if (rc || !res || res->pw_uid != static_cast<uid_t>(uid) || !res->pw_name || !*res->pw_name) {
      std::free(buf);
      return hba__set_error(15, HBA_M_CLIENTID);
    }
    *name = strdup(res->pw_name);
    std::free(buf);
    if (!*name) return hba__set_error(6, HBA_M_NOMEM_SRC, kUtils, __LINE__);
    return 0;
  }
}

int hba__get_vnguardd_client_user(int sock, hba_user_s *user) {
  const char *me = "hba__get_vnguardd_client_user";
  if (!user) return hba__set_error(23, HBA_M_DBADARG, me, 2, 0);
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  socklen_t len = sizeof a;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&a), &len) != 0) return hba__set_error(10, HBA_M_SOCKET, me, errno);
  // An unbound or abstract peer has no path (its first byte is 0).
  if (a.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path) || a.sun_path[0] == 0)
    return hba__set_error(10, HBA_M_SOCKET, me, ENOENT);
  char path[sizeof a.sun_path + 1];
  size_t n = strnlen(a.sun_path, std::min(sizeof a.sun_path, static_cast<size_t>(len - offsetof(sockaddr_un, sun_path))));
  std::memcpy(path, a.sun_path, n);
  path[n] = 0;
  struct stat st;
  if (lstat(path, &st) != 0) return hba__set_error(10, HBA_M_SOCKET, me, errno);
  ucred cred;
  socklen_t cl = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) return hba__set_error(10, HBA_M_SOCKET, me, errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != cred.uid) return hba__set_error(15, HBA_M_CLIENTID);
  char *name = nullptr;
  int rc = vn__get_username(st.st_uid, &name);
  if (rc) return rc;
  user->uid = st.st_uid;
  user->name = name;
  user->name_length = static_cast<uint32_t>(std::strlen(name) + 1);
  return 0;
}

int casd__get_clienthost(char *buf, int *length) {
  const char *me = "casd__get_clienthost";
  if (!buf) return hba__set_error(23, HBA_M_DBADARG, me, 1, 0);
  if (!length || *length <= 0)
    return hba__set_error(23, HBA_M_DBADARG, me, 2, length ? static_cast<unsigned>(*length) : 0u);
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return hba__set_error(32, HBA_M_SOCKET, me, errno);
  hostent *he = nullptr;
  if (cu_gethostbyname_1(host, &he) != 0 || !he || !he->h_name || !*he->h_name)
    return hba__set_error(32, HBA_M_NOHOSTNAME);
  int n = static_cast<int>(std::strlen(he->h_name));
  if (n > *length) return hba__set_error(23, HBA_M_DBADARG, me, 2, static_cast<unsigned>(*length));
  std::memcpy(buf, he->h_name, static_cast<size_t>(n));
  if (n < *length) {
    buf[n] = 0;
    *length = n;
  }
  return 0;
}

int hba__get_vnguardd_client_hostname_v1(hba_user_s *user, const char *host) {
  if (!user) return hba__set_error(23, HBA_M_DBADARG, "hba__get_vnguardd_client_hostname_v1", 1, 0);
  char name[256] = {0};
  const char *use = host;
  if (!host || !*host) {
    int cap = 255;
    int rc = casd__get_clienthost(name, &cap);
    if (rc) return rc;
    if (!name[0]) return hba__set_error(32, HBA_M_NOHOSTNAME);
    use = name;
  }
  char *copy = strdup(use);
  if (!copy) return hba__set_error(6, HBA_M_NOMEM_SRC, kUser, __LINE__);
  user->host = copy;
  user->host_size = static_cast<uint32_t>(std::strlen(copy) + 1);
  return 0;
}

int hba__get_vnguardd_client_hostname_v2(hba_user_s *user, const char *host, uint32_t flags) {
  const char *me = "hba__get_vnguardd_client_hostname_v2";
  if (!user) return hba__set_error(23, HBA_M_DBADARG, me, 1, 0);
  hba_hostidlist_desc *l = new_list(me);
  if (!l) return 6;
  int rc;
  if (flags & SEC_F_NO_RESOLVE) {
    char name[256] = {0};
    const char *use = host;
    if (!host || !*host) {
      if (gethostname(name, 255) != 0) {
        std::free(l);
        return hba__set_error(10, HBA_M_SOCKET, me, errno);
      }
      use = name;
    }
    rc = hba__add_host_to_list(use, HBA_C_IDV_TYPE_HOSTNAME, l);
  } else {
    rc = hba__get_localhost_idlist(1, l);
  }
  if (rc) {
    cas__release_hostidlist(l, 1);
    return rc;
  }
  set_list(user, l);
  return 0;
}

int hba__get_vnguardd_client_ipaddr_v2(hba_user_s *user, const char *addr) {
  const char *me = "hba__get_vnguardd_client_ipaddr_v2";
  if (!user) return hba__set_error(23, HBA_M_DBADARG, me, 1, 0);
  hba_hostidlist_desc *l = new_list(me);
  if (!l) return 6;
  int rc = addr && *addr ? hba__add_host_to_list(addr, HBA_C_IDV_TYPE_IPADDR, l) : hba__get_localhost_idlist(2, l);
  if (rc) {
    cas__release_hostidlist(l, 1);
    return rc;
  }
  set_list(user, l);
  return 0;
}

int hba__get_localhost_idlist(int which, hba_hostidlist_desc *list) {
  sec_locid_t ids = nullptr;
  int rc = sec_get_locid_list(&ids, (which & 2) ? SEC_LOCID_ADDRS : 0);
  if (rc) return hba__set_error(rc, HBA_M_INTERNAL, "sec_get_locid_list", rc, "hba__get_localhost_idlist");
  for (sec_locid_t n = ids; n && rc == 0; n = n->sls_next) {
    if (n->sls_type == SEC_LOCID_HOSTNAME && (which & 1)) rc = hba__add_host_to_list(n->sls_name, HBA_C_IDV_TYPE_HOSTNAME, list);
    else if (n->sls_type == SEC_LOCID_IPADDR && (which & 2)) rc = hba__add_host_to_list(n->sls_name, HBA_C_IDV_TYPE_IPADDR, list);
  }
  sec_release_locid_list(ids);
  if (rc) cas__release_hostidlist(list, 0);
  return rc;
}

void hba__user_delete(hba_user_s *user) {
  if (!user) return;
  if (user->host) {
    if (user->version == HBA_C_USER_V2) cas__release_hostidlist(static_cast<hba_hostidlist_desc *>(user->host), 1);
    else cas__safe_free(user->host, user->host_size);
  }
  if (user->name) cas__safe_free(user->name, user->name_length);
  std::memset(user, 0, sizeof *user);
}

namespace {
int list_args(const char *me, const char *text, uint32_t type, const hba_hostidlist_desc *list) {
  if (!text) return hba__set_error(23, HBA_M_DBADARG, me, 1, 0);
  if (type < 1 || type > 4) return hba__set_error(23, HBA_M_DBADARG, me, 2, type);
  if (!list_ok(list))
    return hba__set_error(23, HBA_M_DBADARG, me, 3, static_cast<unsigned>(reinterpret_cast<uintptr_t>(list)));
  return 0;
}
int find(const char *text, uint32_t type, const hba_hostidlist_desc *list) {
  for (uint32_t i = 0; i < list->count; ++i) {
    const hba_hostid_desc &e = list->ids[i];
    if (e.text && e.type == type && strcasecmp(e.text, text) == 0) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

int hba__find_host_in_list(const char *text, uint32_t type, const hba_hostidlist_desc *list) {
  int rc = list_args("hba__find_host_in_list", text, type, list);
  if (rc) return rc;
  return find(text, type, list) >= 0 ? 0 : 16;
}

int hba__add_host_to_list(const char *text, uint32_t type, hba_hostidlist_desc *list) {
  const char *me = "hba__add_host_to_list";
  int rc = list_args(me, text, type, list);
  if (rc) return rc;
  size_t n = std::strlen(text);
  char *copy = dup_text(text, n);
  if (!copy) return hba__set_error(6, HBA_M_NOMEM, me, static_cast<int>(n + 1));
  size_t bytes = (list->count + 1) * sizeof(hba_hostid_desc);
  auto *ids = static_cast<hba_hostid_desc *>(std::calloc(list->count + 1, sizeof(hba_hostid_desc)));
  if (!ids) {
    cas__safe_free(copy, static_cast<uint32_t>(n + 1));
    return hba__set_error(6, HBA_M_NOMEM, me, static_cast<int>(bytes));
  }
  if (list->count) std::memcpy(ids, list->ids, list->count * sizeof(hba_hostid_desc));
  ids[list->count] = hba_hostid_desc{type, static_cast<uint32_t>(n + 1), copy};
  if (list->ids) cas__safe_free(list->ids, static_cast<uint32_t>(list->count * sizeof(hba_hostid_desc)));
  list->ids = ids;
  ++list->count;
  return 0;
}

int hba__del_host_from_list(const char *text, uint32_t type, hba_hostidlist_desc *list) {
  const char *me = "hba__del_host_from_list";
  int rc = list_args(me, text, type, list);
  if (rc) return rc;
  int at = find(text, type, list);
  if (at < 0) return 16;
  hba_hostid_desc &e = list->ids[at];
  cas__safe_free(e.text, e.length);
  std::memmove(&list->ids[at], &list->ids[at + 1], (list->count - static_cast<uint32_t>(at) - 1) * sizeof(hba_hostid_desc));
  --list->count;
  std::memset(&list->ids[list->count], 0, sizeof(hba_hostid_desc));
  if (list->count == 0) {
    std::free(list->ids);
    list->ids = nullptr;
  }
  return 0;
}
