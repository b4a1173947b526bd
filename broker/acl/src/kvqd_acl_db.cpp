// Per-resource ACLs: two registry tables per class that keeps them, opened or created at
// start-up (a new class table takes the class's file ACLs once), and the single-ACL reads,
// writes and deletes of the command engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "kvqd_acl.h"
#include "kvqd_acl_int.h"
#include "vn/sec_acl.h"
#include "vn/sr.h"

using namespace kvqd_acl;

namespace {

const char kMount[] = "/KVQ";
const char kFsPath[] = "/var/vn/IW/registry/local_tree";
const char kHandleCol[] = "ResourceHandle";
const char *const kKindCol[4] = {"ResourceACL", "ResourceInitialACL", "ResourceSharedACL", "ClassACL"};

sr_tree_t *KVQ_tree;
struct Tables {
  sr_table_t *cls = nullptr, *rsrc = nullptr;
  uint64_t cls_seen = 0, rsrc_seen = 0;  // the read pass that last looked at each file
};
uint64_t g_pass = 0, g_passes = 0;  // the read pass under way (0: none), and the last one begun

// The last ACL a pass read, handed out again while the pass lasts and nothing was written: a
// pass often asks one ACL for each of many commands (the class ACL of a group of gets).
struct LastRead {
  uint64_t pass = 0;  // 0: none
  const sr_table_t *table = nullptr;
  int kind = 0;
  vn_resource_handle_t rh{};
  vn_binary_t *value = nullptr;
  void forget() {
    pass = 0;
    std::free(value);
    value = nullptr;
  }
  bool is(uint64_t p, const sr_table_t *t, int k, const vn_resource_handle_t *h) const {
    return pass && pass == p && table == t && kind == k && std::memcmp(&rh, h, sizeof rh) == 0;
  }
};
LastRead g_last;

vn_binary_t *binary_copy(const vn_binary_t *v) {
  const size_t n = sizeof(vn_binary_t) + (v ? v->length : 0);
  auto *c = static_cast<vn_binary_t *>(std::malloc(n));
  if (!c) svc.fail("acl_get_acl", n, 2);
  if (v) std::memcpy(c, v, n);
  else c->length = 0;
  return c;
}

// Inside a pass only: outside one every read looks at the file.
void remember(const sr_table_t *t, int kind, const vn_resource_handle_t *rh, const vn_binary_t *v) {
  if (!g_pass) return;
  g_last.forget();
  g_last.value = binary_copy(v);
  g_last.pass = g_pass;
  g_last.table = t;
  g_last.kind = kind;
  std::memcpy(&g_last.rh, rh, sizeof g_last.rh);
}
// Open for the daemon's life and never destroyed: what runs while the process exits still
// finds the tables, and they stay reachable to the end.
std::map<kvq_resource_class_id_t, Tables> &tables = *new std::map<kvq_resource_class_id_t, Tables>;

// The caller's line goes with the entry (std::source_location is not in every compiler used).
void log218_at(int line, int a, int b, const char *text) {
  cu_error_arg_t x[3]{};
  x[0].cu_arg_type = CU_ERROR_ARG_INT;
  x[0].cu_arg_value.cu_arg_int = a;
  x[1].cu_arg_type = CU_ERROR_ARG_INT;
  x[1].cu_arg_value.cu_arg_int = b;
  x[2].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  x[2].cu_arg_value.cu_arg_char_str = text;
  if (svc.log) svc.log("kvqd_acl_db", line, 137, "2610-218 Internal error. Error data %1$d %2$d %3$s.\n", x, 3);
}

#define log218(a, b, text) log218_at(__LINE__, (a), (b), (text))

sr_column_t col(const char *name, vn_data_type_t t, int q) {
  sr_column_t c{};
  c.name = const_cast<char *>(name);
  c.type = t;
  c.qualifier = static_cast<sr_qualifier_t>(q);
  return c;
}

int tables_in_error(Tables &t, int rc_cls, int rc_rsrc) {
  if ((rc_cls == 0 && rc_rsrc == 0) || (rc_cls == 200 && rc_rsrc == 200)) return 0;
  if (t.cls) sr_close_table_1(t.cls);
  if (t.rsrc) sr_close_table_1(t.rsrc);
  t = Tables{};
  return 1;
}

// The file entry's identity as written: "LOCALHOST" back where loading put the node id.
std::string file_identity(const aclc_entry_t *e) {
  std::string id = e->user;
  if (!(e->flags & ACLE_F_LOCALHOST)) return id;
  size_t at = id.find('@');
  return at == std::string::npos ? "LOCALHOST" : id.substr(0, at + 1) + "LOCALHOST";
}

void add_entry(const aclc_entry_t *e, sec_acl_buffer_desc *cls, sec_acl_buffer_desc *rsrc) {
  uint8_t type;
  const char *mech = nullptr;
  std::string id = file_identity(e);
  if (e->utype == ACL_UTYPE_LOCAL) {
    type = 4;
    mech = "none";
  } else if (id == "UNAUTHENT") {
    type = 1;
    id.clear();
  } else {
    type = (id == "*" || id.find('@') == std::string::npos) ? 8 : 4;
    mech = "unix";
  }
  sec_acle_t acle = nullptr;
  if (sec_create_acle(type, e->perms, mech, type == 1 ? nullptr : id.c_str(), &acle) != 0) return;
  if (e->otype & ACL_OTYPE_C) sec_add_acle_to_acl2(acle, cls);
  if (e->otype & ACL_OTYPE_R) sec_add_acle_to_acl2(acle, rsrc);
  sec_release_acle(acle);
}

void migrate_acls(const rsrc_class_ctrl *cc) {
  sec_acl_buffer_desc cls{0, nullptr}, rsrc{0, nullptr};
  for (const aclc_t *a : {acl_class_aclc(cc->rc.rc_class_id), acl_default_aclc()})
    if (a && a->eye == ACLC_EYE)
      for (int32_t i = 0; i < a->count; ++i) add_entry(a->entries[i], &cls, &rsrc);
  void *stored = nullptr;
  if (cls.length > 0 && acl_set_acl(cc->rc.rc_class_id, &cc->class_rh, 3, static_cast<uint32_t>(cls.length), cls.value, &stored) == 0)
    std::free(stored);
  stored = nullptr;
  if (rsrc.length > 0 && acl_set_acl(cc->rc.rc_class_id, &cc->class_rh, 2, static_cast<uint32_t>(rsrc.length), rsrc.value, &stored) == 0)
    std::free(stored);
  std::free(cls.value);
  std::free(rsrc.value);
}

// Table and column of a kind; null when the class has no open table for it. `seen`: the read
// pass that last looked at the table's file.
sr_table_t *table_for(kvq_resource_class_id_t id, int kind, uint64_t **seen = nullptr) {
  if (kind < 0 || kind > 3) return nullptr;
  auto it = tables.find(id);
  if (it == tables.end()) return nullptr;
  if (seen) *seen = kind == 0 ? &it->second.rsrc_seen : &it->second.cls_seen;
  return kind == 0 ? it->second.rsrc : it->second.cls;
}

void trace_acl(const char *what, kvq_resource_class_id_t id, int kind, uint32_t len) {
  if (!svc.trace || !svc.trace_level || svc.trace_level() < 2) return;
  char b[200];
  std::snprintf(b, sizeof b, "acl: %s class %u kind %d column %s length %u\n", what, id, kind, kKindCol[kind], len);
  svc.trace(b);
}

}  // namespace

