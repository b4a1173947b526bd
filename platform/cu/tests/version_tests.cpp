// The installed level's test seam: read once per process, so each case runs in a child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vn/cu_sys.h"
#include "vn_test_root.h"

namespace {

// In a child: the level the first call gives with `text` in the seam's file (null: no file)
// and VN_ROOT set or not; exits 0 when it is `want`.
void level_is(const std::string &root, const char *text, bool with_root, const char *want) {
  if (with_root) setenv("VN_ROOT", root.c_str(), 1);
  else unsetenv("VN_ROOT");
  std::string file = root + CU_TEST_VERSION_FILE;
  std::remove(file.c_str());
  if (text) {
    std::error_code ec;
    std::filesystem::create_directories(file.substr(0, file.rfind('/')), ec);
    FILE *f = std::fopen(file.c_str(), "w");
    if (!f) std::_Exit(3);
    std::fputs(text, f);
    std::fclose(f);
  }
  const char *got = cu_get_version_1();
  // Read once: a later change of the file does not move the level.
  std::remove(file.c_str());
  bool same = std::strcmp(cu_get_version_1(), got) == 0;
  std::_Exit(std::strcmp(got, want) == 0 && same ? 0 : 1);
}

TEST(CodeLevel, InstalledLevelSeamOnlyUnderARunRoot) {
  vn_test::RunRoot root("vn_cu_version_");
  struct Case {
    const char *text;
    bool with_root;
    const char *want;
  } cases[] = {
      {nullptr, true, CU_VORN_CODE_VERSION},
      {"2.4.6.0\n", true, "2.4.6.0"},
      {"2.3.0.10", true, "2.3.0.10"},
      {"255.0.0.1\n", true, "255.0.0.1"},
      {"2.4.7.0", false, CU_VORN_CODE_VERSION},  // no run root: inert (the file is not looked for)
      {"2.4.7", true, CU_VORN_CODE_VERSION},
      {"2.4.7.0.1", true, CU_VORN_CODE_VERSION},
      {"2.4..0", true, CU_VORN_CODE_VERSION},
      {"256.0.0.0", true, CU_VORN_CODE_VERSION},
      {"2.4.7.0\n\n", true, CU_VORN_CODE_VERSION},
      {"2.4.7.x", true, CU_VORN_CODE_VERSION},
      {" 2.4.7.0", true, CU_VORN_CODE_VERSION},
      {"", true, CU_VORN_CODE_VERSION},
  };
  for (const auto &c : cases)
    EXPECT_EXIT(level_is(root.path(), c.text, c.with_root, c.want), ::testing::ExitedWithCode(0), "")
        << (c.text ? c.text : "(no file)") << (c.with_root ? "" : " without run root");
}

}  // namespace
