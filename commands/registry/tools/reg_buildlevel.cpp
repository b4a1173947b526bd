// reg_buildlevel: prints the registry's build level, a setting of the build.
#include <cstdio>

namespace {
const char build_level[] = VN_REG_BUILD_LEVEL;
}

int main() {
  std::printf("%s\n", build_level);
  return 0;
}
