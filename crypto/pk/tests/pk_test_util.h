// Helpers of the public-key tests: contexts, hex, the openssl command and Wycheproof cases.
#ifndef VN_ZOLT_PK_TEST_UTIL_H
#define VN_ZOLT_PK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vn/zolt_pk.h"
#include "vn_test_root.h"

using Bytes = std::vector<uint8_t>;

// A lone "-" stands for an empty field, since wycheproof() reads tokens split at whitespace and
// could not see an empty one. A last odd digit is dropped: "4af" gives the single byte 0x4a.
inline Bytes unhex(const std::string& h) {
  Bytes out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// A seeded software context for the life of a test.
struct Ctx {
  void* c = nullptr;
  explicit Ctx(bool seeded = true) {
    if (seeded)
      Zolt_getDefaultContext(&c);
    else
      Zolt_getUnseededSwContext(&c);
  }
  ~Ctx() { Zolt_dispose(&c); }
  operator void*() const { return c; }
};

// An object handle released at the end of its scope.
struct Obj {
  void* h = nullptr;
  ~Obj() { Zolt_dispose(&h); }
  // Lets `&obj` go straight to a `void**` output parameter. It yields the address of h, not of the
  // Obj, and releases nothing already held there.
  void** operator&() { return &h; }
  operator void*() const { return h; }
};

// Returns standard output only, binary bytes included. `rc` gets the raw status of pclose, so on
// Linux an exit code of 1 reads as 256.
inline std::string run(const std::string& cmd, int* rc = nullptr) {
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int r = pclose(p);
  if (rc) *rc = r;
  return out;
}
// A file that cannot be opened gives an empty result, the same as an empty file.
inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

// A private scratch folder removed at the end.
struct TempDir {
  // Must stay declared before `path`, whose initializer reads it.
  vn_test::RunRoot dir{"zolt_pk_", vn_test::RunRoot::Env::kLeave};
  std::string path = dir.path();
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string testdata_dir() {
  const char* d = getenv("VN_TESTDATA");
  return d && *d ? d : ZOLT_TESTDATA_DEFAULT;
}

struct WycheCase {
  Bytes key;
  int id;
  std::string result;
  Bytes msg, data, label;
};
// Every case of a Wycheproof file; `declared` gets the file's own count.
inline std::vector<WycheCase> wycheproof(const std::string& file, int* declared) {
  std::string text = run(std::string("python3 ") + ZOLT_PK_TESTS_DIR + "/wycheproof_flat.py " +
                         testdata_dir() + "/wycheproof/" + file);
  std::vector<WycheCase> cases;
  std::istringstream in(text);
  std::string key, result, msg, data, label;
  *declared = -1;
  // A case is six tokens in fixed order: key, id, result, msg, data, label. The line "count N"
  // ends the list; without it `declared` stays -1, so a script that printed nothing fails the
  // callers' size check.
  while (in >> key) {
    if (key == "count") {
      in >> *declared;
      break;
    }
    WycheCase c;
    in >> c.id >> result >> msg >> data >> label;
    c.key = unhex(key), c.result = result, c.msg = unhex(msg), c.data = unhex(data), c.label = unhex(label);
    cases.push_back(std::move(c));
  }
  return cases;
}

// The first call, without a buffer, reports the needed size as a negative number: -162 means 162
// bytes. Failure gives an empty vector.
inline Bytes export_key(const void* key, int form) {
  int32_t need = Zolt_exportKey(key, form, nullptr, 0);
  if (need >= 0) return {};
  Bytes out((size_t)-need);
  int32_t n = Zolt_exportKey(key, form, out.data(), (int32_t)out.size());
  if (n < 0) return {};
  // The second call's count is the true length and may be below the size first asked for.
  out.resize((size_t)n);
  return out;
}

#endif
