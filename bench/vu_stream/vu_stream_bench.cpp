// Apply plus commit of a change stream on a domain version-update object beside the same work
// done directly, in one run: 1,000 added rows against 1,000 addRow calls on a table of the same
// columns, and a 100 KiB file replace against an atomic write of the same bytes. Each case runs
// five times; the last lines give the ratio of the medians. Files live in a private root under
// $VN_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vn/files.h"
#include "vn/rmf_core.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"
#include "vn/root.h"
#include "vn_bench_medians.h"

using namespace vorn_rmf;
using namespace vorn_rmf::core;

namespace {

// Rows per pass in both row cases. It sizes the recorded stream and the direct loop alike, so the
// two stay comparable.
constexpr int kRows = 1000;
constexpr size_t kFileBytes = 100 << 10;
constexpr const char* kDomain = "benchdomain";

const RMPersAttrDefs kClassAttrs[] = {{"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}}};
// The position in this array is the attribute id that values() writes: 0 Name, 2 Description, 3
// Count. Id 1, the handle, is missing there because addResource takes it as its own argument.
// Reordering the entries means changing values() too.
const RMPersAttrDefs kResAttrs[] = {{"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
                                    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
                                    {"Description", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
                                    {"Count", VN_UINT32, nullptr, nullptr, 0, 0, {}}};
const uint8_t kNone[] = {0};
const RMClassDef kDef = {"ZRQ.VuBench", 0, kNone, kNone, kNone, kClassAttrs, 1, kResAttrs, 4,
                         nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
// The numbers 1 and 2 are the object ids that the constructor passes to addResource and
// replaceFile.
const RMVuObject kObjs[] = {{RM_VU_CLASS, 1, &kDef}, {RM_VU_FILE, 2, "/var/vn/%1$s/cfg/bench.lst"}};

struct Row {
  std::string name, text;
  vn_resource_handle_t h{};
};

struct World {
  std::string root;
  std::unique_ptr<RMVuva> vuva;
  std::unique_ptr<RMVerUpd> vu;
  RMTree* tree = nullptr;
  std::unique_ptr<RMBaseTable> mine, direct;  // the object's resource table, the anchor's
  std::vector<Row> rows;
  std::vector<uint8_t> rowStream, fileStream, bytes;

  // Records both streams once, so the timed loops only replay them. VN_ROOT is set before the
  // first library object is made, to keep the files under the private root.
  World() {
    const char* base = std::getenv("VN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/vu_stream.XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = buf.data();
    setenv("VN_ROOT", root.c_str(), 1);
    vuva = std::make_unique<RMVuva>("ZRQ.VuBenchRM", 3, nullptr);
    vu = std::make_unique<RMVerUpd>(kObjs, 2, vuva.get(), kDomain);
    tree = vu->getTree();
    tree->mountTree();
    mine.reset(tree->openServerTable("/ZRQ/VuBench/Resources", 2));
    direct.reset(new RMCreateResourceTable(tree, "/ZRQ/VuDirect/Resources", kResAttrs, 4));
    rows.resize(kRows);
    for (int i = 0; i < kRows; ++i) {
      rows[i].name = "resource-" + std::to_string(i);
      rows[i].text = "a description of some length for row " + std::to_string(i);
      rows[i].h.header = 0x00010040;
      rows[i].h.id[0] = 0xBE7C4000;
      // Keeps the handles distinct: row 0 ends in 1, row 999 in 1000.
      rows[i].h.id[3] = uint32_t(i + 1);
    }
    for (const Row& r : rows) {
      rm_attribute_value v[3];
      values(r, v);
      vu->addResource(1, &r.h, v, 3, nullptr);
    }
    // Taken before the file is replaced, so this stream holds the added rows and nothing of the
    // file.
    rowStream = take();
    bytes.assign(kFileBytes, 0);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t('a' + i % 26);
    std::string src = root + "/content";
    vn::write_file_atomic(src, bytes);
    vu->replaceFile(2, src.c_str(), nullptr);
    fileStream = take();
  }
  // Tables go before the tree is unmounted, and the tree before vu, which handed it out. vuva goes
  // last because vu was built on its raw pointer.
  ~World() {
    mine.reset();
    direct.reset();
    tree->unmountTree();
    vu.reset();
    vuva->cleanup();
    vuva.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Fills three slots of v. The text pointers borrow r's strings, so r must stay alive and
  // unchanged while v is in use.
  static void values(const Row& r, rm_attribute_value* v) {
    v[0] = {0, VN_CHAR_PTR, {}};
    v[0].rm_value.ptr_char = const_cast<char*>(r.name.c_str());
    v[1] = {2, VN_CHAR_PTR, {}};
    v[1].rm_value.ptr_char = const_cast<char*>(r.text.c_str());
    v[2] = {3, VN_UINT32, {}};
    v[2].rm_value.val_uint32 = 7;
  }
  // Copies the pending updates out, frees the buffer getUpdates allocated and clears the record,
  // so that the next recording starts afresh.
  std::vector<uint8_t> take() {
    void* b = nullptr;
    uint32_t n = 0;
    vu->getUpdates(&b, &n);
    std::vector<uint8_t> s(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + n);
    free(b);
    vu->clearUpdates();
    return s;
  }
};

// Built by whichever case runs first, ahead of its timed loop, then shared by the others and
// destroyed at exit.
World& world() {
  static World w;
  return w;
}

void BM_VuRows(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    st.PauseTiming();
    // Clears the previous pass's rows off the clock. Otherwise later passes would apply handles
    // that the table already holds.
    w.mine->deleteRows("", nullptr, 0);
    st.ResumeTiming();
    w.vu->applyUpdates(w.rowStream.data(), uint32_t(w.rowStream.size()));
    w.vu->commitUpdates(w.rowStream.data(), uint32_t(w.rowStream.size()));
  }
}

void BM_TableRows(benchmark::State& st) {
  World& w = world();
  // cols, types and vals are parallel arrays. The handle comes last here, unlike in kResAttrs,
  // because values() supplies the first three and the fourth is filled in separately.
  const char* cols[] = {"Name", "Description", "Count", "ResourceHandle"};
  const vn_data_type_t types[] = {VN_CHAR_PTR, VN_CHAR_PTR, VN_UINT32, VN_RSRC_HANDLE_PTR};
  for (auto _ : st) {
    st.PauseTiming();
    w.direct->deleteRows("", nullptr, 0);
    st.ResumeTiming();
    for (Row& r : w.rows) {
      rm_attribute_value v[3];
      World::values(r, v);
      vn_value_t vals[4] = {v[0].rm_value, v[1].rm_value, v[2].rm_value, {}};
      vals[3].ptr_rsrc_handle = &r.h;
      w.direct->addRow(cols, vals, types, 4);
    }
  }
}

void BM_VuFile(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    w.vu->applyUpdates(w.fileStream.data(), uint32_t(w.fileStream.size()));
    w.vu->commitUpdates(w.fileStream.data(), uint32_t(w.fileStream.size()));
  }
}

void BM_AtomicFile(benchmark::State& st) {
  World& w = world();
  // Must follow world(), whose constructor sets VN_ROOT.
  const std::string path = vn::root_path(std::string("/var/vn/") + kDomain + "/cfg/direct.lst");
  for (auto _ : st)
    if (vn::write_file_atomic(path, w.bytes) != 0) st.SkipWithError("write_file_atomic");
}

// Gives 5 x 5 timed passes of 1,000 rows. Wall time is used so that waiting on the disk counts.
// The part of the name after the slash must match its direct partner, or no ratio is printed.
BENCHMARK(BM_VuRows)->Name("vu/rows1000")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5);
BENCHMARK(BM_TableRows)->Name("direct/rows1000")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5);
BENCHMARK(BM_VuFile)->Name("vu/file100k")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50)->Repetitions(5);
BENCHMARK(BM_AtomicFile)->Name("direct/file100k")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // The ratio of each "vu/X" median to "direct/X"'s.
  return vn_bench::run_with_medians(argc, argv, [](const vn_bench::Medians& median) {
    std::printf("\n%-12s %16s %16s %8s\n", "case", "version update", "direct", "ratio");
    for (const auto& [name, t] : median) {
      if (name.rfind("vu/", 0) != 0) continue;
      // "vu/rows1000" loses its first three characters and looks up "direct/rows1000". A case
      // without a partner, as when a filter left it out, is skipped.
      auto d = median.find("direct/" + name.substr(3));
      if (d != median.end())
        std::printf("%-12s %16.3f %16.3f %8.2f\n", name.substr(3).c_str(), t, d->second, t / d->second);
    }
  });
}
