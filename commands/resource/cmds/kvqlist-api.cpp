// kvqlist-api: attribute values of resources and of resource classes, one line per resource
// (or per class and peer domain), fields joined by the output delimiter.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "vn/cu_rsrc.h"
#include "vqcli.h"

namespace {

struct Opts {
  bool d = false, e = false, k = false, m = false, n = false, p = false, q = false, t = false, u = false;
};
Opts g;

// One output line: a field is preceded by the delimiter when something came before it. The
// line goes to a stream, or into memory when `buf` is set.
struct Line {
  FILE *out = stdout;
  VqcliBuf *buf = nullptr;
  bool any = false;
  static inline const char *delim = nullptr;  // set once the flags are read
  static inline size_t delim_len = 0;
  static inline bool plain_texts = false;  // texts are not quoted (set with delim)
  void sep() {
    if (any) {
      if (buf) buf->write(delim, delim_len);
      else fwrite(delim, 1, delim_len, out);
    }
    any = true;
  }
  void text(const char *s) {
    sep();
    if (buf) vqcli_output_string(*buf, s);
    else vqcli_output_string(out, s);
  }
  void value(const vq_attribute_t *v) {
    // A text with nothing to escape (most of a listing) goes straight in, as the formatter
    // writes it: one pass finds its end or a newline.
    if (buf && plain_texts && v->vq_at_dtype == VN_CHAR_PTR && v->vq_at_value.ptr_char) {
      const char *t = v->vq_at_value.ptr_char;
      const char *e = strchrnul(t, '\n');
      if (!*e) return buf->write(t, size_t(e - t));
    }
    if (buf) vqcli_format_attr_value(v, *buf);
    else vqcli_format_attr_value(v, out);
  }
  void handle(const vn_resource_handle_t &rh) {
    if (buf) vqcli_format_rh(&rh, *buf);
    else vqcli_format_rh(&rh, out);
  }
  void hex(uint32_t x) {
    if (buf) buf->printf("0x%x", x);
    else fprintf(out, "0x%x", x);
  }
  void end() {
    if (buf) buf->put('\n');
    else putc('\n', out);
  }
  // The field of one listed attribute: an attribute the answer lacks has none, unless the
  // operand named it (its field is then empty). `before` writes what goes ahead of it.
  template <class Before>
  void listed(const vq_attribute_t *v, bool own, Before before) {
    if (!v && !own) return;
    before();
    sep();
    if (v) value(v);
  }
};

bool any_attr_field() { return g.n || g.q || g.t || g.p || g.d; }

// The optional fields of one attribute (-n -q -t -p -d); the definition is fetched when they
// need it.
int attr_fields(vq_sess_hndl_t s, const char *cls, bool class_attrs, const char *name, const vq_attribute_t *val,
                Line &ln) {
  int kind = 0;
  const void *def = nullptr;
  bool need_def = g.p || g.q || g.d || (g.t && !val);
  int rc = 0;
  if (need_def) {
    if (class_attrs) {
      rc = vqcli_get_class_attr_def(s, cls, name, g.q, &kind, &def);
    } else if (vqcli_is_fixed_attr_name(name)) {  // always persistent, defined or not
      rc = vqcli_find_attr_def(s, cls, name, g.q, 0, &kind, &def) < 0 ? -1 : 0;
      if (!def) kind = 1;
    } else {
      rc = vqcli_get_attr_def(s, cls, name, g.q, &kind, &def);
    }
  }
  const auto *pd = kind == 1 ? static_cast<const vq_qdef_pattr_rsp_t *>(def) : nullptr;
  const auto *dd = kind == 2 ? static_cast<const vq_qdef_dattr_rsp_t *>(def) : nullptr;
  if (g.n) ln.text(name);
  if (g.q) ln.text(pd ? pd->vq_display_name : dd ? dd->vq_display_name : "");
  if (g.t) {
    int32_t type = val ? val->vq_at_dtype : pd ? pd->vq_data_type : dd ? dd->vq_data_type : VN_UNKNOWN;
    if (!val && !def && strcmp(name, "ResourceHandle") == 0) type = VN_RSRC_HANDLE_PTR;
    ln.text(vqcli_get_type_name(type));
  }
  if (g.p) {
    ln.sep();
    ln.hex(pd ? pd->vq_properties : dd ? dd->vq_properties : 0);
  }
  if (g.d) ln.text(kind == 2 ? "d" : "p");
  return rc;
}

// The value fields of a resource or a class line.
template <class Find>
int value_fields(vq_sess_hndl_t s, const RsrcDesc *d, bool class_attrs, char **list, uint32_t count, Line &ln,
                 Find find) {
  int rc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const vq_attribute_t *v = find(list[i]);
    ln.listed(v, v || vqcli_is_name_in_list(d->names, d->name_count, list[i]), [&] {
      if (any_attr_field() && attr_fields(s, d->class_name.c_str(), class_attrs, list[i], v, ln) != 0) rc = -1;
    });
  }
  return rc;
}

