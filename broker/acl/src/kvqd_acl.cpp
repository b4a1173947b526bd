// ACL file loading: the node's file, the installed one or the built-in lines, read into one
// complete new set of per-class stanzas that replaces the set in force only when the whole
// source was read without error.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kvqd_acl.h"
#include "kvqd_acl_int.h"
#include "vn/bytes.h"
#include "vn/sec_acl.h"

uint32_t acl_cnt_created, acl_cnt_freed;
unsigned char acl_empty_acl[4 + 8];

namespace kvqd_acl {
kvqd_acl_services_t svc;
aclc_t **class_acls;          // indexed by class identifier
uint32_t class_acls_n;
aclc_t *default_aclc;
std::string class_list;       // the -a text
bool class_list_set;
}  // namespace kvqd_acl

using namespace kvqd_acl;

namespace {

const char *const dflt_acls[] = {"DEFAULT", " root@LOCALHOST * rw", " LOCALHOST      * r"};

enum { M_218 = 137, M_226 = 232, M_227, M_228, M_229, M_230, M_231, M_232, M_233 };
const char *const m_text[] = {
    "2610-226 Cannot open the ACL file %1$s, error returned by fopen() is (%2$d) %3$s.\n",
    "2610-227 In the ACL file %1$s the entry on line %2$d is not within a stanza.\n",
    "2610-228 In the ACL file %1$s the entry on line %2$d must have at least a user identifier and object type specifier.\n",
    "2610-229 In the ACL file %1$s a duplicate class name was detected on line %2$d.\n",
    "2610-230 In the ACL file %1$s an invalid object type is specified on line %2$d.\n",
    "2610-231 In the ACL file %1$s an invalid permission is specified on line %2$d.\n",
    "2610-232 The ACL file %1$s contains no ACLs.\n",
    "2610-233 In the ACL file %1$s an invalid user type is specified on line %2$d.\n"};

// The caller's line goes with the entry (std::source_location is not in every compiler used).
void log_file_msg_at(int at_line, int msg, const char *path, int line) {
  cu_error_arg_t a[2]{};
  a[0].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  a[0].cu_arg_value.cu_arg_char_str = path;
  a[1].cu_arg_type = CU_ERROR_ARG_INT;
  a[1].cu_arg_value.cu_arg_int = line;
  if (svc.log) svc.log("kvqd_acl", at_line, msg, m_text[msg - M_226], a, msg == M_232 ? 1 : 2);
}

#define log_file_msg(msg, path, line) log_file_msg_at(__LINE__, (msg), (path), (line))

struct PermLetter {
  char c;
  uint32_t bits;
};
constexpr PermLetter letters[] = {{'q', 0x001}, {'l', 0x002}, {'e', 0x004}, {'v', 0x008},
                                  {'r', 0x00F}, {'d', 0x010}, {'c', 0x020}, {'s', 0x040},
                                  {'o', 0x080}, {'w', 0x0F0}, {'a', 0x100}, {'x', 0x200}};

// The line source: a file read in blocks, or the built-in lines. A line longer than the limit
// is read as lines of the limit's length; a zero byte refuses the file.
struct Source {
  int fd = -1;
  int builtin_lines = 0, builtin_idx = 0;
  std::vector<char> buf = std::vector<char>(65536);
  vn::Reader chunk;
  bool eof = false;
  // 1 a line in `out` (into the block, or into `spill` when it spans two blocks), 0 the end,
  // -1 a zero byte, -2 a read error (errno).
  int next(std::string_view &out, std::string &spill) {
    spill.clear();
    out = {};
    if (fd < 0) {
      if (builtin_idx >= builtin_lines) return 0;
      out = dflt_acls[builtin_idx++];
      return 1;
    }
    bool any = false;
    for (;;) {
      if (chunk.empty()) {
        if (eof) {
          out = spill;
          return any ? 1 : 0;
        }
        ssize_t n;
        do n = read(fd, buf.data(), buf.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return -2;
        if (n == 0) {
          eof = true;
          continue;
        }
        chunk = vn::Reader(buf.data(), static_cast<size_t>(n));
      }
      const void *nl = std::memchr(chunk.current(), '\n', chunk.remaining());
      size_t k = nl ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - chunk.current()) : chunk.remaining();
      // A line over the limit ends there; its remainder is read as a further line.
      const size_t room = ACL_LINE_MAX - spill.size();
      const bool cut = k > room;
      if (cut) k = room;
      std::span<const uint8_t> part;
      if (!chunk.view(k, part)) return -2;
      if (nl && !cut) chunk.skip(1);
      any = true;
      if (std::memchr(part.data(), 0, part.size())) return -1;
      const std::string_view piece(reinterpret_cast<const char *>(part.data()), part.size());
      const bool ends = nl || cut;
      if (ends && spill.empty()) {
        out = piece;
        return 1;
      }
      spill.append(piece);
      if (ends) {
        out = spill;
        return 1;
      }
    }
  }
};

// Character classes of the line scan: 1 blank or tab, 2 double quote, 3 "#", 4 "/", 0 content.
struct Classes {
  uint8_t c[256] = {};
  constexpr Classes() {
    c[static_cast<uint8_t>(' ')] = c[static_cast<uint8_t>('\t')] = 1;
    c[static_cast<uint8_t>('"')] = 2;
    c[static_cast<uint8_t>('#')] = 3;
    c[static_cast<uint8_t>('/')] = 4;
  }
};
constexpr Classes kClass;
inline uint8_t cls(char c) { return kClass.c[static_cast<uint8_t>(c)]; }
bool blank(char c) { return cls(c) == 1; }

// The content of a line: its text up to a comment, trailing blanks cut; empty for a comment
// line or a line without content.
std::string_view line_content(std::string_view line) {
  bool quoted = false, content = false;
  size_t last = 0, pos = 0;  // last: one past the last character that is not a blank
  const char *p = line.data();
  const size_t n = line.size();
  for (;;) {
    size_t k = pos;
    while (k < n && cls(p[k]) < 2) ++k;  // up to the next quote, "#" or "/"
    for (size_t b = k; b > pos; --b)
      if (cls(p[b - 1]) == 0) {
        content = true;
        last = b;
        break;
      }
    if (k == n) break;
    const char c = p[k];
    if (c == '#') {
      if (!content) return {};
      break;
    }
    if (c == '/' && !quoted && k + 1 < n && p[k + 1] == '/') break;
    if (c == '"') quoted = !quoted;
    last = k + 1;  // quotes and a single "/" stay in the text without being content
    pos = k + 1;
  }
  if (!content) return {};
  return line.substr(0, last);
}

// Up to three tokens (further ones are ignored); the count of those found.
size_t tokens(std::string_view s, std::string_view (&t)[3]) {
  size_t n = 0, i = 0;
  const char *p = s.data();
  while (i < s.size() && n < 3) {
    while (i < s.size() && cls(p[i]) == 1) ++i;
    size_t b = i;
    while (i < s.size() && cls(p[i]) != 1) ++i;
    if (i > b) t[n++] = s.substr(b, i - b);
  }
  return n;
}

aclc_t *new_aclc() {
  auto *a = static_cast<aclc_t *>(std::calloc(1, sizeof(aclc_t)));
  auto **e = static_cast<aclc_entry_t **>(std::calloc(16, sizeof(aclc_entry_t *)));
  if (!a || !e) svc.fail("acl: memory", sizeof(aclc_t), 16);
  a->eye = ACLC_EYE;
  a->max = 16;
  a->entries = e;
  ++acl_cnt_created;
  if (svc.cnt_created) ++*svc.cnt_created;
  return a;
}

void free_aclc(aclc_t *a) {
  if (!a) return;
  for (int32_t i = 0; i < a->count; ++i) std::free(a->entries[i]);
  std::free(a->entries);
  a->eye = 0;
  std::free(a);
  ++acl_cnt_freed;
  if (svc.cnt_freed) ++*svc.cnt_freed;
}

void release_aclc(aclc_t *a) {
  if (a && --a->ref_count < 1) free_aclc(a);
}

// `max` grows by 4 as the record's capacity; the array underneath grows by doubling, so a long
// stanza costs no quadratic copying.
void append(aclc_t *a, aclc_entry_t *e) {
  if (a->count == a->max) {
    if (a->max >= 16 && (a->max & (a->max - 1)) == 0) {
      auto **n = static_cast<aclc_entry_t **>(std::realloc(a->entries, 2 * a->max * sizeof(aclc_entry_t *)));
      if (!n) svc.fail("acl: memory", static_cast<uintptr_t>(a->max), 4);
      a->entries = n;
    }
    a->max += 4;
  }
  a->entries[a->count++] = e;
}

uint32_t letter_bits(char c) {
  for (const PermLetter &l : letters)
    if (l.c == c) return l.bits;
  return 0;
}

// 0 and the entry, or the message index of the line's error.
int parse_entry(std::string_view content, aclc_entry_t **out) {
  *out = nullptr;
  std::string_view t[3];
  const size_t nt = tokens(content, t);
  if (nt < 2) return M_228;
  std::string_view id = t[0];
  uint8_t utype = ACL_UTYPE_NET;
  const size_t colon = id.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view type = id.substr(0, colon);
    if (type == "unix" || type == "host") utype = ACL_UTYPE_NET;
    else if (type == "none") utype = ACL_UTYPE_LOCAL;
    else return M_233;
    id.remove_prefix(colon + 1);
  }
  uint8_t otype;
  if (t[1] == "C") otype = ACL_OTYPE_C;
  else if (t[1] == "R") otype = ACL_OTYPE_R;
  else if (t[1] == "*") otype = ACL_OTYPE_ANY;
  else return M_230;
  uint32_t perms = 0;
  if (nt > 2)
    for (char c : t[2]) {
      const uint32_t bits = letter_bits(c);
      if (!bits || (perms & bits)) return M_231;
      perms |= bits;
    }
  uint16_t flags = 0;
  std::string_view user = id, host_tail;
  const std::string_view node = svc.node_id ? svc.node_id : "";
  if (utype == ACL_UTYPE_NET) {
    const size_t at = id.find('@');
    if (at == std::string_view::npos && id == "LOCALHOST") {
      user = {};
      host_tail = node;
      flags |= ACLE_F_LOCALHOST;
    } else if (at != std::string_view::npos && id.substr(at + 1) == "LOCALHOST") {
      user = id.substr(0, at + 1);
      host_tail = node;
      flags |= ACLE_F_LOCALHOST;
    }
    if (id == "*") flags |= ACLE_F_ANY;
    else if (at == std::string_view::npos) flags |= ACLE_F_HOST_ONLY;
  }
  const size_t len = user.size() + host_tail.size();
  auto *e = static_cast<aclc_entry_t *>(std::malloc(sizeof(aclc_entry_t) + len));
  if (!e) svc.fail("acl: memory", len, 0);
  e->perms = perms;
  e->otype = otype;
  e->utype = utype;
  e->flags = flags;
  // An empty view may carry no pointer at all: copy only what there is.
  if (!user.empty()) std::memcpy(e->user, user.data(), user.size());
  if (!host_tail.empty()) std::memcpy(e->user + user.size(), host_tail.data(), host_tail.size());
  e->user[len] = '\0';
  *out = e;
  return 0;
}

