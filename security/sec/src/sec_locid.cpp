/*
 * Lists the names the local host goes by: its own host name, the name the resolver gives for it
 * and, on request, its interface addresses as text. The names are gathered without repeats in a
 * vector and then copied into a linked list. The caller's pointer stays null until that list is
 * complete, and sec_release_locid_list frees it.
 */
#include "vn/sec_locid.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/cu_sys.h"

namespace {

struct Id {
  int type;
  int family;
  std::string name;
};

// Names are compared within one type and without regard to case; the first spelling found is kept.
void addOnce(std::vector<Id>& ids, int type, int family, const std::string& name) {
  if (name.empty()) return;
  for (const Id& i : ids)
    if (i.type == type && strcasecmp(i.name.c_str(), name.c_str()) == 0) return;
  ids.push_back({type, family, name});
}

// Matches fe80::/10: the mask keeps the top two bits, so fe80 to febf match and fec0 does not.
bool linkLocal6(const in6_addr& a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }

}  // namespace

extern "C" {

int sec_get_locid_list(sec_locid_t* list, int flags) {
  if (!list) return 4;
  *list = nullptr;
  std::vector<Id> ids;
  char host[256] = {};
  // One byte is held back in the zeroed buffer, so the name stays terminated even if it is cut.
  if (gethostname(host, sizeof host - 1) != 0) return 10;
  addOnce(ids, SEC_LOCID_HOSTNAME, 0, host);
  struct hostent* he = nullptr;
  // A failed lookup is not an error; the plain host name is already listed.
  if (cu_gethostbyname_1(host, &he) == 0 && he && he->h_name) addOnce(ids, SEC_LOCID_HOSTNAME, 0, he->h_name);
  if (flags & SEC_LOCID_ADDRS) {
    struct ifaddrs* ifa = nullptr;
    if (getifaddrs(&ifa) != 0) return 10;
    for (struct ifaddrs* i = ifa; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      int fam = i->ifa_addr->sa_family;
      if (fam == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      } else if (fam == AF_INET6) {
        const in6_addr& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        if (linkLocal6(a)) continue;
        inet_ntop(AF_INET6, &a, text, sizeof text);
      } else {
        continue;
      }
      addOnce(ids, SEC_LOCID_IPADDR, fam, text);
    }
    freeifaddrs(ifa);
  }
  sec_locid_t head = nullptr, *tail = &head;
  for (const Id& i : ids) {
    auto* n = static_cast<sec_locid_t>(calloc(1, sizeof(sec_locid_desc)));
    char* s = n ? strdup(i.name.c_str()) : nullptr;
    if (!s) {
      free(n);
      // Nodes are linked only after their name is copied, so head holds complete nodes only.
      sec_release_locid_list(head);
      return 6;
    }
    n->sls_type = i.type;
    n->sls_family = i.family;
    n->sls_name = s;
    *tail = n;
    tail = &n->sls_next;
  }
  *list = head;
  return 0;
}

void sec_release_locid_list(sec_locid_t list) {
  while (list) {
    sec_locid_t next = list->sls_next;
    free(list->sls_name);
    free(list);
    list = next;
  }
}

}  // extern "C"
