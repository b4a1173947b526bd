// Registry tables of a manager: the tree, tables opened or created from attribute definitions,
// and selections. Values that come from outside enter a selection only as bound variables
// ($RH, $S, ...): the expression library writes them back as literals, never the caller.
#ifndef VN_RMF_TABLES_H
#define VN_RMF_TABLES_H

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "vn/cu_expr.h"
#include "vn/cu_types.h"
#include "vn/forced_unwind.h"
#include "vn/sr.h"

namespace vorn_rmf {

struct RMPersAttrDefs {
  const char* pName;
  vn_data_type_t dataType;
  sr_sd_def_struct_t* pSdDef;
  const vn_value_t* pDefaultValue;
  uint32_t numDefaults;
  uint32_t properties;
  uint8_t varieties[8];
};

// The short forms: no structured-data definition, all varieties.
struct RMPersAttrDef {
  const char* pName;
  vn_data_type_t dataType;
  sr_sd_def_struct_t* pSdDef;
  const vn_value_t* pDefaultValue;
  uint32_t numDefaults;
  uint32_t properties;
};
struct RMPersAttrDefn {
  const char* pName;
  vn_data_type_t dataType;
  const vn_value_t* pDefaultValue;
  uint32_t numDefaults;
  uint32_t properties;
};
struct RMDynAttrDefs {
  const char* pName;
  vn_data_type_t dataType;
  sr_sd_def_struct_t* pSdDef;
  uint32_t varType;
  uint32_t properties;
  uint8_t varieties[8];
};
struct RMDynAttrDefn {
  const char* pName;
  vn_data_type_t dataType;
  uint32_t varType;
  uint32_t properties;
};
struct RMActionDefs {
  const char* pName;
  sr_sd_def_struct_t* pSdIn;
  sr_sd_def_struct_t* pSdOut;
  uint32_t properties;
  uint8_t varieties[8];
};

// A class built from tables: attribute ids are positions in these arrays. The three lists are
// bit sets over the resource attributes (bit i: byte i/8, 1 << i%8): not allowed at define,
// required at define, handed to createRCP for existing rows.
struct RMClassDef {
  const char* pClassName;
  uint32_t properties;
  const uint8_t* pInvAttrList;
  const uint8_t* pReqdAttrList;
  const uint8_t* pReqdRcpAttrs;
  const RMPersAttrDefs* pPersClassAttrs;
  uint32_t persClassAttrCount;
  const RMPersAttrDefs* pPersResAttrs;
  uint32_t persResAttrCount;
  const RMDynAttrDefs* pDynClassAttrs;
  uint32_t dynClassAttrCount;
  const RMDynAttrDefs* pDynResAttrs;
  uint32_t dynResAttrCount;
  const RMActionDefs* pClassActions;
  uint32_t classActionCount;
  const RMActionDefs* pResActions;
  uint32_t resActionCount;
};

// The one property bit the framework reads.
constexpr uint32_t RM_ATTR_READ_ONLY = 0x20;
inline bool RMAttrListHas(const uint8_t* list, uint32_t i) { return list && ((list[i / 8] >> (i % 8)) & 1); }
// Variety v of an attribute (all varieties when none is listed).
inline bool RMVarietyHas(const uint8_t* v, uint32_t variety) {
  bool any = false;
  for (int i = 0; i < 8; ++i) any = any || v[i];
  return !any || (variety < 64 && ((v[variety / 8] >> (variety % 8)) & 1));
}

class RMBaseTable;

// A table's description: rows, columns (with their definitions) and change counter.
struct RMTableMetadata {
  const char* name;
  uint32_t numRows;
  uint32_t numColumns;
  uint64_t changeCounter;
  int32_t properties;
  const sr_column_t* columns;
  sr_table_metadata_t* own;  // framework side: released by releaseMetadata
};

// Every row at once: values row by row, numColumns to a row, in column order.
struct RMRowSet {
  uint32_t numRows;
  uint32_t numColumns;
  const char* const* columnNames;
  const vn_data_type_t* types;
  vn_value_t* values;
};

class RMTree {
 public:
  // `path` is the tree's directory; "/var/vn/IW/registry/local_tree" means the registry home.
  explicit RMTree(const char* path);
  ~RMTree();
  RMTree(const RMTree&) = delete;
  RMTree& operator=(const RMTree&) = delete;

