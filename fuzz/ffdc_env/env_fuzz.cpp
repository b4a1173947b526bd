// The first-failure environment a process inherits (FFDCPID, FFDCADDR, FFDCSTACK, FFDCPNAME,
// FFDCSDISABLE, FFDCDEBUG): its test, its set-up on top of it (in this process and as shell
// settings for stackenv), and an error stack entry recorded through it. The input is the six
// values separated by NULs, each absent when it is empty. In the seeds "@" stands for this
// process's number (FFDCPID), the node's address (FFDCADDR) and the error stack made here
// (FFDCSTACK; "@name" is "name" in its folder), as they differ from run to run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/files.h"
#include "vn/cu_error.h"
#include "vn/fc_eid.h"
#include "vn/fc_util.h"
#include "vn/ffdc.h"
#include "vn/root.h"

namespace {

const char* const kNames[] = {"FFDCPID", "FFDCADDR", "FFDCSTACK", "FFDCPNAME", "FFDCSDISABLE", "FFDCDEBUG"};
std::string g_addr, g_stack_dir, g_stack;

void unset_all() {
  for (const char* n : kNames) unsetenv(n);
}

// The shell settings stackenv reads: every value one single-quoted word (a quote inside as
// '\''), so the shell runs nothing from them; the stack, when there is one, is in its folder.
void check_settings_file(bool with_stack) {
  std::string text;
  if (FILE* f = std::fopen((fuzzfiles::root() + "/envfile").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  size_t pos = 0;
  int lines = 0;
  while (pos < text.size()) {
    ++lines;
    if (text.compare(pos, 16, "unset FFDCSTACK\n") == 0) {
      if (with_stack) std::abort();
      pos += 16;
      continue;
    }
    size_t eq = text.find('=', pos);
    if (eq == std::string::npos || text[eq + 1] != '\'') std::abort();
    std::string name = text.substr(pos, eq - pos), value;
    size_t p = eq + 2;
    for (;;) {
      size_t q = text.find('\'', p);
      if (q == std::string::npos) std::abort();
      value += text.substr(p, q - p);
      if (text.compare(q, 4, "'\\''") == 0) {
        value += '\'';
        p = q + 4;
        continue;
      }
      p = q + 1;
      break;
    }
    std::string tail = "; export " + name + "\n";
    if (text.compare(p, tail.size(), tail) != 0) std::abort();
    if (name == "FFDCSTACK" && value.compare(0, g_stack_dir.size() + 1, g_stack_dir + "/") != 0) std::abort();
    pos = p + tail.size();
  }
  if (lines != 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzzfiles::make_private_root("ffdc_env_fuzz");
  g_stack_dir = vn::root_path(FC_STACK_DIR);
  if (vn_root_mkdirs(FC_STACK_DIR, 01777) != 0) std::abort();
  setenv("FFDCENVFILE", (root + "/envfile").c_str(), 1);
  if (FILE* f = std::fopen((root + "/envfile").c_str(), "w")) std::fclose(f);
  // A real stack, made the way a daemon makes its own; the seeds' "@".
  unset_all();
  if (fc_init_1(FC_ENV_CREATE_STACK) != 0) std::abort();
  g_addr = std::getenv("FFDCADDR");
  g_stack = std::getenv("FFDCSTACK");
  unset_all();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::vector<std::string> v(1);
  for (size_t i = 0; i < size && v.size() <= 6; ++i) {
    if (data[i] == 0)
      v.emplace_back();
    else
      v.back().push_back(static_cast<char>(data[i]));
  }
  v.resize(6);
  if (v[0] == "@") v[0] = std::to_string(getpid());
  if (!v[1].empty() && v[1][0] == '@') v[1] = g_addr + v[1].substr(1);
  if (v[2] == "@")
    v[2] = g_stack;
  else if (!v[2].empty() && v[2][0] == '@')
    v[2] = g_stack_dir + "/" + v[2].substr(1);
  unset_all();
  for (size_t i = 0; i < 6; ++i)
    if (!v[i].empty()) setenv(kNames[i], v[i].c_str(), 1);

  fc_test_stack_main_1(static_cast<int>(getpid()));
  fc_test_stack_main_1(std::atoi(v[0].c_str()));
  char debug[FC_PATH_MAX + 1];
  fc_is_debug_file_set(debug);
  char fid[FC_EID_LEN + 1] = "";
  int rc = fc_push_stack_cmd_1(fid, v[3].c_str(), "fuzz", "product", "env_fuzz.cpp", "1.1", 1, 0, "details",
                               nullptr, "ffdc.cat", 1, 1, "default %1$s", v[3].c_str(), nullptr);
  if (rc == 0) {
    // The identifier's own 17 characters, then the node address copied as FFDCADDR gives it.
    std::string own = std::string(fid).substr(0, 17) + std::string(25, '.');
    if (std::strlen(fid) != FC_EID_LEN || !fc_eid_text_ok(own.c_str()) || v[1].size() != 25 ||
        std::memcmp(fid + 17, v[1].data(), 25) != 0)
      std::abort();
  }
  rc = fc_init_main_1(FC_ENV_INHERIT_STACK, "fuzz", 4343, 1);
  if (rc == 0 || rc == 1) check_settings_file(rc == 0);
  // What set-up in this process accepts, a test in the same process accepts too.
  if (fc_init_1(FC_ENV_NO_STACK) == 0) {
    const char* addr = std::getenv("FFDCADDR");
    if (fc_test_stack_main_1(static_cast<int>(getpid())) != 0 || std::getenv("FFDCSTACK") || !addr ||
        std::strlen(addr) != 25)
      std::abort();
  }
  unset_all();
  return 0;
}