struct NewSet {
  std::vector<aclc_t *> per_class;
  aclc_t *other = nullptr, *deflt = nullptr;
  ~NewSet() {
    for (aclc_t *a : per_class) free_aclc(a);
    free_aclc(other);
    free_aclc(deflt);
  }
};

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...) {
  if (!svc.trace) return;
  char b[1200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  svc.trace(b);
}

int trace_level() { return svc.trace_level ? svc.trace_level() : 0; }

}  // namespace

// Counts the ACL sets installed: what was granted under an older set is checked again.
static uint32_t acl_gen = 0;
static bool file_refused = false;

namespace {
int load(int error_defaults);
}

int acl_refresh(int error_defaults) {
  const int rc = load(error_defaults);
  if (!error_defaults) file_refused = rc != 0;
  return rc;
}

int acl_file_refused(void) { return file_refused ? 1 : 0; }

void acl_set_services(const kvqd_acl_services_t *s) { svc = *s; }
void acl_set_class_acl_source(int (*fn)(kvq_resource_class_id_t, int, acl_value_t *)) { svc.class_acl = fn; }

namespace {
int load(int error_defaults) {
  NewSet ns;
  const uint32_t n = static_cast<uint32_t>(CDB_max_class_id) + 1;
  ns.per_class.assign(n, nullptr);
  Source src;
  std::string path = svc.installed_file ? svc.installed_file : "";
  if (error_defaults) {
    src.builtin_lines = 2;
    if (trace_level() >= 2) trace("acl: Using error default ACLs\n");
  } else {
    const char *tried = svc.local_file ? svc.local_file : "";
    int fd = open(tried, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      tried = path.c_str();
      fd = open(tried, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0 && errno == ENOENT) {
      src.builtin_lines = 3;
      if (trace_level() >= 2) trace("acl: Using built-in ACLs\n");
    } else if (fd < 0) {
      int e = errno;
      cu_error_arg_t a[3]{};
      a[0].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
      a[0].cu_arg_value.cu_arg_char_str = tried;
      a[1].cu_arg_type = CU_ERROR_ARG_INT;
      a[1].cu_arg_value.cu_arg_int = e;
      a[2].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
      a[2].cu_arg_value.cu_arg_char_str = std::strerror(e);
      if (svc.log) svc.log("kvqd_acl", __LINE__, M_226, m_text[0], a, 3);
      return 1;
    } else {
      path = tried;
      src.fd = fd;
      if (trace_level() >= 2) trace("acl: Using ACL file %s\n", tried);
    }
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{src.fd};

  aclc_t *cur = nullptr;
  bool in_stanza = false, any = false;
  int lineno = 0;
  std::string spill;
  std::string_view line;
  for (;;) {
    int r = src.next(line, spill);
    if (r == 0) break;
    ++lineno;
    if (r < 0) {
      // A zero byte or a read error: the whole file is refused.
      cu_error_arg_t a[3]{};
      a[0].cu_arg_type = CU_ERROR_ARG_INT;
      a[0].cu_arg_value.cu_arg_int = lineno;
      a[1].cu_arg_type = CU_ERROR_ARG_INT;
      a[1].cu_arg_value.cu_arg_int = r == -1 ? 0 : errno;
      a[2].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
      a[2].cu_arg_value.cu_arg_char_str = path.c_str();
      if (svc.log) svc.log("kvqd_acl", __LINE__, M_218, "2610-218 Internal error. Error data %1$d %2$d %3$s.\n", a, 3);
      return 1;
    }
    const std::string_view c = line_content(line);
    if (c.empty()) continue;
    if (!blank(c[0])) {
      const std::string name(c.substr(0, c.find_first_of(" \t")));
      aclc_t **slot = nullptr;
      kvq_resource_class_id_t id = cdbi_get_class_id(name.c_str(), 0);
      if (id < n && rsrc_class_ctrl_ptrs && id < num_rsrc_class_ctrl_ptrs && rsrc_class_ctrl_ptrs[id])
        slot = &ns.per_class[id];
      else if (name == "OTHER") slot = &ns.other;
      else if (name == "DEFAULT") slot = &ns.deflt;
      in_stanza = true;
      if (!slot) {
        cur = nullptr;  // an ignored stanza: its entries are checked and dropped
        continue;
      }
      if (*slot) {
        log_file_msg(M_229, path.c_str(), lineno);
        return 1;
      }
      *slot = cur = new_aclc();
      any = true;
      continue;
    }
    if (!in_stanza) {
      log_file_msg(M_227, path.c_str(), lineno);
      return 1;
    }
    aclc_entry_t *e;
    int m = parse_entry(c, &e);
    if (m) {
      log_file_msg(m, path.c_str(), lineno);
      return 1;
    }
    if (cur) append(cur, e);
    else std::free(e);
  }
  if (!any) {
    log_file_msg(M_232, path.c_str(), 0);
    return 1;
  }

  // Install: every class takes its own stanza or OTHER; the old records are released.
  aclc_t **fresh = static_cast<aclc_t **>(std::calloc(n, sizeof(aclc_t *)));
  if (!fresh) svc.fail("acl: memory", n, 0);
  for (uint32_t id = 0; id < n; ++id) {
    bool has_class = rsrc_class_ctrl_ptrs && id < num_rsrc_class_ctrl_ptrs && rsrc_class_ctrl_ptrs[id];
    aclc_t *a = ns.per_class[id];
    if (!a && has_class) a = ns.other;
    if (a) {
      ++a->ref_count;
      fresh[id] = a;
      if (a == ns.per_class[id]) ns.per_class[id] = nullptr;
    }
  }
  for (uint32_t id = 0; id < class_acls_n; ++id) release_aclc(class_acls[id]);
  std::free(class_acls);
  class_acls = fresh;
  class_acls_n = n;
  if (ns.other && ns.other->ref_count > 0) ns.other = nullptr;  // owned by its classes now
  free_aclc(default_aclc);
  default_aclc = ns.deflt;
  ns.deflt = nullptr;
  ++acl_gen;
  if (trace_level() >= 2) acl_dump();
  return 0;
}
}  // namespace

uint32_t acl_generation(void) { return acl_gen; }

void acl_reset(void) {
  for (uint32_t id = 0; id < class_acls_n; ++id) release_aclc(class_acls[id]);
  std::free(class_acls);
  class_acls = nullptr;
  class_acls_n = 0;
  free_aclc(default_aclc);
  default_aclc = nullptr;
}

const aclc_t *acl_class_aclc(kvq_resource_class_id_t id) {
  return id < class_acls_n ? class_acls[id] : nullptr;
}
const aclc_t *acl_default_aclc(void) { return default_aclc; }

void dump_acle(const aclc_t *a) {
  if (!a) return;
  trace("    \taclcp=0x%08x ref_count=%d count=%d max=%d\n",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(a)), a->ref_count, a->count, a->max);
  for (int32_t i = 0; i < a->count; ++i) {
    const aclc_entry_t *e = a->entries[i];
    trace("    \t\tperms=0x%08x otype=0x%02x utype=0x%02x flags=0x%02x user=%s\n", e->perms,
          e->otype, e->utype, e->flags, e->user);
  }
}

void acl_dump(void) {
  for (uint32_t id = 0; id < class_acls_n; ++id) {
    if (!class_acls[id] || !rsrc_class_ctrl_ptrs || id >= num_rsrc_class_ctrl_ptrs || !rsrc_class_ctrl_ptrs[id])
      continue;
    trace("acl: ACLs for class %s\n", rsrc_class_ctrl_ptrs[id]->rc.u_rc_name);
    dump_acle(class_acls[id]);
  }
  if (default_aclc) {
    trace("acl: Default ACL\n");
    dump_acle(default_aclc);
  }
}

// ---- the empty ACL template and client ACLs ------------------------------------------------

void acl_mk_empty_acl(void) {
  sec_acl_buffer_desc b{0, nullptr};
  int rc = sec_create_empty_acl(&b);
  if (rc != 0 || b.length < 0 || static_cast<size_t>(b.length) > sizeof acl_empty_acl - 4) {
    svc.fail("sec_create_empty_acl", static_cast<uintptr_t>(rc), static_cast<uintptr_t>(b.length));
    return;
  }
  uint32_t len = static_cast<uint32_t>(b.length);
  std::memset(acl_empty_acl, 0, sizeof acl_empty_acl);
  std::memcpy(acl_empty_acl, &len, 4);
  std::memcpy(acl_empty_acl + 4, b.value, len);
  std::free(b.value);
}

void *acl_dup_empty_acl(void) {
  uint32_t len;
  std::memcpy(&len, acl_empty_acl, 4);
  if (len == 0 || len > sizeof acl_empty_acl - 4) svc.fail("acl_dup_empty_acl", len, 0);
  void *p = std::malloc(4 + len);
  if (!p) svc.fail("acl_dup_empty_acl", len, 1);
  std::memcpy(p, acl_empty_acl, 4 + len);
  return p;
}

int acl_validate_input_acl(void *acl, uint32_t len) {
  if (!acl || len == 0 || len > 0x7fffffffu) return 1;
  sec_acl_buffer_desc b{static_cast<int32_t>(len), acl};
  return sec_convert_acl_to_host(1, &b) == 0 ? 0 : 1;
}

// ---- classes with per-resource ACLs ---------------------------------------------------------

void acl_set_class_list(const char *list) {
  class_list_set = list != nullptr;
  class_list = list ? list : "";
}

int acl_class_name_ok(const char *name) {
  if (!name || !*name) return 0;
  size_t n = 0;
  for (const char *p = name; *p; ++p, ++n) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(std::isalnum(c) || c == '_' || c == '.') || n >= 255) return 0;
  }
  return 1;
}

// The list names classes separated by anything that cannot be part of a class name (commas,
// blanks); a class qualifies only as a whole name of it, never as a part of a longer one.
int acl_is_supported_class(const char *name) {
  if (!class_list_set || !acl_class_name_ok(name)) return 0;
  const std::string &l = class_list;
  size_t i = 0;
  while (i < l.size()) {
    while (i < l.size() && !acl_class_name_ok(std::string(1, l[i]).c_str())) ++i;
    size_t b = i;
    while (i < l.size() && acl_class_name_ok(std::string(1, l[i]).c_str())) ++i;
    if (i > b && l.compare(b, i - b, name) == 0) return 1;
  }
  return 0;
}
