// The audit log at start on damaged files: a sound log of records of every value type, with
// the input's patches applied ({offset u16, byte} pairs over its first 4 KiB; a first byte of
// 1 turns it into the older layout, of 2 cuts the file at the offset its next two bytes give),
// is opened, checked or rebuilt (a damaged heap header too), then every record in the chain
// must read back and a new record must go in.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vn/ledger_file.h"

using namespace ledger;

namespace {

struct FuzzSchema : Schema {
  std::map<uint32_t, std::vector<uint32_t>> tpl = {
      {1, {T_CHAR_PTR, T_INT32, T_BINARY_PTR_ARRAY}},
      {2, {T_CHAR_PTR_ARRAY, T_HANDLE_PTR, T_UINT64_ARRAY, T_HANDLE_PTR_ARRAY, T_BINARY_PTR}},
      {3, {}}};
  const std::vector<uint32_t>* fields(uint32_t ss, uint32_t tp) const override {
    auto it = tpl.find(tp);
    return ss == 0 && it != tpl.end() ? &it->second : nullptr;
  }
};

FuzzSchema schema;
std::string dir, path, bak;
std::vector<char> base;

void cleanup() {
  unlink(path.c_str());
  unlink(bak.c_str());
  rmdir(dir.c_str());
}

void build_base() {
  char t[] = "/tmp/ledger_fuzz.XXXXXX";
  if (!mkdtemp(t)) abort();
  dir = t;
  path = dir + "/auditlog";
  bak = path + ".bak";
  atexit(cleanup);
  {
    AuditLogFile f(path, bak, schema);
    f.prepareFile();
    for (int i = 0; i < 12; ++i) {
      Record r;
      r.time = 1000 - 7 * (i % 5);
      r.templateId = 1 + i % 3;
      for (uint32_t type : schema.tpl[r.templateId]) {
        FieldValue v;
        v.type = type;
        v.bytes = type == T_HANDLE_PTR ? std::string(20, 'h') : "text " + std::to_string(i);
        v.items = {"a", "bb", type == T_HANDLE_PTR_ARRAY ? std::string(20, 'k') : "ccc"};
        if (type == T_HANDLE_PTR_ARRAY) v.items = {std::string(20, 'k')};
        v.cells = {1, 2};
        v.scalar = i;
        r.fields.push_back(v);
      }
      f.addRecord(r, true, false);
    }
    f.removeRecord(f.at(f.oldest()));
  }
  std::ifstream in(path, std::ios::binary);
  base.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (base.empty()) build_base();
  std::vector<char> img = base;
  size_t i = 0;
  if (size > 0 && data[0] == 1) memcpy(img.data() + 64, "AUDT", 4);
  if (size > 2 && data[0] == 2) img.resize((data[1] | size_t(data[2]) << 8) % img.size());
  for (i = 1; i + 3 <= size; i += 3) {
    size_t off = (data[i] | size_t(data[i + 1]) << 8) % 4096;
    if (off < img.size()) img[off] = char(data[i + 2]);
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(img.data(), std::streamsize(img.size()));
  }
  unlink(bak.c_str());
  try {
    AuditLogFile f(path, bak, schema);
    f.prepareFile();
    f.scan([&](RecHdr* h) {
      Record r;
      if (!f.read(h, r)) __builtin_trap();
      return false;
    });
    Record r;
    r.templateId = 3;
    if (!f.addRecord(r, true, false)) __builtin_trap();
  } catch (const vorn_base::CException&) {
    // Only the disk may refuse (a damaged heap is read as it is and rebuilt).
  }
  return 0;
}