char *make_table_name(char *buf, size_t size, const char *class_name, const char *table) {
  int n = std::snprintf(buf, size, "%s/ZRQ/%s/%s", kMount, class_name, table);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    log218(static_cast<int>(size), 0, class_name);
    return nullptr;
  }
  for (char *p = buf; *p; ++p)
    if (*p == '.') *p = '_';
  return buf;
}

void acl_load_db(void) {
  acl_close_db();
  g_last.forget();  // a load again starts from what is on disk, not over the tables still open
  int rc = sr_open_tree_1(&KVQ_tree, 0, 0, 0);
  if (rc != 0) {
    log218(rc, 0, "sr_open_tree");
    return;
  }
  rc = sr_mount_local_tree_1(KVQ_tree, kMount, kFsPath, 0);
  if (rc != 0) {
    sr_close_tree_1(KVQ_tree);
    KVQ_tree = nullptr;
    log218(rc, 0, "sr_mount_local_tree");
    return;
  }
  static const sr_column_t cls_cols[4] = {col(kHandleCol, VN_RSRC_HANDLE_PTR, 3), col("ClassACL", VN_BINARY_PTR, 2),
                                          col("ResourceInitialACL", VN_BINARY_PTR, 2), col("ResourceSharedACL", VN_BINARY_PTR, 2)};
  static const sr_column_t rsrc_cols[2] = {col(kHandleCol, VN_RSRC_HANDLE_PTR, 3), col("ResourceACL", VN_BINARY_PTR, 2)};
  for (uint32_t i = 0; sorted_rsrc_class_ctrl_ptrs && i < CDB_number_classes; ++i) {
    const rsrc_class_ctrl *cc = sorted_rsrc_class_ctrl_ptrs[i];
    if (!cc || !(cc->flags & RCC_RSRC_ACLS)) continue;
    // Class names come from class definitions, peers' too: only class-name syntax becomes a
    // table name.
    if (!acl_class_name_ok(cc->rc.u_rc_name)) {
      log218(0, 0, cc->rc.u_rc_name ? cc->rc.u_rc_name : "");
      continue;
    }
    char cname[512], rname[512];
    if (!make_table_name(cname, sizeof cname, cc->rc.u_rc_name, "ClassACLs") ||
        !make_table_name(rname, sizeof rname, cc->rc.u_rc_name, "ResourceACLs"))
      continue;
    Tables t;
    int r1 = sr_open_table_1(KVQ_tree, cname, 3, &t.cls);
    if (r1 != 0 && r1 != 200) log218(r1, 0, cname);
    int r2 = sr_open_table_1(KVQ_tree, rname, 3, &t.rsrc);
    if (r2 != 0 && r2 != 200) log218(r2, 0, rname);
    if (tables_in_error(t, r1, r2)) continue;
    if (r1 == 0) {
      tables[cc->rc.rc_class_id] = t;
      continue;
    }
    r1 = sr_create_table_1(KVQ_tree, cname, cls_cols, 4, 3, &t.cls);
    if (r1 != 0) log218(r1, 1, cname);
    r2 = sr_create_table_1(KVQ_tree, rname, rsrc_cols, 2, 3, &t.rsrc);
    if (r2 != 0) log218(r2, 1, rname);
    if (tables_in_error(t, r1, r2) || r1 != 0) continue;
    tables[cc->rc.rc_class_id] = t;
    migrate_acls(cc);
  }
}

