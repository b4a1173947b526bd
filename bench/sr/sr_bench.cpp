// Registry library against SQLite (WAL, synchronous=FULL, one transaction per change: the same
// durability as the registry's flushed commits): adds, updates and deletes of one row at a time
// on tables of 1k to 100k rows, and opening a 100k-row table whose file holds 100 deletes
// (SQLite: open and read every row, the work a registry open does). Then selections and
// updates of 1% of a 100k-row table. Files live in a private folder under $VN_BENCH_DIR
// (default /tmp); the last lines give every registry time as a ratio to SQLite's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "sr_image.h"
#include "vn/sr.h"
#include "vn/sr_format.h"
#include "vn_bench_ratio.h"

namespace {

// Times the same one-row changes and table opens on two stores, Reg and Sql, which offer the same
// add, update, del and open calls so that one template can drive either. A store builds its table
// in its constructor, before the timed loop starts, and deletes its folder in its destructor.
// register_pairs gives each case a registry and a sqlite benchmark, and main must call it before
// the run starts. The two BM_ functions at the end use Reg alone.
constexpr int kBig = 100000;
constexpr int kOps = 100;  // changes timed per case, one transaction each
const char* const kNote = "a note of some length for every row";

// Both stores name their rows through this, so row 7 is resource-7 in either one and the number
// alone is enough to find it again.
std::string key(int i) { return "resource-" + std::to_string(i); }

std::string private_dir(const char* what) {
  const char* base = std::getenv("VN_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/" + what + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
  // template, not the string's const data.
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return buf.data();
}

// A registry table of `rows` rows, then `deletes` single-row delete transactions (the first
// rows), written as the library writes them but without a flush per row.
struct Reg {
  std::string dir;
  sr_tree_t* tree = nullptr;
  sr_table_t* table = nullptr;

  explicit Reg(int rows, int deletes = 0) : dir(private_dir("sr_bench")) {
    std::vector<vn::sr::ColumnDef> cols(3);
    cols[0].name = "Name";
    cols[0].type = VN_CHAR_PTR;
    cols[0].qualifier = SR_PRIMARY_KEY;
    cols[1].name = "Value";
    cols[1].type = VN_INT32;
    cols[1].qualifier = SR_STANDARD;
    cols[2].name = "Note";
    cols[2].type = VN_CHAR_PTR;
    cols[2].qualifier = SR_STANDARD;
    vn::Writer w(vn::host_order());
    vn::sr::encode_metadata(cols, vn::host_order(), w);
    // Byte offset of each row in the image, indexed by row number; the delete records below refer
    // to rows by these offsets, so deletes must not exceed rows.
    std::vector<uint32_t> offs;
    for (int i = 0; i < rows; ++i) {
      std::string k = key(i);
      vn_value_t v[3] = {};
      v[0].ptr_char = k.data();
      v[1].val_int32 = i;
      v[2].ptr_char = const_cast<char*>(kNote);
      // Taken before the row is encoded, so it is where the row starts; row 0 gets the size of the
      // metadata.
      offs.push_back(static_cast<uint32_t>(w.size()));
      vn::sr::encode_row(cols, v, 0, w);
    }
    // Counts on across the deletes and into the closing commit: with 100 deletes the unused
    // records carry 1 to 100 and the final one 101; with none the final one carries 1.
    uint64_t tcc = 1;
    for (int d = 0; d < deletes; ++d, ++tcc) {
      vn::sr::encode_commit(tcc, SR_REC_UNUSED, w);  // the commit record each delete turned unused
      vn::sr::encode_delete({offs[static_cast<size_t>(d)]}, w);
    }
    vn::sr::encode_commit(tcc, SR_REC_COMMIT, w);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the library opens it. The file name Bench is the last part of the table path used
    // below, under the folder mounted at /SR.
    std::ofstream(dir + "/Bench", std::ios::binary)
        .write(reinterpret_cast<const char*>(w.data().data()), static_cast<std::streamsize>(w.size()));
    sr_open_tree_1(&tree, 0, 0, 0);
    sr_mount_local_tree_1(tree, "/SR", dir.c_str(), 1);
    if (sr_open_table_1(tree, "/SR/Bench", SR_READ_WRITE, &table) != 0) {
      std::fprintf(stderr, "cannot open the bench table\n");
      std::exit(1);
    }
  }
  ~Reg() {
    sr_close_table_1(table);
    sr_close_tree_1(tree);
    std::filesystem::remove_all(dir);
  }
  bool add(int i) {
    std::string k = key(i);
    vn_value_t n{}, v{}, note{};
    n.ptr_char = k.data();
    v.val_int32 = i;
    note.ptr_char = const_cast<char*>(kNote);
    const char* names[3] = {"Name", "Value", "Note"};
    const vn_value_t* vals[3] = {&n, &v, &note};
    return sr_add_row_1(table, names, vals, 3) == 0;
  }
  // The key goes in by value and the new field by pointer. In the timed case 100 updates fall on
  // 10000 rows, so each one meets a row that still has its first note.
  bool update(int i) {
    std::string k = key(i);
    vn_value_t kv{}, nv{};
    kv.ptr_char = k.data();
    nv.ptr_char = const_cast<char*>("changed");
    return sr_set_field_by_key_1(table, kv, "Note", &nv) == 0;
  }
  // Row 5 gives the selection Name == "resource-5". The keys hold only letters, digits and a
  // hyphen, so nothing in them needs escaping.
  bool del(int i) { return sr_delete_rows_1(table, ("Name == \"" + key(i) + "\"").c_str()) == 0; }
  // Opens a second, read-only handle while the constructor's handle stays open, and counts the
  // close in the timed work as well.
  bool open() {
    sr_table_t* t = nullptr;
    if (sr_open_table_1(tree, "/SR/Bench", SR_READ, &t) != 0) return false;
    sr_close_table_1(t);
    return true;
  }
};

// The same table in SQLite: Name the primary key, statements prepared once.
struct Sql {
  // dir must stay declared before file: members are initialized in this order, and file is built
  // from dir.
  std::string dir, file;
  sqlite3* db = nullptr;
  sqlite3_stmt *ins = nullptr, *upd = nullptr, *del_ = nullptr;

  static void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
      std::exit(1);
    }
  }
  static sqlite3_stmt* prep(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(db));
      std::exit(1);
    }
    return s;
  }
  // A statement has to be reset before it can be bound and stepped again, so this is done whether
  // or not the step succeeded.
  static bool run(sqlite3_stmt* s) {
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return ok;
  }
  // synchronous is a setting of the connection, not of the file, so it has to be set on the
  // connection that makes the timed changes.
  void connect() {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::exit(1);
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=FULL");
  }

  explicit Sql(int rows, int deletes = 0) : dir(private_dir("sqlite_bench")), file(dir + "/bench.db") {
    connect();
    // The table must exist before the statements are prepared, since SQLite resolves table and
    // column names at that point.
    exec(db, "CREATE TABLE t(Name TEXT PRIMARY KEY, Value INTEGER, Note TEXT)");
    ins = prep(db, "INSERT INTO t(Name, Value, Note) VALUES(?, ?, ?)");
    upd = prep(db, "UPDATE t SET Note = ? WHERE Name = ?");
    del_ = prep(db, "DELETE FROM t WHERE Name = ?");
    // One transaction around the whole fill avoids a sync per row. The deletes after it run
    // outside any transaction, so each commits by itself.
    exec(db, "BEGIN");
    for (int i = 0; i < rows; ++i) add(i);
    exec(db, "COMMIT");
    for (int d = 0; d < deletes; ++d) del(d);
  }
  ~Sql() {
    // Statements go before the connection: sqlite3_close refuses to close while any are left
    // unfinalized.
    sqlite3_finalize(ins);
    sqlite3_finalize(upd);
    sqlite3_finalize(del_);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  bool add(int i) {
    std::string k = key(i);
    sqlite3_bind_text(ins, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 2, i);
    sqlite3_bind_text(ins, 3, kNote, -1, SQLITE_STATIC);
    return run(ins);
  }
  bool update(int i) {
    std::string k = key(i);
    sqlite3_bind_text(upd, 1, "changed", -1, SQLITE_STATIC);
    sqlite3_bind_text(upd, 2, k.c_str(), -1, SQLITE_TRANSIENT);
    return run(upd);
  }
  bool del(int i) {
    std::string k = key(i);
    sqlite3_bind_text(del_, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    // A DELETE that matches no row still ends in SQLITE_DONE, so the change count is what tells a
    // missing key from a deleted row.
    return run(del_) && sqlite3_changes(db) == 1;
  }
  bool open() {
    sqlite3* d = nullptr;
    if (sqlite3_open_v2(file.c_str(), &d, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* s = prep(d, "SELECT Name, Value, Note FROM t");
    // Summing over all three columns makes the loop fetch every value, and DoNotOptimize keeps the
    // compiler from dropping the result.
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
      sum += sqlite3_column_bytes(s, 0) + sqlite3_column_int(s, 1) + sqlite3_column_bytes(s, 2);
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(s);
    sqlite3_close(d);
    return true;
  }
};

enum class Op { add, update, del };

// Adds start at number rows, past the filled keys (10000, 10001 and so on). Deletes take rows 0,
// 1, 2 in turn, so the iteration count must not exceed rows; kOps is 100 and the smallest table
// has 1000.
template <typename Store>
void change(benchmark::State& st, Op op, int rows) {
  Store s(rows);
  int i = 0;
  for (auto _ : st) {
    bool ok = op == Op::add ? s.add(rows + i) : op == Op::update ? s.update(i % rows) : s.del(i);
    if (!ok) st.SkipWithError("change failed");
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}

template <typename Store>
void open_after_deletes(benchmark::State& st) {
  // The registry file then holds all 100000 row records plus the delete records, while the SQLite
  // table is left with 99900 rows.
  Store s(kBig, 100);
  for (auto _ : st)
    if (!s.open()) st.SkipWithError("open failed");
}

void register_pairs() {
  struct Case {
    std::string name;
    std::function<void(benchmark::State&)> reg, sql;
    int iterations;
  };
  std::vector<Case> cases;
  cases.push_back({"add/10000", [](auto& st) { change<Reg>(st, Op::add, 10000); },
                   [](auto& st) { change<Sql>(st, Op::add, 10000); }, kOps});
  cases.push_back({"update/10000", [](auto& st) { change<Reg>(st, Op::update, 10000); },
                   [](auto& st) { change<Sql>(st, Op::update, 10000); }, kOps});
  // rows is captured by value because the lambdas run long after this loop has ended.
  for (int rows : {1000, 10000, kBig})
    cases.push_back({"delete/" + std::to_string(rows), [rows](auto& st) { change<Reg>(st, Op::del, rows); },
                     [rows](auto& st) { change<Sql>(st, Op::del, rows); }, kOps});
  cases.push_back({"open_after_100_deletes/100000", open_after_deletes<Reg>, open_after_deletes<Sql>, 5});
  for (auto& c : cases) {
    // The library keeps its own copies of the name and the function, so cases may go away when
    // this function returns.
    auto* r = benchmark::RegisterBenchmark(("registry/" + c.name).c_str(), c.reg);
    auto* s = benchmark::RegisterBenchmark(("sqlite/" + c.name).c_str(), c.sql);
    // Wall time is used because waiting for a flush costs little CPU time. The fixed count also
    // stops the library from rerunning a case with more iterations, which would rebuild the store
    // each time.
    for (auto* b : {r, s}) b->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(c.iterations);
  }
}

// The registry-only cases on a 100k-row table.
void BM_Select1Percent(benchmark::State& state) {
  Reg bed(kBig);
  const char* cols[2] = {"Name", "Value"};
  for (auto _ : state) {
    sr_table_t* res = nullptr;
    if (sr_select_1(bed.table, cols, 2, &res, "Value % 100 == 7") != 0) state.SkipWithError("sr_select_1 failed");
    sr_table_metadata_t* md = nullptr;
    sr_get_table_metadata_1(res, 0, &md);
    // Values run from 0 to 99999, so 7, 107, up to 99907 match: 1000 rows, which is kBig / 100.
    if (md->num_rows != kBig / 100) state.SkipWithError("wrong row count");
    sr_free_table_metadata_1(md);
    sr_close_table_1(res);
  }
  // Items are the rows of the table searched, not the 1000 selected.
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_Select1Percent)->Unit(benchmark::kMillisecond);

void BM_Update1Percent(benchmark::State& state) {
  Reg bed(kBig);
  int round = 0;
  for (auto _ : state) {
    sr_table_t* res = nullptr;
    const char* cols[1] = {"Name"};
    sr_select_1(bed.table, cols, 1, &res, "Value % 100 == 7");
    vn_value_t nv{};
    // Round 0 writes "changed again" and round 1 "changed", so a round never writes the text the
    // round before it left.
    nv.ptr_char = const_cast<char*>(round++ % 2 ? "changed" : "changed again");
    for (uint32_t r = 0; r < kBig / 100; ++r) {
      vn_value_t k{};
      sr_get_field_by_index_1(res, r, "Name", &k);
      if (sr_set_field_by_key_1(bed.table, k, "Note", &nv) != 0) state.SkipWithError("sr_set_field_by_key_1 failed");
      // The key's string belongs to the caller and is released only after the update has used it.
      std::free(k.ptr_char);
    }
    sr_close_table_1(res);
  }
  state.SetItemsProcessed(state.iterations() * kBig / 100);
}
// A single iteration already makes 1000 separate updates.
BENCHMARK(BM_Update1Percent)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  register_pairs();
  // These two names are the prefixes register_pairs puts before the slash, and must change
  // together with them.
  return vn_bench::run_with_ratios(argc, argv, "registry", "sqlite");
}