  // Counted; tables opened through the tree stay usable after the last unmount.
  void mountTree();
  void unmountTree();
  // mode 1 read, 2 read-write. Throws RMNoTable when the table does not exist.
  RMBaseTable* openServerTable(const char* name, int mode);
  void closeTable(RMBaseTable* t);
  const char* getPath() const { return path_.c_str(); }

  // Framework side.
  sr_tree_t* srTree();
  uint64_t nodeId() const { return nodeId_; }

 private:
  std::string path_;
  std::mutex m_;
  sr_tree_t* tree_ = nullptr;
  int mounts_ = 0;
  uint64_t nodeId_ = 0;
};

// One command the framework runs on this thread: each table it reads is revalidated against its
// file once, at its first read, not at every field. A write through any table of the process
// makes the next read look again. Nested scopes are the outer one.
class RMReadScope {
 public:
  RMReadScope();
  ~RMReadScope();
  RMReadScope(const RMReadScope&) = delete;
  RMReadScope& operator=(const RMReadScope&) = delete;

 private:
  bool outer_;
};

class RMBaseTable {
 public:
  virtual ~RMBaseTable();

  const char* getName() const { return name_.c_str(); }
  uint32_t getNumRows();
  uint64_t getChangeCounter();
  // Values are one malloc block each for pointer types (free with free()).
  void getValues(uint32_t row, const char* const* cols, uint32_t n, vn_data_type_t* types, vn_value_t* vals);
  void getValuesByKey(const void* key, vn_data_type_t keyType, const char* const* cols, uint32_t n,
                      vn_data_type_t* types, vn_value_t* vals);
  // As getValuesByKey, but fn gets the values where the table holds them (no copy): valid only
  // during the call, which must not use the table.
  void readValuesByKey(const void* key, vn_data_type_t keyType, const char* const* cols, uint32_t n,
                       vn_data_type_t* types, void (*fn)(void* arg, const vn_value_t* vals), void* arg);
  // readValuesByKey with a callable f(const vn_value_t* vals): what f throws comes out of this
  // call after the table is let go, never through the registry.
  template <class F>
  void withValuesByKey(const void* key, vn_data_type_t keyType, const char* const* cols, uint32_t n,
                       vn_data_type_t* types, F&& f) {
    struct Call {
      F* f;
      std::exception_ptr failed;
      VN_CATCHES_FORCED_UNWIND static void run(void* arg, const vn_value_t* vals) {
        auto* c = static_cast<Call*>(arg);
        try {
          (*c->f)(vals);
        } catch (abi::__forced_unwind&) {
          throw;  // a cancelled thread goes on unwinding
        } catch (...) {
          c->failed = std::current_exception();
        }
      }
    } call{&f, nullptr};
    readValuesByKey(key, keyType, cols, n, types, &Call::run, &call);
    if (call.failed) std::rethrow_exception(call.failed);
  }
  // readValuesByKey for the rows of `nk` keys under one look at the table: fn(arg, k, vals) for
  // key k, in key order. Keys without a row are passed over (fn is not called for them); a
  // non-zero return of fn ends the walk. Throws as readValuesByKey does for the columns, before
  // any fn call.
  void readRowsByKey(const void* const* keys, uint32_t nk, vn_data_type_t keyType, const char* const* cols,
                     uint32_t n, vn_data_type_t* types, int (*fn)(void* arg, uint32_t k, const vn_value_t* vals),
                     void* arg);
  // readRowsByKey with a callable bool f(uint32_t k, const vn_value_t* vals), false to end the
  // walk: what f throws ends it too and comes out of this call after the table is let go.
  template <class F>
  void withRowsByKey(const void* const* keys, uint32_t nk, vn_data_type_t keyType, const char* const* cols,
                     uint32_t n, vn_data_type_t* types, F&& f) {
    struct Call {
      F* f;
      std::exception_ptr failed;
      VN_CATCHES_FORCED_UNWIND static int run(void* arg, uint32_t k, const vn_value_t* vals) {
        auto* c = static_cast<Call*>(arg);
        try {
          return (*c->f)(k, vals) ? 0 : 1;
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          c->failed = std::current_exception();
          return 1;
        }
      }
    } call{&f, nullptr};
    readRowsByKey(keys, nk, keyType, cols, n, types, &Call::run, &call);
    if (call.failed) std::rethrow_exception(call.failed);
  }
  void setValuesByKey(const void* key, vn_data_type_t keyType, const char* const* cols, const vn_data_type_t* types,
                      const vn_value_t* vals, uint32_t n);
  // The columns of row `row` (0-based in table order) in one update.
  void setValues(uint32_t row, const char* const* cols, const vn_data_type_t* types, const vn_value_t* vals,
                 uint32_t n);
  void getMetadata(RMTableMetadata** md);
  void releaseMetadata(RMTableMetadata* md);
  void fetchRows(RMRowSet** rs);
  void releaseRows(RMRowSet* rs);
  void addRow(const char* const* cols, const vn_value_t* vals, const vn_data_type_t* types, uint32_t n);
  // Rows matching; the count removed.
  uint32_t deleteRows(const char* select, const cu_expr_param_t* binds, uint32_t nb);
  // A read-only table of the matching rows and the named columns (nc 0: all), closed through
  // RMTree::closeTable.
  RMBaseTable* select(const char* select, const cu_expr_param_t* binds, uint32_t nb, const char* const* cols,
                      uint32_t nc);
  // The "ResourceHandle" values of the rows matching, in table order, read where the table
  // holds them (no result table): what an enumeration answers. Fails as select does.
  void selectHandles(const char* select, std::vector<vn_resource_handle_t>& out);