// What names a resource: its class and four id words (the same-resource rule of the handles).
struct RsrcKey {
  uint32_t k[5];
  bool operator==(const RsrcKey &o) const { return std::memcmp(k, o.k, sizeof k) == 0; }
  bool operator<(const RsrcKey &o) const {
    for (int i = 0; i < 5; ++i)
      if (k[i] != o.k[i]) return k[i] < o.k[i];
    return false;
  }
};
struct RsrcKeyHash {
  size_t operator()(const RsrcKey &x) const {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t w : x.k) h = (h ^ w) * 1099511628211ull;
    return size_t(h);
  }
};
RsrcKey rsrc_key(const vn_resource_handle_t &h) {
  return {{uint32_t(vn_rh_half(&h, 0) & VN_RH_CLASS_ID_MASK), h.id[0], h.id[1], h.id[2], h.id[3]}};
}

// A set of keys by open addressing in one array of bare keys (a listing inserts thousands: one
// node each would cost an allocation and a cache miss apiece). The array comes zeroed from
// calloc and is at most three quarters full, so that the memory a listing touches stays small;
// the all-zero key, which marks a free slot, is kept aside.
class KeySet {
 public:
  KeySet() = default;
  KeySet(const KeySet &) = delete;
  KeySet &operator=(const KeySet &) = delete;
  ~KeySet() { free(slots_); }
  // False when the key was there already.
  bool insert(const RsrcKey &k) {
    if (k == RsrcKey{}) {
      bool first = !zero_;
      zero_ = true;
      return first;
    }
    if (4 * (used_ + 1) > 3 * size_) grow();
    return place(k);
  }

 private:
  bool place(const RsrcKey &k) {
    size_t mask = size_ - 1;
    for (size_t i = RsrcKeyHash{}(k) & mask;; i = (i + 1) & mask) {
      RsrcKey &s = slots_[i];
      if (s == RsrcKey{}) {
        s = k;
        ++used_;
        return true;
      }
      if (s == k) return false;
    }
  }
  void grow() {
    size_t n = size_ ? 2 * size_ : 1024;
    auto *fresh = static_cast<RsrcKey *>(calloc(n, sizeof(RsrcKey)));
    if (!fresh) throw std::bad_alloc();
    RsrcKey *old = slots_;
    size_t had = size_;
    slots_ = fresh;
    size_ = n;
    used_ = 0;
    for (size_t i = 0; i < had; ++i)
      if (!(old[i] == RsrcKey{})) place(old[i]);
    free(old);
  }
  RsrcKey *slots_ = nullptr;
  size_t size_ = 0, used_ = 0;
  bool zero_ = false;
};

// The resources seen so far. A manager may answer in the order of its handles: while each key
// is above the one before, it is new without a look anywhere, and goes at the end of a sorted
// run. The first key out of order moves the run into a hash set, which takes every key after.
class SeenSet {
 public:
  // False when the key was there already.
  bool insert(const RsrcKey &k) {
    if (sorted_) {
      if (run_.empty() || run_.back() < k) {
        run_.push_back(k);
        return true;
      }
      for (const RsrcKey &r : run_) others_.insert(r);
      std::vector<RsrcKey>().swap(run_);
      sorted_ = false;
    }
    return others_.insert(k);
  }

