// Registry tables over the registry library; selections bound through the expression library.
#include "vn/rmf_tables.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn/cu_error.h"
#include "vn/cu_sys.h"
#include "vn/rmf_errors.h"
#include "vn/small_buf.h"
#include "vn/vorn_base.h"

namespace vorn_rmf {

namespace {

// Turns a library return code into an exception and never returns. A missing table gets its own
// type, RMNoTable, so callers can tell it from other failures. The recorded line is the one in
// here, so function and call are what identify the failing place.
[[noreturn]] void sr_fail(const char* function, const char* call, int rc) {
  if (rc == SR_TABLE_NOT_FOUND) throw RMNoTable(call);
  throw RMOperError(function, __LINE__, __FILE__, call, rc);
}

// Builds the key union from an untyped pointer. For handles and strings the pointer itself is the
// key and is borrowed, so it has to outlive the library call; for integers it points at the
// number, which is copied with memcpy so it need not be aligned. Other types throw with the type
// as the code.
vn_value_t key_value(const void* key, vn_data_type_t type) {
  vn_value_t v{};
  switch (type) {
    case VN_RSRC_HANDLE_PTR: v.ptr_rsrc_handle = static_cast<vn_resource_handle*>(const_cast<void*>(key)); break;
    case VN_CHAR_PTR: v.ptr_char = static_cast<char*>(const_cast<void*>(key)); break;
    case VN_INT32: std::memcpy(&v.val_int32, key, 4); break;
    case VN_UINT32: std::memcpy(&v.val_uint32, key, 4); break;
    case VN_INT64: std::memcpy(&v.val_int64, key, 8); break;
    case VN_UINT64: std::memcpy(&v.val_uint64, key, 8); break;
    default: throw RMOperError("RMBaseTable", __LINE__, __FILE__, "keyType", int(type));
  }
  return v;
}

// Names a selection may use: the table's columns, then the local node's id and the domain.
struct SelectCtx {
  const std::vector<std::string>* cols;
  const std::vector<vn_data_type_t>* types;
  char node[24];
};

// Gives a name its id and type while a selection is compiled; 0 means found, 1 unknown. Columns
// take their index and the two framework names the ids just after them: with 5 columns, __NodeID
// is 5 and __ActivePeerDomain 6. map_name reverses the same numbering, so the two must change
// together. Columns are searched first, so a column of the same name wins.
int resolve(void* ctx, const char* name, uint32_t, int32_t parent, cu_expr_name_t* answer) {
  auto* c = static_cast<SelectCtx*>(ctx);
  if (parent != -1) return 1;
  for (size_t i = 0; i < c->cols->size(); ++i)
    if ((*c->cols)[i] == name) {
      answer->id = int32_t(i);
      answer->data_type = (*c->types)[i];
      return 0;
    }
  if (std::strcmp(name, "__NodeID") == 0) {
    answer->id = int32_t(c->cols->size());
    answer->data_type = VN_UINT64;
    return 0;
  }
  if (std::strcmp(name, "__ActivePeerDomain") == 0) {
    answer->id = int32_t(c->cols->size() + 1);
    answer->data_type = VN_CHAR_PTR;
    return 0;
  }
  return 1;
}

// The two framework names are written as their values: the registry knows only columns.
const char* map_name(void* ctx, int32_t id, int32_t, int32_t) {
  auto* c = static_cast<SelectCtx*>(ctx);
  if (id >= 0 && size_t(id) < c->cols->size()) return (*c->cols)[size_t(id)].c_str();
  // A negative id turns into a huge size_t here, matches neither extra id and ends as nullptr.
  if (size_t(id) == c->cols->size()) return c->node;
  if (size_t(id) == c->cols->size() + 1) return "\"\"";  // the node-local cluster
  return nullptr;
}

[[noreturn]] void expr_fail(const char* function) {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  vorn_base::CErrorException x(function, __LINE__, __FILE__, e);
  cu_rel_error_1(e);
  throw x;
}

}  // namespace

// ---- RMTree ----

RMTree::RMTree(const char* path) : path_(path ? path : "/var/vn/IW/registry/local_tree") {
  if (cu_get_node_id_1(&nodeId_) != 0) nodeId_ = 0;
}

RMTree::~RMTree() {
  if (tree_) sr_close_tree_1(tree_);
}

// Mounts are counted: only the first call does any work, and a failure puts the count back to 0 so
// the next call tries again. After two mounts the first unmountTree goes from 2 to 1 and leaves
// the mount; the second reaches 0 and removes it.
void RMTree::mountTree() {
  std::lock_guard<std::mutex> g(m_);
  if (mounts_++ > 0) return;
  int rc = 0;
  // The tree handle outlives an unmount, so a later mount reuses it; the destructor closes it.
  if (!tree_ && (rc = sr_open_tree_1(&tree_, 0, 0, 0)) != 0) {
    mounts_ = 0;
    sr_fail("RMTree::mountTree", "sr_open_tree_1", rc);
  }
  if ((rc = sr_mount_local_tree_1(tree_, "/", path_.c_str(), 0)) != 0 && rc != SR_MOUNT_EXISTS) {
    mounts_ = 0;
    sr_fail("RMTree::mountTree", "sr_mount_local_tree_1", rc);
  }
}

void RMTree::unmountTree() {
  std::lock_guard<std::mutex> g(m_);
  // The zero test comes first so that a surplus unmount cannot take the count below zero.
  if (mounts_ == 0 || --mounts_ > 0) return;
  sr_unmount_local_tree_1(tree_, "/");  // open tables keep working (the library's promise)
}

// Hands out the handle only while mounted. The lock covers the check, not the later use, so the
// caller has to keep its mount for as long as it needs the tree.
sr_tree_t* RMTree::srTree() {
  std::lock_guard<std::mutex> g(m_);
  if (!tree_ || mounts_ == 0) throw RMOperError("RMTree", __LINE__, __FILE__, "mountTree", SR_NOT_MOUNTED);
  return tree_;
}

RMBaseTable* RMTree::openServerTable(const char* name, int mode) {
  sr_table_t* t = nullptr;
  int rc = sr_open_table_1(srTree(), name, mode == 1 ? SR_READ : SR_READ_WRITE, &t);
  if (rc == SR_TABLE_NOT_FOUND) throw RMNoTable(name);
  if (rc != 0) sr_fail("RMTree::openServerTable", "sr_open_table_1", rc);
  return new RMCachedTable(this, t, name);
}

void RMTree::closeTable(RMBaseTable* t) { delete t; }

// ---- RMReadScope ----

namespace {
thread_local uint64_t tl_scope = 0;
// g_scopes numbers the scopes from 1, keeping 0 free for "no scope"; g_writes is shared by all
// table objects in the process, so a write through one also makes the others read again.
std::atomic<uint64_t> g_scopes{0}, g_writes{0};
}  // namespace

// Only the outermost scope on a thread sets and clears the number. If it got 7, a nested one sees
// 7, keeps outer_ false and leaves 7 in place when it ends.
RMReadScope::RMReadScope() : outer_(tl_scope == 0) {
  if (outer_) tl_scope = ++g_scopes;
}

RMReadScope::~RMReadScope() {
  if (outer_) tl_scope = 0;
}

// ---- RMBaseTable ----

RMBaseTable::RMBaseTable(RMTree* tree, sr_table_t* t, std::string name) : tree_(tree), t_(t), name_(std::move(name)) {}

RMBaseTable::~RMBaseTable() {
  if (t_) sr_close_table_1(t_);
}

// The write methods call this before testing the return code, so a failed call drops the cached
// state too.
void RMBaseTable::wrote() {
  ++g_writes;
  scope_ = 0;
}

// Brings rows_, colNames_, colTypes_ and seen_ up to date in steps of rising cost: nothing inside
// a read scope without new writes, then the metadata without columns, then with columns if the
// change counter moved. Lookups of columns and row counts rely on it having run first.
void RMBaseTable::refresh() {  // under m_: every caller holds it already
  // Loaded before the metadata is read: a write landing in between leaves an older number in
  // writes_, and the next call reads again.
  const uint64_t writes = g_writes.load();
  // Outside a scope tl_scope is 0 and this never returns early. In scope 5 with writes_ at 12, a
  // second call returns here; a write makes the count 13 and forces a read. Writes by other
  // processes are not counted, so a scope may keep showing the state it first read.
  if (tl_scope && scope_ == tl_scope && writes_ == writes) return;
  scope_ = tl_scope;
  writes_ = writes;
  sr_table_metadata_t* md = nullptr;
  int rc = sr_get_table_metadata_1(t_, 0, &md);
  if (rc != 0) sr_fail("RMBaseTable::refresh", "sr_get_table_metadata_1", rc);
  uint64_t cc = md->change_counter;
  rows_ = md->num_rows;
  sr_free_table_metadata_1(md);
  if (cc == seen_) return;
  if ((rc = sr_get_table_metadata_1(t_, 1, &md)) != 0) sr_fail("RMBaseTable::refresh", "sr_get_table_metadata_1", rc);
  colNames_.clear();
  colTypes_.clear();
  for (uint32_t i = 0; i < md->num_columns; ++i) {
    colNames_.emplace_back(md->columns[i].name);
    colTypes_.push_back(md->columns[i].type);
  }
  // The table may have moved on between the two reads, so count and counter are both taken from
  // the one that gave the columns.
  rows_ = md->num_rows;
  seen_ = md->change_counter;
  sr_free_table_metadata_1(md);
}

uint32_t RMBaseTable::getNumRows() {
  std::lock_guard<std::recursive_mutex> g(m_);
  refresh();
  return rows_;
}

uint64_t RMBaseTable::getChangeCounter() {
  std::lock_guard<std::recursive_mutex> g(m_);
  refresh();
  return seen_;
}

vn_data_type_t RMBaseTable::typeOf(const char* col) {
  for (size_t i = 0; i < colNames_.size(); ++i)
    if (std::strcmp(colNames_[i].c_str(), col) == 0) return colTypes_[i];  // no length of col first
  throw RMOperError("RMBaseTable", __LINE__, __FILE__, "column", SR_COLUMN_NOT_FOUND);
}

vn_data_type_t RMBaseTable::typeOf(const char* col, uint32_t i) {
  // A listing reads the same columns of every row, in the same order.
  thread_local size_t hint[8];
  // hint[i] remembers where this thread last found the i-th column asked for. All tables on the
  // thread share it, so the index is checked against this table's size and the name compared
  // again: a 9 left by a wide table is passed over in one with 4 columns. A wrong hint costs a
  // search, not a wrong type.
  if (i < 8 && hint[i] < colNames_.size() && std::strcmp(colNames_[hint[i]].c_str(), col) == 0)
    return colTypes_[hint[i]];
  for (size_t k = 0; k < colNames_.size(); ++k)
    if (std::strcmp(colNames_[k].c_str(), col) == 0) {
      if (i < 8) hint[i] = k;
      return colTypes_[k];
    }
  return typeOf(col);  // throws
}

void RMBaseTable::getValues(uint32_t row, const char* const* cols, uint32_t n, vn_data_type_t* types,
                            vn_value_t* vals) {
  std::lock_guard<std::recursive_mutex> g(m_);
  refresh();
  // Types come first: an unknown column throws before any value has been fetched, so there is
  // nothing to free.
  for (uint32_t i = 0; i < n; ++i) types[i] = typeOf(cols[i]);
  int rc = sr_get_fields_by_index_1(t_, row, SR_GET_AS_SEEN, cols, n, vals);
  if (rc != 0) sr_fail("RMBaseTable::getValues", "sr_get_fields_by_index_1", rc);
}

void RMBaseTable::getValuesByKey(const void* key, vn_data_type_t keyType, const char* const* cols, uint32_t n,
                                 vn_data_type_t* types, vn_value_t* vals) {
  std::lock_guard<std::recursive_mutex> g(m_);
  refresh();
  vn_value_t k = key_value(key, keyType);
  for (uint32_t i = 0; i < n; ++i) types[i] = typeOf(cols[i], i);
  int rc = sr_get_fields_by_key_1(t_, k, SR_GET_AS_SEEN, cols, n, vals);
  if (rc != 0) sr_fail("RMBaseTable::getValuesByKey", "sr_get_fields_by_key_1", rc);
}

// Like getValuesByKey, but the values go to fn instead of into an array of the caller's. types is
// filled before fn runs, so fn may consult it; m_ is held meanwhile, which keeps other threads out
// of this table object.
void RMBaseTable::readValuesByKey(const void* key, vn_data_type_t keyType, const char* const* cols, uint32_t n,
                                  vn_data_type_t* types, void (*fn)(void* arg, const vn_value_t* vals), void* arg) {
  std::lock_guard<std::recursive_mutex> g(m_);
  refresh();
  vn_value_t k = key_value(key, keyType);
  for (uint32_t i = 0; i < n; ++i) types[i] = typeOf(cols[i], i);
  int rc = sr_i_get_fields_in_place(t_, k, SR_GET_AS_SEEN, cols, n, fn, arg);
  if (rc != 0) sr_fail("RMBaseTable::getValuesByKey", "sr_get_fields_by_key_1", rc);
}

void RMBaseTable::readRowsByKey(const void* const* keys, uint32_t nk, vn_data_type_t keyType, const char* const* cols,
                                uint32_t n, vn_data_type_t* types, int (*fn)(void* arg, uint32_t k, const vn_value_t* vals),
                                void* arg) {
  std::lock_guard<std::recursive_mutex> g(m_);
  refresh();
  for (uint32_t i = 0; i < n; ++i) types[i] = typeOf(cols[i], i);
  vn::SmallBuf<vn_value_t, 64> k(nk);
  for (uint32_t i = 0; i < nk; ++i) k[i] = key_value(keys[i], keyType);
  int rc = sr_i_get_rows_in_place(t_, k.data(), nk, SR_GET_AS_SEEN, cols, n, fn, arg);
  if (rc != 0) sr_fail("RMBaseTable::readRowsByKey", "sr_i_get_rows_in_place", rc);
}

void RMBaseTable::setValuesByKey(const void* key, vn_data_type_t keyType, const char* const* cols,
                                 const vn_data_type_t*, const vn_value_t* vals, uint32_t n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::vector<const vn_value_t*> p;
  for (uint32_t i = 0; i < n; ++i) p.push_back(&vals[i]);
  int rc = sr_set_fields_by_key_1(t_, key_value(key, keyType), cols, p.data(), n);
  wrote();
  if (rc != 0) sr_fail("RMBaseTable::setValuesByKey", "sr_set_fields_by_key_1", rc);
}

void RMBaseTable::setValues(uint32_t row, const char* const* cols, const vn_data_type_t* types, const vn_value_t* vals,
                            uint32_t n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  // The row is found by its key: one update of the named columns.
  sr_table_metadata_t* md = nullptr;
  int rc = sr_get_table_metadata_1(t_, 1, &md);
  if (rc != 0) sr_fail("RMBaseTable::setValues", "sr_get_table_metadata_1", rc);
  std::string key;
  vn_data_type_t keyType = VN_UNKNOWN;
  for (uint32_t i = 0; i < md->num_columns; ++i)
    if (md->columns[i].qualifier == SR_PRIMARY_KEY) key = md->columns[i].name, keyType = md->columns[i].type;
  uint32_t rows = md->num_rows;
  sr_free_table_metadata_1(md);
  if (key.empty()) throw RMOperError("RMBaseTable::setValues", __LINE__, __FILE__, "no key column", SR_COLUMN_NOT_FOUND);
  // Rows run from 0 to rows - 1: with 3 rows, 3 is refused. The row number travels as the error
  // code.
  if (row >= rows) throw RMOperError("RMBaseTable::setValues", __LINE__, __FILE__, "row", int(row));
  vn_value_t k{};
  if ((rc = sr_get_field_by_index_1(t_, row, key.c_str(), &k)) != 0) sr_fail("RMBaseTable::setValues", "sr_get_field_by_index_1", rc);
  std::vector<const vn_value_t*> p;
  for (uint32_t i = 0; i < n; ++i) p.push_back(&vals[i]);
  rc = sr_set_fields_by_key_1(t_, k, cols, p.data(), n);
  wrote();
  // A pointer key came back as a block of its own. It is freed before rc is tested, so the throw
  // below does not leak it.
  if (keyType >= VN_CHAR_PTR) free(k.ptr_void);
  (void)types;
  if (rc != 0) sr_fail("RMBaseTable::setValues", "sr_set_fields_by_key_1", rc);
}

// Reads the library's metadata directly, past the cached state. The record's name and columns
// point into md, so md is kept in the record and lives until releaseMetadata.
void RMBaseTable::getMetadata(RMTableMetadata** out) {
  std::lock_guard<std::recursive_mutex> g(m_);
  sr_table_metadata_t* md = nullptr;
  int rc = sr_get_table_metadata_1(t_, 1, &md);
  if (rc != 0) sr_fail("RMBaseTable::getMetadata", "sr_get_table_metadata_1", rc);
  auto* m = static_cast<RMTableMetadata*>(malloc(sizeof(RMTableMetadata)));
  if (!m) {
    sr_free_table_metadata_1(md);
    throw vorn_base::CNoMemory();
  }
  *m = RMTableMetadata{md->name, md->num_rows, md->num_columns, md->change_counter, md->properties, md->columns, md};
  *out = m;
}

void RMBaseTable::releaseMetadata(RMTableMetadata* md) {
  if (!md) return;
  sr_free_table_metadata_1(md->own);
  free(md);
}

void RMBaseTable::fetchRows(RMRowSet** out) {
  std::lock_guard<std::recursive_mutex> g(m_);
  refresh();
  uint32_t nc = uint32_t(colNames_.size()), nr = rows_;
  // One block: the record, the name pointers, the names, the types, the values; pointer
  // values stay blocks of their own (releaseRows frees them).
  size_t names = 0;
  for (const std::string& c : colNames_) names += c.size() + 1;
  // Offsets are rounded up to 8 where pointers or values start: 44 becomes 51 & ~7 = 48. The names
  // lie last, as characters need no alignment.
  size_t at_ptrs = (sizeof(RMRowSet) + 7) & ~size_t(7), at_types = at_ptrs + nc * sizeof(char*),
         at_vals = (at_types + nc * sizeof(vn_data_type_t) + 7) & ~size_t(7),
         at_names = at_vals + size_t(nr) * nc * sizeof(vn_value_t);
  auto* b = static_cast<uint8_t*>(calloc(1, at_names + names + 1));
  if (!b) throw vorn_base::CNoMemory();
  auto* rs = reinterpret_cast<RMRowSet*>(b);
  auto** ptrs = reinterpret_cast<const char**>(b + at_ptrs);
  auto* types = reinterpret_cast<vn_data_type_t*>(b + at_types);
  auto* vals = reinterpret_cast<vn_value_t*>(b + at_vals);
  char* text = reinterpret_cast<char*>(b + at_names);
  for (uint32_t c = 0; c < nc; ++c) {
    memcpy(text, colNames_[c].c_str(), colNames_[c].size() + 1);
    ptrs[c] = text;
    text += colNames_[c].size() + 1;
    types[c] = colTypes_[c];
  }
  *rs = RMRowSet{nr, nc, ptrs, types, vals};
  for (uint32_t r = 0; r < nr; ++r) {
    int rc = sr_get_fields_by_index_1(t_, r, SR_GET_AS_SEEN, ptrs, nc, &vals[size_t(r) * nc]);
    if (rc != 0) {
      rs->numRows = r;  // the rows read so far are released; this one left nothing
      releaseRows(rs);
      sr_fail("RMBaseTable::fetchRows", "sr_get_fields_by_index_1", rc);
    }
  }
  *out = rs;
}

void RMBaseTable::releaseRows(RMRowSet* rs) {
  if (!rs) return;
  for (uint32_t r = 0; r < rs->numRows; ++r)
    for (uint32_t c = 0; c < rs->numColumns; ++c)
      if (rs->types[c] >= VN_CHAR_PTR) free(rs->values[size_t(r) * rs->numColumns + c].ptr_void);
  free(rs);
}

void RMBaseTable::addRow(const char* const* cols, const vn_value_t* vals, const vn_data_type_t*, uint32_t n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::vector<const vn_value_t*> p;
  for (uint32_t i = 0; i < n; ++i) p.push_back(&vals[i]);
  int rc = sr_add_row_1(t_, cols, p.data(), n);
  wrote();
  if (rc != 0) sr_fail("RMBaseTable::addRow", "sr_add_row_1", rc);
}

// Turns a selection into text the registry understands: it is compiled with the bound values and
// this table's columns, then expanded back to text with map_name supplying the names. On node
// 0x1a, __NodeID becomes 0x000000000000001a. A null or empty selection gives an empty string.
std::string RMBaseTable::boundSelection(const char* select, const cu_expr_param_t* binds, uint32_t nb) {
  if (!select || !*select) return "";
  std::lock_guard<std::recursive_mutex> g(m_);
  refresh();
  SelectCtx ctx{&colNames_, &colTypes_, {}};
  snprintf(ctx.node, sizeof ctx.node, "0x%016llx", static_cast<unsigned long long>(tree_ ? tree_->nodeId() : 0));
  cu_expr_t* e = nullptr;
  if (cu_comp_expr_1(select, CU_EXPR_NATIVE, resolve, &ctx, &e, nullptr, binds, nb) != 0)
    expr_fail("RMBaseTable::select");
  char* text = nullptr;
  int rc = cu_expand_expr_1(e, 0, &text, nullptr, 0, &ctx, map_name, nullptr, nullptr);
  cu_free_expr_1(e);
  if (rc != 0) expr_fail("RMBaseTable::select");
  std::string out(text);
  free(text);
  return out;
}

// The result is the difference between the row counts before and after. wrote() in between makes
// the second count a fresh read even inside a read scope.
uint32_t RMBaseTable::deleteRows(const char* select, const cu_expr_param_t* binds, uint32_t nb) {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::string s = boundSelection(select, binds, nb);
  uint32_t before = getNumRows();
  int rc = sr_delete_rows_1(t_, s.c_str());
  wrote();
  if (rc == SR_NO_ROWS_FOUND) return 0;
  if (rc != 0) sr_fail("RMBaseTable::deleteRows", "sr_delete_rows_1", rc);
  uint32_t after = getNumRows();
  // Rows added meanwhile elsewhere can hide the deletions: 10 to 7 gives 3, but 10 to 12 gives 0
  // instead of an unsigned wrap.
  return before > after ? before - after : 0;
}

RMBaseTable* RMBaseTable::select(const char* select, const cu_expr_param_t* binds, uint32_t nb,
                                 const char* const* cols, uint32_t nc) {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::string s = boundSelection(select, binds, nb);
  sr_table_t* r = nullptr;
  int rc = sr_select_1(t_, cols, nc, &r, s.c_str());
  if (rc != 0) sr_fail("RMBaseTable::select", "sr_select_1", rc);
  return new RMCachedTable(tree_, r, name_);
}

void RMBaseTable::selectHandles(const char* select, std::vector<vn_resource_handle_t>& out) {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::string s = boundSelection(select, nullptr, 0);
  refresh();
  bool handles = false;
  for (size_t i = 0; i < colNames_.size(); ++i)
    if (colNames_[i] == "ResourceHandle") handles = colTypes_[i] == VN_RSRC_HANDLE_PTR;
  // Entries already in out are kept: on failure, or when ResourceHandle is not a handle column, it
  // is cut back to this length.
  const size_t before = out.size();
  out.reserve(before + rows_);  // an enumeration of every row grows it once
  int rc = sr_i_select_column(
      t_, "ResourceHandle", s.c_str(),
      [](void* arg, const vn_value_t* v) {
        auto* o = static_cast<std::vector<vn_resource_handle_t>*>(arg);
        // A null value still adds a zeroed handle, so out gains one entry for each row delivered.
        o->push_back(v->ptr_rsrc_handle ? *v->ptr_rsrc_handle : vn_resource_handle_t{});
        return 0;
      },
      &out);
  if (rc != 0 || !handles) out.resize(before);
  if (rc != 0) sr_fail("RMBaseTable::select", "sr_select_1", rc);
}

// ---- RMCreateResourceTable ----

namespace {
// Opens the table, or creates it if it is not found. The column records borrow their names and
// definitions from defs, which therefore has to last through the call. Without a keyCol no column
// becomes the primary key.
sr_table_t* open_or_create(RMTree* tree, const char* path, const RMPersAttrDefs* defs, uint32_t n, const char* keyCol) {
  sr_tree_t* st = tree->srTree();
  std::vector<sr_column_t> cols;
  for (uint32_t i = 0; i < n; ++i) {
    sr_column_t c{};
    c.name = const_cast<char*>(defs[i].pName);
    c.type = defs[i].dataType;
    c.qualifier = keyCol && std::strcmp(keyCol, defs[i].pName) == 0 ? SR_PRIMARY_KEY : SR_STANDARD;
    c.properties = int32_t(defs[i].properties);
    c.sd_def = defs[i].pSdDef;
    if (defs[i].pDefaultValue && defs[i].numDefaults) c.default_value = defs[i].pDefaultValue[0];
    cols.push_back(c);
  }
  sr_table_t* t = nullptr;
  int rc = sr_open_table_1(st, path, SR_READ_WRITE, &t);
  if (rc == SR_TABLE_NOT_FOUND) {
    rc = sr_create_table_1(st, path, cols.data(), uint32_t(cols.size()), SR_READ_WRITE, &t);
    if (rc != 0) sr_fail("RMCreateResourceTable", "sr_create_table_1", rc);
    return t;
  }
  if (rc != 0) sr_fail("RMCreateResourceTable", "sr_open_table_1", rc);
  // Definitions newer than the table become columns with their defaults.
  sr_table_metadata_t* md = nullptr;
  if ((rc = sr_get_table_metadata_1(t, 1, &md)) != 0) {
    sr_close_table_1(t);
    sr_fail("RMCreateResourceTable", "sr_get_table_metadata_1", rc);
  }
  std::vector<sr_column_t> missing;
  for (const sr_column_t& c : cols) {
    bool found = false;
    for (uint32_t i = 0; i < md->num_columns && !found; ++i) found = std::strcmp(md->columns[i].name, c.name) == 0;
    if (!found) missing.push_back(c);
  }
  sr_free_table_metadata_1(md);
  // Columns are only added: those already there are matched by name alone, and ones that defs no
  // longer lists stay.
  if (!missing.empty() && (rc = sr_add_columns_1(t, missing.data(), uint32_t(missing.size()))) != 0) {
    sr_close_table_1(t);
    sr_fail("RMCreateResourceTable", "sr_add_columns_1", rc);
  }
  return t;
}
}  // namespace

RMCreateResourceTable::RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs, uint32_t n,
                                             const char* keyCol, const char*, int)
    : RMCachedTable(tree, open_or_create(tree, path, defs, n, keyCol), path) {}

RMCreateClassTable::RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs, uint32_t n,
                                       const char* keyCol)
    : RMCachedTable(tree, open_or_create(tree, path, defs, n, keyCol), path) {
  // A reopened table keeps its row and the values in it.
  if (getNumRows() != 0) return;
  // The class's one row: every column takes its default; the key is variety 1.
  bool hasKey = false;
  for (uint32_t i = 0; i < n; ++i) hasKey = hasKey || (keyCol && std::strcmp(defs[i].pName, keyCol) == 0);
  const char* cols[] = {keyCol};
  vn_value_t v{};
  // vu_write looks the class row up by this same key, 1 as VN_UINT32.
  v.val_uint32 = 1;
  vn_data_type_t t = VN_UINT32;
  // If defs has no key column, no column is named and the row consists of defaults alone.
  addRow(cols, &v, &t, hasKey ? 1 : 0);
}

}  // namespace vorn_rmf
