# Shared by scripts/test, scripts/demo and scripts/bench.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VN_BUILD_DIR:-$top/build}

# Installs with apt-get what a fresh machine of this kind lacks for building and testing.
vn_install_deps() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v ninja >/dev/null || need+=(ninja-build)
  command -v g++ >/dev/null || need+=(g++)
  command -v gencat >/dev/null || need+=(libc-dev-bin)
  command -v python3 >/dev/null || need+=(python3)
  command -v openssl >/dev/null || need+=(openssl)
  command -v lslocks >/dev/null || need+=(util-linux)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  [ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
  fi
}

vn_build() {
  cmake -S "$top" -B "$build" -G Ninja "$@" >/dev/null
  cmake --build "$build" -j"$(nproc)"
}