void acl_close_db(void) {
  g_last.forget();
  for (auto &[id, t] : tables) {
    if (t.cls) sr_close_table_1(t.cls);
    if (t.rsrc) sr_close_table_1(t.rsrc);
  }
  tables.clear();
  if (KVQ_tree) sr_close_tree_1(KVQ_tree);
  KVQ_tree = nullptr;
}

int acl_has_tables(kvq_resource_class_id_t id) { return tables.count(id) != 0; }

int acl_set_acl(kvq_resource_class_id_t id, const vn_resource_handle_t *rh, int kind, uint32_t len,
                const void *acl, void **stored) {
  *stored = nullptr;
  sr_table_t *t = table_for(id, kind);
  if (!t || !rh || (len && !acl) || len > 0x7fffffffu) return 1;
  g_last.forget();
  trace_acl("set", id, kind, len);
  auto *v = static_cast<vn_binary_t *>(std::malloc(sizeof(vn_binary_t) + len));
  if (!v) svc.fail("acl_set_acl", len, 0);
  v->length = len;
  if (len) std::memcpy(v->data, acl, len);
  // Only a whole, valid ACL is stored (an empty value stands for none).
  if (len && acl_validate_input_acl(v->data, len) != 0) {
    log218(42, kind, kKindCol[kind]);
    std::free(v);
    return 1;
  }
  vn_value_t key{}, val{};
  key.ptr_rsrc_handle = const_cast<vn_resource_handle_t *>(rh);
  val.ptr_binary = v;
  int rc = sr_set_field_by_key_1(t, key, kKindCol[kind], &val);
  int adding = 0;
  if (rc == 202) {
    adding = 0x8000;
    const char *cols[2] = {kHandleCol, kKindCol[kind]};
    const vn_value_t *vals[2] = {&key, &val};
    rc = sr_add_row_1(t, cols, vals, 2);
  }
  if (rc != 0) {
    log218(rc, kind + adding, kKindCol[kind]);
    std::free(v);
    return 1;
  }
  *stored = v;
  return 0;
}