 private:
  bool sorted_ = true;
  std::vector<RsrcKey> run_;
  KeySet others_;
};

// The attribute list of an operand: its own names or those of -a.
void names_of(const RsrcDesc *d, char **&names, uint32_t &count, bool &wild) {
  names = d->names;
  count = d->name_count;
  wild = (d->flags & VQCLI_DESC_WILDCARD) != 0;
}

int do_class(vq_sess_hndl_t s, RsrcDesc *d) {
  char **names;
  uint32_t count;
  bool wild;
  names_of(d, names, count, wild);
  if (!count) return 0;  // a class operand without names queries nothing
  vqcli_list_t list = nullptr;
  uint32_t n = 0;
  int flags = VQCLI_EXPAND_NO_QUANTUM | (wild ? VQCLI_EXPAND_WILDCARD : 0);
  if (vqcli_expand_cls_attr_list(s, d->class_name.c_str(), flags, names, count, &list, &n) != 0) return -1;
  std::vector<char *> doms;
  for (std::string &x : d->pd_list) doms.push_back(x.data());
  vq_class_query_rsp_3_t *p = nullptr, *dy = nullptr;
  uint32_t pn = 0, dn = 0;
  int rc = vqcli_query_attr_class(s, d->class_name.c_str(), doms.data(), uint32_t(doms.size()), list, n, &p, &pn,
                                  &dy, &dn);
  if (rc != 0) {
    free(list);
    return -1;
  }
  std::vector<std::string> domains;
  auto note = [&](const vq_class_query_rsp_3_t *r, uint32_t k) {
    for (uint32_t i = 0; r && i < k; ++i) {
      if (r[i].vq_error.vq_errnum) continue;
      std::string pd = r[i].vq_peer_domain_name ? r[i].vq_peer_domain_name : "";
      bool seen = false;
      for (const std::string &x : domains) seen = seen || x == pd;
      if (!seen) domains.push_back(pd);
    }
  };
  note(p, pn);
  note(dy, dn);
  for (const std::string &pd : domains) {
    Line ln;
    if (g.e) ln.text(d->operand.c_str());
    if (g.u) ln.text(pd.c_str());
    if (value_fields(s, d, true, list, n, ln, [&](const char *name) {
          return vqcli_get_attr_value_from_pdlist(name, pd.c_str(), p, pn, dy, dn);
        }) != 0)
      rc = -1;
    if (n || g.e) putchar('\n');
  }
  free(list);
  return rc;
}

