// Entry trees: the working form of one sub-ACL while it is read, changed or compiled.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "acl_internal.h"
#include "vn/cu_error.h"

namespace {

// An absent child counts as 0, which lets fix and balance treat leaves and inner nodes alike.
int height(const acl__tree_node *n) { return n ? n->height : 0; }
void fix(acl__tree_node *n) {
  int l = height(n->left), r = height(n->right);
  n->height = (l > r ? l : r) + 1;
}
acl__tree_node *rotate_right(acl__tree_node *n) {
  acl__tree_node *l = n->left;
  n->left = l->right;
  l->right = n;
  // The old root is now the child, so its height must be computed before that of the new root,
  // which depends on it.
  fix(n);
  fix(l);
  return l;
}
acl__tree_node *rotate_left(acl__tree_node *n) {
  acl__tree_node *r = n->right;
  n->right = r->left;
  r->left = n;
  fix(n);
  fix(r);
  return r;
}
// Restores the height rule at one node and returns the subtree's new root, which the caller must
// store. With child heights 3 and 1, b is 2 and the subtree turns right.
acl__tree_node *balance(acl__tree_node *n) {
  fix(n);
  int b = height(n->left) - height(n->right);
  if (b > 1) {
    // When the left child leans to the right, one turn would only move the imbalance across. The
    // child is turned left first, then the node turns right.
    if (height(n->left->left) < height(n->left->right)) n->left = rotate_left(n->left);
    return rotate_right(n);
  }
  if (b < -1) {
    if (height(n->right->right) < height(n->right->left)) n->right = rotate_right(n->right);
    return rotate_left(n);
  }
  return n;
}

// Makes the keys of chain_ids, so the set finds the same identities equal that strcasecmp does.
std::string lower(const char *s) {
  std::string o(s ? s : "");
  for (char &c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Makes a deep copy that no longer depends on the caller's strings. It uses calloc and malloc
// because the entry may later be moved into a list outside the tree; on failure nothing stays
// allocated.
sec_acle_s *copy_acle(const sec_acle_desc *a) {
  auto *c = static_cast<sec_acle_s *>(std::calloc(1, sizeof(sec_acle_s)));
  if (!c) return nullptr;
  c->perm = a->perm;
  c->type = a->type;
  std::memcpy(c->mech, a->mech, sizeof c->mech);
  // The array is copied whole, so the terminator is forced in case the source filled every byte.
  c->mech[SEC_ACL_MECH_MAX] = 0;
  // For the types without an identity the id is dropped, and calloc has already left the pointer
  // null.
  if (a->id && (a->type == SEC_ACLE_USER || a->type == SEC_ACLE_EXPANDED || a->type == SEC_ACLE_GROUP)) {
    size_t n = std::strlen(a->id) + 1;
    c->id = static_cast<char *>(std::malloc(n));
    if (!c->id) {
      std::free(c);
      return nullptr;
    }
    std::memcpy(c->id, a->id, n);
  }
  return c;
}

// A node is returned with its entry or not at all.
acl__tree_node *new_node(const sec_acle_desc *a) {
  auto *n = new (std::nothrow) acl__tree_node;
  if (!n) return nullptr;
  n->acle = copy_acle(a);
  if (!n->acle) {
    delete n;
    return nullptr;
  }
  return n;
}

int nomem() { return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__add_acle_to_tree", static_cast<int>(sizeof(acl__tree_node))); }

// One rule for an entry that is already there. Without reject just the permissions are replaced,
// and the stored spelling of the identity stays; with reject the caller gets SEC_ACL_E_ENTRY while
// the record carries SEC_ACL_E_NOMATCH.
int duplicate(int reject, const sec_acle_desc *acle, sec_acle_s *old) {
  if (!reject) {
    old->perm = acle->perm;
    return 0;
  }
  char letter = acl_type_letter(acle->type);
  switch (acle->type) {
    case SEC_ACLE_USER:
    case SEC_ACLE_EXPANDED:
      return acl_fail_as(SEC_ACL_E_ENTRY, SEC_ACL_E_NOMATCH, VNSEC_M_ACL(157), static_cast<int>(letter), acle->mech, acle->id);
    case SEC_ACLE_GROUP:
      return acl_fail_as(SEC_ACL_E_ENTRY, SEC_ACL_E_NOMATCH, VNSEC_M_ACL(175), static_cast<int>(letter), acle->id);
    default:
      return acl_fail_as(SEC_ACL_E_ENTRY, SEC_ACL_E_NOMATCH, VNSEC_M_ACL(174), static_cast<int>(letter));
  }
}

// Balanced insertion keyed by identity without regard to case.
acl__tree_node *insert(acl__tree_node *n, int reject, const sec_acle_desc *acle, int &rc) {
  if (!n) {
    acl__tree_node *m = new_node(acle);
    if (!m) rc = nomem();
    return m;
  }
  int c = n->acle ? strcasecmp(acle->id, n->acle->id) : 0;
  if (n->acle && c == 0) {
    rc = duplicate(reject, acle, n->acle);
    return n;
  }
  if (c > 0) n->right = insert(n->right, reject, acle, rc);
  else n->left = insert(n->left, reject, acle, rc);
  // Runs at each level on the way back up, since the insertion may have changed the height of
  // every node on the path.
  return balance(n);
}

// Uses its own stack because an expanded tree is one long chain of right links, where recursion
// would go as deep as there are entries.
void free_nodes(acl__tree_node *n) {
  std::vector<acl__tree_node *> stack;
  if (n) stack.push_back(n);
  while (!stack.empty()) {
    acl__tree_node *x = stack.back();
    stack.pop_back();
    if (x->left) stack.push_back(x->left);
    if (x->right) stack.push_back(x->right);
    sec_release_acle(x->acle);
    delete x;
  }
}

// Decides which tree an entry belongs to. User and expanded entries are kept apart by mechanism,
// without regard to case; the other types share one tree each.
bool same_sub(const acl__tree *t, const sec_acle_desc *a) {
  if (t->type != a->type) return false;
  if (a->type != SEC_ACLE_USER && a->type != SEC_ACLE_EXPANDED) return true;
  return strcasecmp(t->mech.c_str(), a->mech) == 0;
}

}  // namespace

acl__trees::~acl__trees() {
  for (acl__tree *t : trees) sec__free_acltree(t);
}

// The entry's type chooses the shape: a single node, a chain in order of arrival, or a balanced
// tree. For the last two acle->id must not be null, since it is compared as text.
int sec__add_acle_to_tree(int reject, const sec_acle_desc *acle, acl__tree *tree) {
  int rc = 0;
  switch (acle->type) {
    case SEC_ACLE_UNAUTH:
    case SEC_ACLE_OTHER:
      if (tree->root && tree->root->acle) return duplicate(reject, acle, tree->root->acle);
      if (!tree->root) {
        tree->root = new_node(acle);
        if (!tree->root) return nomem();
      } else {
        // After a deletion the node is still there without its entry and is filled again.
        tree->root->acle = copy_acle(acle);
        if (!tree->root->acle) return nomem();
      }
      return 0;
    case SEC_ACLE_EXPANDED: {
      std::string key = lower(acle->id);
      // The set answers the usual case, a new identity, without walking the chain; the walk is
      // needed only to find the entry to replace or to name.
      if (tree->chain_ids.count(key)) {
        for (acl__tree_node *n = tree->root; n; n = n->right)
          if (n->acle && strcasecmp(n->acle->id, acle->id) == 0) return duplicate(reject, acle, n->acle);
      }
      acl__tree_node *m = new_node(acle);
      if (!m) return nomem();
      try {
        // The key goes in before the node is linked. If the set cannot grow, the node is released
        // and the chain is as it was.
        tree->chain_ids.insert(std::move(key));
      } catch (...) {
        sec_release_acle(m->acle);
        delete m;
        return nomem();
      }
      // Only right links are used, so the in-order walk yields the entries in the order they were
      // added, which is the order a lookup tries its patterns.
      if (tree->tail) tree->tail->right = m;
      else tree->root = m;
      tree->tail = m;
      return 0;
    }
    default:
      tree->root = insert(tree->root, reject, acle, rc);
      return rc;
  }
}

// Empties the matching node but leaves it linked, so no rebalancing is needed and the children
// stay reachable. Walks pass over a node without an entry.
int sec__del_acle_from_tree(const sec_acle_desc *acle, acl__tree *tree) {
  acl__tree_node *hit = nullptr;
  switch (acle->type) {
    case SEC_ACLE_UNAUTH:
    case SEC_ACLE_OTHER:
      if (tree->root && tree->root->acle) hit = tree->root;
      break;
    case SEC_ACLE_EXPANDED:
      for (acl__tree_node *n = tree->root; n && !hit; n = n->right)
        if (n->acle && strcasecmp(n->acle->id, acle->id) == 0) hit = n;
      break;
    default:
      for (acl__tree_node *n = tree->root; n && !hit;) {
        int c = n->acle ? strcasecmp(acle->id, n->acle->id) : 0;
        if (n->acle && c == 0) hit = n;
        else n = c > 0 ? n->right : n->left;
      }
  }
  if (!hit)
    return acl_fail(SEC_ACL_E_ENTRY, VNSEC_M_ACL(118), static_cast<int>(acle->type), acle->mech, acle->id ? acle->id : "");
  // The key must be erased before the release, because it is made from the identity that the
  // release frees.
  if (acle->type == SEC_ACLE_EXPANDED) tree->chain_ids.erase(lower(hit->acle->id));
  sec_release_acle(hit->acle);
  hit->acle = nullptr;
  return 0;
}

void sec__free_acltree(acl__tree *tree) {
  if (!tree) return;
  free_nodes(tree->root);
  delete tree;
}

// Appends the entries in order, left subtree before node before right. The pointers are borrowed
// from the tree and end with it.
void acl_tree_walk(const acl__tree *tree, std::vector<const sec_acle_s *> &out) {
  std::vector<const acl__tree_node *> stack;
  const acl__tree_node *n = tree ? tree->root : nullptr;
  while (n || !stack.empty()) {
    while (n) {
      stack.push_back(n);
      n = n->left;
    }
    n = stack.back();
    stack.pop_back();
    if (n->acle) out.push_back(n->acle);
    n = n->right;
  }
}

int sec__subacl_to_acltree(const AclSub &sub, acl__tree **out) {
  *out = nullptr;
  if ((sub.type == SEC_ACLE_UNAUTH || sub.type == SEC_ACLE_OTHER) && sub.count > 1)
    return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(111));
  auto *t = new (std::nothrow) acl__tree;
  if (!t) return nomem();
  t->type = sub.type;
  t->mech.assign(sub.mech);
  vn::Reader body = sub.body;
  for (uint32_t i = 0; i < sub.count; ++i) {
    AclEntry e;
    if (!acl_read_entry(body, e)) {
      sec__free_acltree(t);
      return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(110), ACL_LOC);
    }
    sec_acle_desc a{};
    a.perm = e.perm;
    a.type = sub.type;
    if (!sub.mech.empty())
      std::memcpy(a.mech, sub.mech.data(), sub.mech.size() < SEC_ACL_MECH_MAX ? sub.mech.size() : SEC_ACL_MECH_MAX);
    // The string gives the view a terminator of its own. It lives for one pass of the loop, which
    // is enough since the tree copies the identity.
    std::string id(e.id);
    a.id = id.data();
    // Reject is 0 here, so if a buffer names the same identity twice, the later permissions win
    // and no error is raised.
    int rc = sec__add_acle_to_tree(0, &a, t);
    if (rc) {
      sec__free_acltree(t);
      return rc;
    }
  }
  *out = t;
  return 0;
}

// Works in two passes, because the length stands before the entries it covers. The limits are
// checked in the first pass, so a refused tree has written nothing to out.
int sec__acltree_to_subacl(const acl__tree *tree, vn::Writer &out, int *added) {
  *added = 0;
  std::vector<const sec_acle_s *> es;
  acl_tree_walk(tree, es);
  // A tree whose entries were all deleted produces no bytes, and added stays 0 so that the caller
  // does not count it.
  if (es.empty()) return 0;
  const sec_acle_s *first = es.front();
  bool um = first->type == SEC_ACLE_USER || first->type == SEC_ACLE_EXPANDED;
  size_t mlen = um ? std::strlen(first->mech) + 1 : 0;
  // The sum is 64 bits wide so that it can pass the 31-bit limit and be caught. One user entry
  // unix/bob takes 10 + 5 + 7 + 4 = 26 bytes.
  uint64_t len = kSubHeader + mlen;
  for (const sec_acle_s *e : es) {
    size_t il = (first->type == SEC_ACLE_UNAUTH || first->type == SEC_ACLE_OTHER || !e->id) ? 0 : std::strlen(e->id) + 1;
    // The identity length, with its zero, is stored in 16 bits.
    if (il > 0xFFFF) return acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(117), static_cast<int>(first->type));
    len += kEntryHeader + il;
  }
  if (len > 0x7FFFFFFF) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__acltree_to_subacl", 0x7FFFFFFF);
  out.u32(static_cast<uint32_t>(len)).u8(first->type).u32(static_cast<uint32_t>(es.size())).u8(static_cast<uint8_t>(mlen));
  if (um) out.cstr(first->mech);
  for (const sec_acle_s *e : es) {
    size_t il = (first->type == SEC_ACLE_UNAUTH || first->type == SEC_ACLE_OTHER || !e->id) ? 0 : std::strlen(e->id) + 1;
    out.u8(1).u32(e->perm).u16(static_cast<uint16_t>(il));
    if (il) out.cstr(e->id);
  }
  *added = 1;
  return 0;
}

