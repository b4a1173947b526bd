// The merge of a listing into a list file of any bytes. The first byte picks the listing (names
// that repeat, an element without a name, names already in the seeds); the rest is the file.
// A merge either writes a whole list that holds every named element's first token, or changes
// no byte of the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <strings.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vn/sec_hostkey.h"
#include "vn/sec_thl.h"

namespace {

const std::string& listFile() {
  static const std::string path = [] {
    const char* root = getenv("VN_ROOT");
    std::string p = std::string(root && *root ? root : "/tmp") + "/fuzz_merge_" + std::to_string(getpid()) + ".thl";
    setenv("VNSEC_TESTING_THL_FILE", p.c_str(), 1);
    atexit([] {
      std::string s = getenv("VNSEC_TESTING_THL_FILE");
      unlink(s.c_str());
      unlink((s + ".tmp").c_str());
      unlink((s + ".lck").c_str());
      unlink((s + SEC_THL_RECOVERY_SUFFIX).c_str());
    });
    return p;
  }();
  return path;
}

std::vector<uint8_t> readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string& path = listFile();
  unlink(path.c_str());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    if (size > 1) fwrite(data + 1, 1, size - 1, f);
    fclose(f);
  }
  const std::vector<uint8_t> before = readAll(path);

  static const char* const names[] = {"h", "H", "10.0.0.1", "fe80::1", nullptr, "node4.example", "x"};
  std::vector<std::vector<uint8_t>> toks;
  std::vector<sec_thlist_desc> nodes;
  const int n = 1 + (pick & 3);
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> t = {0, 2, 0, 1, 0, 0, 0x20, 0x01, uint8_t(pick + i), uint8_t(i)};
    toks.push_back(t);
  }
  nodes.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    const char* name = names[(size_t(pick >> 2) + size_t(i)) % 7];
    nodes[size_t(i)].stl_hostname = const_cast<char*>(name);
    nodes[size_t(i)].stl_id = {int32_t(toks[size_t(i)].size()), toks[size_t(i)].data()};
    nodes[size_t(i)].stl_next = i + 1 < n ? &nodes[size_t(i) + 1] : nullptr;
    nodes[size_t(i)].stl_prev = i ? &nodes[size_t(i) - 1] : nullptr;
  }
  const int rc = sec_upd_thl_from_list(nodes.data());
  bool named = false;
  for (const sec_thlist_desc& d : nodes) named = named || d.stl_hostname;
  if (rc != 0 || !named) {
    if (readAll(path) != before) abort();  // a failed merge, or one with nothing to merge, wrote
    return 0;
  }
  // Every named element's identity holds the token of its first element.
  for (int i = 0; i < n; ++i) {
    const char* name = nodes[size_t(i)].stl_hostname;
    if (!name) continue;
    int first = i;
    for (int k = 0; k < i; ++k)
      if (nodes[size_t(k)].stl_hostname && strcasecmp(nodes[size_t(k)].stl_hostname, name) == 0) {
        first = k;
        break;
      }
    sec_buffer_desc t{0, nullptr};
    if (sec_get_host_token(name, &t) != 0) abort();
    const std::vector<uint8_t>& want = toks[size_t(first)];
    if (size_t(t.length) != want.size() || memcmp(t.value, want.data(), want.size()) != 0) abort();
    sec_release_host_token(&t);
  }
  sec_thlist_t all = nullptr;
  if (sec_get_thl_list_opts(0, &all) != 0) abort();  // the merge wrote a list that reads whole
  sec_release_thl_list(all);
  return 0;
}