int do_resource(vq_sess_hndl_t s, RsrcDesc *d) {
  char **names;
  uint32_t count;
  bool wild;
  names_of(d, names, count, wild);
  if (d->kind == VQCLI_KIND_RH && vqcli_class_of_handle(s, d, 1) != 0) return -1;
  const char *cls = d->class_name.c_str();
  vqcli_list_t list = nullptr;
  uint32_t n = 0;
  if (count) {
    int flags = VQCLI_EXPAND_NO_QUANTUM | (wild ? VQCLI_EXPAND_WILDCARD : 0);
    if (vqcli_expand_res_attr_list(s, cls, flags, names, count, &list, &n) != 0) return -1;
  } else {
    std::vector<std::string> dflt;
    if (d->kind == VQCLI_KIND_RH) {
      int has_name = vqcli_isvalid_ResAttrName(s, cls, "Name");
      if (has_name < 0) return -1;
      dflt = {has_name ? "Name" : "ResourceHandle", "NodeNameList"};
      if (!cu_rsrc_is_fixed_1(&d->rh)) dflt.pop_back();
    } else {
      dflt = {"ResourceHandle"};
    }
    list = vqcli_make_list(dflt);
    if (!list) return vqcli_nomem_error();
    n = uint32_t(dflt.size());
  }
  bool handle_only = n == 1 && strcmp(list[0], "ResourceHandle") == 0;
  int rc = 0;
  bool printed = false;
  int none_found = 0;  // nothing matched: not an error for the -e line
  auto handle_line = [&](const vn_resource_handle_t &rh, VqcliBuf *buf) {
    Line ln;
    ln.buf = buf;
    if (g.e) ln.text(d->operand.c_str());
    if (g.m) ln.text(cls);
    if (attr_fields(s, cls, false, "ResourceHandle", nullptr, ln) != 0) rc = -1;
    ln.sep();
    ln.handle(rh);
    ln.end();
    printed = true;
  };
  if (d->kind == VQCLI_KIND_RH) {
    if (handle_only) {
      handle_line(d->rh, nullptr);
    } else {
      vq_attribute_t *attrs = nullptr;
      uint32_t an = 0;
      rc = vqcli_query_attr_rh(s, d->rh, list, n, &attrs, &an);
      if (attrs) {  // a failed query that still brought values prints them
        Line ln;
        if (g.e) ln.text(d->operand.c_str());
        if (g.m) ln.text(cls);
        if (value_fields(s, d, false, list, n, ln, [&](const char *name) {
              return vqcli_get_attr_value_from_list(name, attrs, an);
            }) != 0)
          rc = -1;
        putchar('\n');
        printed = true;
        vqcli_free(attrs);
      }
    }
  } else {
    vq_query_rsp_t *p = nullptr, *dy = nullptr;
    uint32_t pn = 0, dn = 0;
    const char *sel = d->has_selection ? d->selection.c_str() : nullptr;
    // Without fields that need definitions (which would query in the middle of the answer),
    // the lines are made as the records arrive, into memory, and written once the answer is
    // complete and known to be printed: the same lines, at the same point of the output.
    struct Stream {
      VqcliBuf buf;
      size_t lines = 0;
      bool nomem = false;  // memory ran out while lines were made: reported after the query
      SeenSet seen;
      // The name pointers of the last entry's attributes, and where each listed name was found
      // among them (-1 not there, -2 not looked for yet): the block shares a name that repeats
      // at the same place, so the next entries mostly have the very same pointers and find
      // their values without comparing text.
      std::vector<const char *> names;
      std::vector<int> at;
      // Whether each listed name is one of the operand's own: an entry without it still has
      // its (empty) field.
      std::vector<char> own;
      std::function<void(const vq_query_rsp_t &)> line;
    } st;
    int streamed = 0;
    vq_query_entry_fn_t *each = nullptr;
    if (!any_attr_field()) {
      st.own.resize(n);
      for (uint32_t i = 0; i < n; ++i) st.own[i] = char(vqcli_is_name_in_list(d->names, d->name_count, list[i]));
      st.line = [&](const vq_query_rsp_t &e) {
        if (handle_only) return handle_line(e.vq_rsrc_hndl, &st.buf);
        Line ln;
        ln.buf = &st.buf;
        if (g.e) ln.text(d->operand.c_str());
        if (g.m) ln.text(cls);
        bool same = st.names.size() == e.vq_attr_count && st.at.size() == n;
        for (uint32_t k = 0; same && k < e.vq_attr_count; ++k) same = st.names[k] == e.vq_attrs[k].vq_at_name;
        if (!same) {
          st.names.resize(e.vq_attr_count);
          for (uint32_t k = 0; k < e.vq_attr_count; ++k) st.names[k] = e.vq_attrs[k].vq_at_name;
          st.at.assign(n, -2);
        }
        for (uint32_t i = 0; i < n; ++i) {
          int k = st.at[i];
          if (k == -2) {
            const vq_attribute_t *a = vqcli_get_attr_value_from_list(list[i], e.vq_attrs, e.vq_attr_count);
            k = st.at[i] = a ? int(a - e.vq_attrs) : -1;
          }
          ln.listed(k >= 0 ? &e.vq_attrs[k] : nullptr, st.own[i], [] {});
        }
        ln.end();
      };
      each = [](void *arg, const vq_query_rsp_t *e) {
        auto *x = static_cast<Stream *>(arg);
        if (x->nomem || e->vq_error.vq_errnum || !e->vq_attr_count) return;
        // Nothing is thrown into the library that calls this.
        try {
          if (!x->seen.insert(rsrc_key(e->vq_rsrc_hndl))) return;  // each resource once
          x->line(*e);
        } catch (const std::bad_alloc &) {
          x->nomem = true;
          return;
        }
        ++x->lines;
      };
    }
    int qrc = vqcli_query_attr_select_each(s, cls, sel, list, n, &p, &pn, &dy, &dn, &none_found, each, &st,
                                           &streamed);
    if (st.nomem) throw std::bad_alloc();
    if (qrc != 0) {
      rc = -1;
      printed = false;  // lines made meanwhile are not written
    } else if (streamed) {
      printed = st.lines > 0;
      st.buf.write_to(stdout);
      for (uint32_t i = 0; p && i < pn; ++i)
        if (p[i].vq_error.vq_errnum && p[i].vq_error.vq_errnum != 0x40008) rc = -1;
    } else {
      // Each resource once, in order of first appearance, with its persistent and dynamic
      // response: a hash by the resource's name keeps large listings linear.
      struct Found {
        const vn_resource_handle_t *rh;
        const vq_query_rsp_t *p = nullptr, *d = nullptr;
      };
      // Open addressing over indexes into found: no node per resource.
      std::vector<Found> found;
      std::vector<RsrcKey> keys;
      found.reserve(size_t(pn) + dn);
      keys.reserve(size_t(pn) + dn);
      size_t slots = 16;
      while (slots < 2 * (size_t(pn) + dn)) slots *= 2;
      std::vector<uint32_t> at(slots, UINT32_MAX);
      auto note = [&](const vq_query_rsp_t *r, uint32_t k, bool dyn) {
        for (uint32_t i = 0; r && i < k; ++i) {
          if (r[i].vq_error.vq_errnum || !r[i].vq_attr_count) continue;
          RsrcKey key = rsrc_key(r[i].vq_rsrc_hndl);
          size_t h = RsrcKeyHash{}(key) & (slots - 1);
          while (at[h] != UINT32_MAX && !(keys[at[h]] == key)) h = (h + 1) & (slots - 1);
          if (at[h] == UINT32_MAX) {
            at[h] = uint32_t(found.size());
            found.push_back({&r[i].vq_rsrc_hndl});
            keys.push_back(key);
          }
          Found &f = found[at[h]];
          if (dyn && !f.d) f.d = &r[i];
          if (!dyn && !f.p) f.p = &r[i];
        }
      };
      note(p, pn, false);
      note(dy, dn, true);
      for (const Found &f : found) {
        if (handle_only) {
          handle_line(*f.rh, nullptr);
          continue;
        }
        Line ln;
        if (g.e) ln.text(d->operand.c_str());
        if (g.m) ln.text(cls);
        if (value_fields(s, d, false, list, n, ln, [&](const char *name) {
              const vq_attribute_t *a = f.p ? vqcli_get_attr_value_from_list(name, f.p->vq_attrs, f.p->vq_attr_count)
                                            : nullptr;
              if (!a && f.d) a = vqcli_get_attr_value_from_list(name, f.d->vq_attrs, f.d->vq_attr_count);
              return a;
            }) != 0)
          rc = -1;
        putchar('\n');
        printed = true;
      }
      for (uint32_t i = 0; p && i < pn; ++i)
        if (p[i].vq_error.vq_errnum && p[i].vq_error.vq_errnum != 0x40008) rc = -1;
    }
  }
  free(list);
  if (!printed && (rc == 0 || none_found) && g.e) printf("%s%s\n", d->operand.c_str(), vqcli_get_output_delimiter());
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  opterr = 0;
  vqcli_command_start(argc, argv);
  RsrcDesc *head = nullptr, **tail = &head;
  std::string sep = "::";
  vqcli_list_t a_names = nullptr;
  uint32_t a_count = 0;
  std::vector<vqcli_list_t> a_lists;  // earlier operands keep the -a list they were given
  int a_wild = 0;
  bool usage = false, failed = false;
  int c;
  while (!failed && (c = getopt(argc, argv, "a:c:C:dD:ehiI:j:kmno:pqr:s:tuvw:TV")) != -1) {
    RsrcDesc *d = nullptr;
    int rc = 0;
    switch (c) {
      case 'a':
        rc = vqcli_parse_name_list(optarg, sep.c_str(), &a_names, &a_count, &a_wild);
        a_lists.push_back(a_names);
        break;
      case 'c': rc = parse_class(optarg, sep.c_str(), &d); break;
      case 'C': rc = parse_class_pd(optarg, sep.c_str(), &d); break;
      case 'o': rc = parse_cnn(optarg, sep.c_str(), 0, VQCLI_NODES_NAMES, &d); break;
      case 'j': rc = parse_cnn(optarg, sep.c_str(), 1, VQCLI_NODES_NAMES, &d); break;
      case 'r': rc = parse_rh(optarg, sep.c_str(), &d); break;
      case 's': rc = parse_cs(optarg, sep.c_str(), 0, 0, &d); break;
      case 'w': rc = parse_cs(optarg, sep.c_str(), 1, 0, &d); break;
      case 'd': g.d = true; break;
      case 'D': vqcli_set_output_delimiter(optarg); break;
      case 'e': g.e = true; break;
      case 'h': usage = true; break;
      case 'i': vqcli_suppress_error_messages(VQCLI_SUPPRESS_NO_RSRC); break;
      case 'I':
        // An empty separator would never advance the splitting.
        if (!*optarg) {
          vqcli_flag_error("-I");
          usage = failed = true;
        } else {
          sep = optarg;
        }
        break;
      case 'k': g.k = true; break;
      case 'm': g.m = true; break;
      case 'n': g.n = true; break;
      case 'p': g.p = true; break;
      case 'q': g.q = true; break;
      case 't': g.t = true; break;
      case 'u': g.u = true; break;
      case 'v': vqcli_set_verbose(1); break;
      default: {
        char flag[3] = {'-', char(optopt ? optopt : c), 0};
        vqcli_flag_error(flag);
        usage = failed = true;
        break;
      }
    }
    if (rc != 0) {
      failed = true;
    } else if (d) {
      if (!d->name_count && a_count) {  // -a gives its names to operands without their own
        d->names = a_names;
        d->name_count = a_count;
        d->own_names = false;
        if (a_wild) d->flags |= VQCLI_DESC_WILDCARD;
      }
      *tail = d;
      tail = &d->next;
    }
  }
  if (!failed && optind < argc) {
    vqcli_operand_error(argv[optind]);
    freeRsrcDesc(head);
    for (vqcli_list_t l : a_lists) free(l);
    return vqcli_get_exitcode();
  }
  if (usage || (!head && !vqcli_get_fileerror())) {
    vqcli_print_usage("kvqlist-api");
    freeRsrcDesc(head);
    for (vqcli_list_t l : a_lists) free(l);
    return vqcli_get_exitcode();
  }
  vqcli_set_phase(2);
  vqcli_set_operand("");
  Line::delim = vqcli_get_output_delimiter();
  Line::delim_len = strlen(Line::delim);
  Line::plain_texts = !vqcli_get_quotestrings();
  vq_sess_hndl_t s = 0;
  if (vqcli_start_session(&s) == 0) {
    try {
      for (RsrcDesc *d = head; d; d = d->next) {
        vqcli_set_operand(d->operand.c_str());
        int rc = d->kind == VQCLI_KIND_CLASS ? do_class(s, d) : do_resource(s, d);
        if (rc != 0 && g.k) break;
      }
    } catch (const std::bad_alloc &) {  // memory ran out while collecting lines
      fflush(stdout);
      vqcli_nomem_error();
      _exit(255);
    }
    fflush(stdout);
    vqcli_end_session(s);
  }
  freeRsrcDesc(head);
  for (vqcli_list_t l : a_lists) free(l);
  return vqcli_get_exitcode();
}