int sec__acltrees_to_acl(acl__tree *const *trees, size_t count, sec_acl_buffer_t acl) {
  vn::Writer w(vn::Order::little);
  // The sub-ACL count is written as 0 and filled in at offset 3 once it is known which trees were
  // not empty.
  w.u8(kAclMagic).u8(kAclVersion).u8(kAclHostOrder).u16(0);
  uint32_t n = 0;
  try {
    // Trees are written last to first. Testing before the decrement keeps the unsigned index right
    // when count is 0.
    for (size_t i = count; i-- > 0;) {
      int added = 0;
      int rc = sec__acltree_to_subacl(trees[i], w, &added);
      if (rc) return rc;
      n += static_cast<uint32_t>(added);
    }
  } catch (const std::bad_alloc &) {
    return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__acltrees_to_acl", static_cast<int>(w.size()));
  }
  if (n > 0xFFFF) return acl_fail(SEC_ACL_E_INTERNAL, VNSEC_M_ACL(104), ACL_LOC, static_cast<int>(n));
  w.put_u16_at(3, static_cast<uint16_t>(n));
  void *p = std::malloc(w.size());
  if (!p) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__acltrees_to_acl", static_cast<int>(w.size()));
  std::memcpy(p, w.data().data(), w.size());
  // The result is set only after everything has succeeded. The old value is overwritten and not
  // freed, so the caller must still hold it if it needs freeing.
  acl->length = static_cast<int32_t>(w.size());
  acl->value = p;
  return 0;
}