  // The selection with its variables bound, as the registry reads it. Throws CErrorException
  // when it does not compile.
  std::string boundSelection(const char* select, const cu_expr_param_t* binds, uint32_t nb);

 protected:
  RMBaseTable(RMTree* tree, sr_table_t* t, std::string name);
  // The column names and types, re-read when the change counter moved. The table file is looked
  // at once per call, or once per command inside an RMReadScope; reads after it take the
  // registry's image as that look left it. Under m_.
  void refresh();
  void wrote();
  uint64_t scope_ = 0, writes_ = 0;

  RMTree* tree_;
  sr_table_t* t_;
  std::string name_;
  std::recursive_mutex m_;
  uint64_t seen_ = ~0ull;
  std::vector<std::string> colNames_;
  std::vector<vn_data_type_t> colTypes_;
  uint32_t rows_ = 0;

 private:
  vn_data_type_t typeOf(const char* col);
  // typeOf for the i-th of a call's columns, tried first where that one was last time.
  vn_data_type_t typeOf(const char* col, uint32_t i);
  friend class RMTree;
};

// What every table object is: what it keeps of the table (columns, row count) is read again
// whenever the registry's change counter of the table moved (another process wrote it).
class RMCachedTable : public RMBaseTable {
 public:
  RMCachedTable(RMTree* tree, sr_table_t* t, std::string name) : RMBaseTable(tree, t, std::move(name)) {}
};

// Opens the table, creating it from the definitions when missing (key column SR_PRIMARY_KEY);
// definitions the existing table lacks become new columns.
class RMCreateResourceTable : public RMCachedTable {
 public:
  RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs, uint32_t n,
                        const char* keyCol = "ResourceHandle", const char* rowSelect = nullptr, int option = 0);
};

// A class table: as a resource table keyed by "Variety", with one row of defaults when empty.
class RMCreateClassTable : public RMCachedTable {
 public:
  RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs, uint32_t n,
                     const char* keyCol = "Variety");
};

}  // namespace vorn_rmf

#endif
