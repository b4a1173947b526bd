// The merge of a host-token listing into the trusted host list, over the list's locked store.
#include "vn/sec_thl.h"

#include <cstdlib>

extern "C" int sec_upd_thl_from_list(sec_thlist_t listing) {
  if (!listing) return 4;
  // A listing of the named elements only; they are borrowed, never freed here.
  sec_thlist_t head = nullptr, tail = nullptr;
  int rc = 0;
  for (sec_thlist_t l = listing; l && rc == 0; l = l->stl_next) {
    if (!l->stl_hostname || !*l->stl_hostname) continue;
    auto* n = static_cast<sec_thlist_t>(calloc(1, sizeof(sec_thlist_desc)));
    if (!n) {
      rc = 6;
      break;
    }
    n->stl_hostname = l->stl_hostname;
    n->stl_id = l->stl_id;
    n->stl_prev = tail;
    if (tail) tail->stl_next = n;
    else head = n;
    tail = n;
  }
  // Nothing named: nothing to write.
  if (rc == 0 && head) rc = sec__store_host_tokens(head, nullptr, nullptr);
  while (head) {
    sec_thlist_t next = head->stl_next;
    free(head);
    head = next;
  }
  return rc;
}