int sec__acltree_to_aclelist(acl__tree *tree, sec_acle_list_t list) {
  std::vector<const sec_acle_s *> es;
  acl_tree_walk(tree, es);
  if (es.empty()) return 0;
  size_t total = static_cast<size_t>(list->count) + es.size();
  // Room is made before any entry moves, so a failed realloc leaves both the tree and the list
  // whole.
  auto *arr = static_cast<sec_acle_t *>(std::realloc(list->acles, total * sizeof(sec_acle_t)));
  if (!arr) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__acltree_to_aclelist", static_cast<int>(total * sizeof(sec_acle_t)));
  list->acles = arr;
  // Moving out: the nodes let go of their entries.
  std::vector<acl__tree_node *> stack;
  acl__tree_node *n = tree->root;
  while (n || !stack.empty()) {
    while (n) {
      stack.push_back(n);
      n = n->left;
    }
    n = stack.back();
    stack.pop_back();
    if (n->acle) {
      list->acles[list->count++] = n->acle;
      // Ownership passes to the list. Clearing the pointer keeps a later sec__free_acltree from
      // releasing the entry a second time.
      n->acle = nullptr;
    }
    n = n->right;
  }
  return 0;
}

int sec__add_acle_to_trees(const sec_acle_desc *acle, acl__trees *trees) {
  acl__tree *t = nullptr;
  for (acl__tree *x : trees->trees)
    if (same_sub(x, acle)) {
      t = x;
      break;
    }
  if (!t) {
    t = new (std::nothrow) acl__tree;
    if (!t) return nomem();
    t->type = acle->type;
    try {
      t->mech = (acle->type == SEC_ACLE_USER || acle->type == SEC_ACLE_EXPANDED) ? acle->mech : "";
      // From here the collection owns the tree, so if adding the entry fails below, its destructor
      // still frees it.
      trees->trees.push_back(t);
    } catch (...) {
      delete t;
      return nomem();
    }
  }
  // Reject is 1: a repeated identity is an error here, unlike when a stored sub-ACL is read back.
  return sec__add_acle_to_tree(1, acle, t);
}
