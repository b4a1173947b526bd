# Shared by scripts/test, scripts/demo and scripts/bench.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VN_BUILD_DIR:-$top/build}

# vn_apt_install [packages...]: installs them with apt-get (nothing when none is given).
vn_apt_install() {
  [ $# -gt 0 ] || return 0
  echo "installing: $*"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$@"
}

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
  command -v mke2fs >/dev/null || need+=(e2fsprogs)  # the file-system manager's tests make images
  command -v strace >/dev/null || need+=(strace)  # kvqacledit tests inject kills and failures
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  [ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
  [ -f /usr/include/re2/re2.h ] || need+=(libre2-dev)
  [ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
  # Group services run on Corosync; the multi-node rig needs nftables and iproute2.
  command -v corosync >/dev/null || need+=(corosync)
  [ -f /usr/include/corosync/cpg.h ] || need+=(libcpg-dev)
  [ -f /usr/include/corosync/quorum.h ] || need+=(libquorum-dev)
  [ -f /usr/include/corosync/votequorum.h ] || need+=(libvotequorum-dev)
  [ -f /usr/include/corosync/cfg.h ] || need+=(libcfg-dev)
  [ -f /usr/include/corosync/cmap.h ] || need+=(libcmap-dev)
  command -v nft >/dev/null || need+=(nftables)
  command -v ip >/dev/null || need+=(iproute2)
  command -v pkg-config >/dev/null || need+=(pkg-config)
  vn_apt_install "${need[@]}"
}

# Installs with apt-get the clang the fuzz build compiles with (Debian's, 14) and its libFuzzer
# and sanitizer runtimes, when missing.
vn_install_clang() {
  local need=()
  command -v clang++ >/dev/null || need+=(clang)
  # The runtimes are a package of their own, not always installed with the compiler.
  if ! command -v clang++ >/dev/null || ! compgen -G "$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-*.a" >/dev/null; then
    need+=(libclang-rt-14-dev)
  fi
  vn_apt_install "${need[@]}"
}

# vn_build_in <dir> [cmake args...]: configures and builds the tree in <dir>.
vn_build_in() {
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

vn_build() {
  vn_build_in "$build" "$@"
}

# vn_sanitizer_env <log dir>: exports the sanitizer settings for a test run. Reports from the
# tests and from every program they start land as files in <log dir>, where a report printed
# on a child's captured stderr would go unseen (gcc's undefined-behaviour runtime still
# prints to stderr, but halt_on_error ends the program, so its exit status shows the fault).
vn_sanitizer_env() {
  local logs=$1
  rm -rf "$logs"
  mkdir -p "$logs"
  chmod 1777 "$logs"  # programs that switch to another user (setuid copies, nobody) report too
  logs=$(cd "$logs" && pwd)  # daemons run from "/": a relative path would miss the folder
  # A daemon started with a library preloaded (the least-privilege manager's test gives its
  # controller definition LD_PRELOAD) is not refused for the runtime's place in the list.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$logs/asan:verify_asan_link_order=0"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
}

# vn_sanitizer_check <log dir>: prints every report and fails when one shows a fault. The only
# reports allowed are the deliberate crashes of death tests: a SEGV raised in test code itself.
vn_sanitizer_check() {
  local logs=$1 bad=0 f
  for f in "$logs"/*; do
    [ -e "$f" ] || continue
    # The leak check's notice that a thread was ending while it stopped the world: it then
    # takes that thread's whole stack as reachable, so the notice alone reports nothing.
    if ! grep -q -v -E '^==[0-9]+==Unable to get registers from thread [0-9]+\.$' "$f"; then
      continue
    fi
    if grep -q 'ERROR: AddressSanitizer: SEGV' "$f" &&
       ! grep -q 'runtime error' "$f" &&
       grep -m1 -E '^ +#0 ' "$f" | grep -q -E '_tests?\.cpp:[0-9]+'; then
      continue
    fi
    echo "sanitizer report $f:"
    cat "$f"
    bad=1
  done
  return $bad
}