int acl_get_acl(kvq_resource_class_id_t id, const vn_resource_handle_t *rh, int kind, void **value) {
  *value = nullptr;
  uint64_t *seen = nullptr;
  sr_table_t *t = table_for(id, kind, &seen);
  if (!t || !rh) return 1;
  vn_value_t key{}, out{};
  key.ptr_rsrc_handle = const_cast<vn_resource_handle_t *>(rh);
  if (g_last.is(g_pass, t, kind, rh)) {
    *value = binary_copy(g_last.value);
    trace_acl("get", id, kind, g_last.value->length);
    return 0;
  }
  const char *col = kKindCol[kind];
  const bool as_seen = g_pass && *seen == g_pass;
  int rc = sr_get_fields_by_key_1(t, key, as_seen ? SR_GET_AS_SEEN : 0, &col, 1, &out);
  if (rc == 0 || rc == 202) *seen = g_pass;
  if (rc == 202 && kind == 0) {
    auto *v = static_cast<vn_binary_t *>(std::calloc(1, sizeof(vn_binary_t)));
    if (!v) svc.fail("acl_get_acl", 0, 0);
    *value = v;
    remember(t, kind, rh, v);
    trace_acl("get", id, kind, 0);
    return 0;
  }
  if (rc != 0) {
    log218(rc, kind, kKindCol[kind]);
    return 1;
  }
  // A stored value is used only when it holds a valid ACL; a damaged one reads as a failure,
  // which leaves the resource with an ACL that permits nothing.
  vn_binary_t *v = out.ptr_binary;
  if (v && v->length && acl_validate_input_acl(v->data, v->length) != 0) {
    log218(42, kind, kKindCol[kind]);
    std::free(v);
    return 1;
  }
  if (!v) {
    v = static_cast<vn_binary_t *>(std::calloc(1, sizeof(vn_binary_t)));
    if (!v) svc.fail("acl_get_acl", 0, 1);
  }
  remember(t, kind, rh, v);
  trace_acl("get", id, kind, v->length);
  *value = v;
  return 0;
}

void acl_reads_begin(void) { g_pass = ++g_passes; }
void acl_reads_end(void) {
  g_pass = 0;
  g_last.forget();
}

void acl_unset_acl(kvq_resource_class_id_t id, const vn_resource_handle_t *rh) {
  sr_table_t *t = table_for(id, 0);
  if (!t || !rh) return;
  g_last.forget();
  // Built from the handle's numbers alone.
  char sel[160];
  std::snprintf(sel, sizeof sel, "%s == \"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"", kHandleCol, vn_rh_half(rh, 0),
                vn_rh_half(rh, 1), rh->id[0], rh->id[1], rh->id[2], rh->id[3]);
  int rc = sr_delete_rows_1(t, sel);
  if (rc != 0) log218(rc, 0, sel);
}
