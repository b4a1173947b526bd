// Shared by the class-definition tests: a private run root, the compiled test classes and a
// broker stand-in that records messages and traces.
#ifndef CDEF_TEST_UTIL_H
#define CDEF_TEST_UTIL_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vn/cdef.h"
#include "vn/cu_msg.h"
#include "vn/files.h"
#include "vn/vqcfg.h"
#include "vn_test_root.h"

namespace cdeftest {

namespace fs = std::filesystem;

struct Assertion : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The recorded state is in function statics because the service lambdas have to convert to plain
// function pointers and so can't capture anything. It outlives a single test, which is why SetUp
// clears it.
inline std::vector<std::string>& messages() {
  static std::vector<std::string> m;
  return m;
}
inline std::vector<std::string>& traces() {
  static std::vector<std::string> t;
  return t;
}
inline std::map<std::string, uint16_t>& class_keys() {
  static std::map<std::string, uint16_t> k;
  return k;
}
inline bool& busy() {
  static bool b;
  return b;
}
inline uint32_t& flags() {
  static uint32_t f;
  return f;
}

inline void install_services() {
  cdef_services s{};
  // The formatted text is allocated by cu_fmt_args_1 and freed here after the copy. A message that
  // can't be formatted isn't recorded.
  s.log_err = [](int, const char* text, const cu_error_arg_t* args, uint32_t n, const char*, int) {
    char* out = nullptr;
    if (cu_fmt_args_1(text, args, n, &out) == 0) {
      messages().push_back(out);
      free(out);
    }
  };
  s.log_assert = [](const char*, int line, uint32_t, uint32_t, uint32_t) -> void {
    throw Assertion("assert at line " + std::to_string(line));
  };
  s.exit = [](int code) -> void { throw Assertion("exit " + std::to_string(code)); };
  s.trace = [](int, const char* text) { traces().push_back(text); };
  s.trace_level = []() { return 2; };
  s.get_rm_info = [](const char* name, rsrc_manager_t** out, kvq_rminfo_err_t*) {
    *out = nullptr;
    // A class missing from class_keys() returns 0 with a null result: not found is no error.
    auto it = class_keys().find(name);
    if (it == class_keys().end()) return 0;
    // Released with delete by free_rm_info below. The command strings point to a static array and
    // must not be freed.
    auto* r = new rsrc_manager_t{};
    r->rm_classkey = it->second;
    static char cmd[] = "/bin/true";
    r->rm_start_cmd = cmd;
    r->rm_stop_cmd = cmd;
    *out = r;
    return 0;
  };
  s.free_rm_info = [](rsrc_manager_t* r) { delete r; };
  // Points at the static itself, so a test that changes flags() afterwards is seen through the
  // same pointer.
  s.kvqd_flags = &flags();
  s.class_busy = [](rsrc_class_ctrl*) { return busy() ? 1 : 0; };
  cdef_set_services(s);
}

// A failed read marks the test as failed but doesn't stop it; the caller goes on with whatever was
// read.
inline std::string read_text(const fs::path& p) {
  std::string s;
  EXPECT_EQ(vn::read_file(p.string(), s), 0) << p;
  return s;
}

// Compiles a source text; the class is named by `out_name` when the source has no Name.
inline std::vector<uint8_t> compile(const std::string& text, const std::string& out_name = "X.cdef") {
  vqcfg::Options o;
  vqcfg::Source s = vqcfg::parse(text, o);
  return vqcfg::build(s, out_name);
}

inline fs::path source_dir() {
  const char* s = getenv("VN_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(".");
}

// Passes the class name as output name too, so a source without a Name still gets the right one.
inline std::vector<uint8_t> compile_class(const std::string& cls) {
  return compile(read_text(source_dir() / "classdefs" / (cls + ".cdefsrc")), cls + ".cdef");
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::trunc);
  f << s;
}

// A private run root with the installed, local and fetched definition folders.
class RootFixture : public ::testing::Test {
 protected:
  // The statics are cleared before cdef_reset_all, so each test starts without messages, keys or
  // flags from the one before. Only the installed folder is created; the local and fetched ones
  // appear when write_bytes or write_text first puts a file there.
  void SetUp() override {
    root_ = run_root_.make("cdef_test_");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(installed());
    fs::create_directories(root_ / "var/vn/cfg");
    messages().clear();
    traces().clear();
    class_keys().clear();
    flags() = 0;
    busy() = false;
    install_services();
    cdef_reset_all();
  }
  // Runs before the members are destroyed, so the library is reset while run_root_ still exists.
  void TearDown() override {
    cdef_reset_all();
  }
  fs::path installed() const { return root_ / "usr/sbin/vorn/cfg/rmdefs"; }
  fs::path local() const { return root_ / "var/vn/IW/cfg/rmdefs"; }
  fs::path fetched() const { return root_ / "var/vn/IW/cfg/rmdefs.rem"; }
  void ids(const std::string& text) { write_text(root_ / "usr/sbin/vorn/cfg/vn_class_ids", text); }
  bool has_message(const std::string& part) const {
    for (const auto& m : messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  bool has_trace(const std::string& part) const {
    for (const auto& t : traces())
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  vn_test::RunRoot run_root_;
  fs::path root_;
};

}  // namespace cdeftest

#endif
