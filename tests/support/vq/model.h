// The classes and resources the stand-in broker serves to the command tests, and a runner of
// the command programs on its run root.
#ifndef VQCLI_TESTS_MODEL_H
#define VQCLI_TESTS_MODEL_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "standin.h"

extern char **environ;

namespace model {

inline vn_resource_handle_t rh(uint16_t h0, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  vn_resource_handle_t h{};
  uint16_t h1 = 1;
  std::memcpy(reinterpret_cast<uint8_t *>(&h.header), &h0, 2);
  std::memcpy(reinterpret_cast<uint8_t *>(&h.header) + 2, &h1, 2);
  h.id[0] = a, h.id[1] = b, h.id[2] = c, h.id[3] = d;
  return h;
}

inline standin::Value u32(const char *n, uint32_t v) {
  standin::Value x{n, VN_UINT32, {}};
  x.v.val_uint32 = v;
  return x;
}
// Keeps the pointer and copies nothing: v must stay valid as long as the model is served. The
// const_cast only fits the union's member type.
inline standin::Value str(const char *n, const char *v) {
  standin::Value x{n, VN_CHAR_PTR, {}};
  x.v.ptr_char = const_cast<char *>(v);
  return x;
}
inline standin::Value handle_value(const char *n, vn_resource_handle_t *h) {
  standin::Value x{n, VN_RSRC_HANDLE_PTR, {}};
  x.v.ptr_rsrc_handle = h;
  return x;
}
// The array is referenced, not copied, so a must outlive the model.
inline standin::Value u32_array(const char *n, vn_array_t *a) {
  standin::Value x{n, VN_UINT32_ARRAY, {}};
  x.v.ptr_array = a;
  return x;
}

// Storage of the values the model points at.
struct Store {
  vn_resource_handle_t fixed_rh = rh(0x4006, 0x11, 0x22, 3, 4);
  // Raw room for an array header and one value, aligned to 8 because it is accessed as vn_array_t.
  alignas(8) unsigned char one_node[sizeof(vn_array_t) + sizeof(vn_value_t)] = {};
  Store() {
    auto *a = reinterpret_cast<vn_array_t *>(one_node);
    a->element_count = 1;
    a->elements[0].val_uint32 = 7;
  }
};

// The model keeps a pointer into st (r2's NodeList), so st must live as long as b does.
inline void fill(standin::Standin &b, Store &st) {
  using namespace standin;
  Class t;
  t.name = "ZRQ.Test";
  t.id = 5;
  t.props = 0x2201;
  t.display = "Test class";
  t.description = "A class for tests";
  t.managers = {{"TestRM", {1, 9}}};
  t.p = {{"Name", VN_CHAR_PTR, 0x10, 1, "Name shown", "the name"},
         {"NodeNameList", VN_CHAR_PTR_ARRAY, 0x10, 2, "Nodes", ""},
         {"Count", VN_UINT32, 0x30, 3, "Counter shown", ""},
         {"Label", VN_CHAR_PTR, 0x1, 4, "Label shown", ""},
         {"NodeList", VN_UINT32_ARRAY, 0x1, 5, "", ""},
         {"ResourceHandle", VN_RSRC_HANDLE_PTR, 0x1, 6, "", ""}};
  t.d = {{"Load", VN_UINT32, 0x20, 10, "Load shown", "", 1}, {"Q", VN_UINT32, 0, 11, "", "", 3}};
  t.cp = {{"Version", VN_CHAR_PTR, 0, 20, "", ""}};
  t.cd = {{"Busy", VN_UINT32, 0, 21, "", ""}};
  // The leading number is the usage a structured-data query selects by. Usage 13 gives two
  // elements, and usage 4 belongs to the action "Go".
  t.sd = {{9, "", {{"Force", VN_UINT32, 0, "Force it", "forces"}}},
          {13, "", {{"Hard", VN_UINT32, 0, "", ""}, {"Why", VN_CHAR_PTR, 1, "", ""}}},
          {4, "Go", {{"Speed", VN_INT32, 0, "", ""}}}};
  t.ractions = {{"Go", 1, 0}, {"Stop", 2, 1}};
  t.cactions = {{"Reset", 3, 2}};
  Class nn;
  nn.name = "ZRQ.NoName";
  nn.id = 6;
  nn.p = {{"NodeNameList", VN_CHAR_PTR, 0, 1, "", ""}, {"ResourceHandle", VN_RSRC_HANDLE_PTR, 0, 2, "", ""}};
  b.classes = {t, nn};
  // The order of the values matters: the matching rule below reads Name as p[0] and Count as p[1].
  // This resource has no NodeList, so a query naming that attribute gets one entry fewer for it.
  Resource r1{"ZRQ.Test", rh(0x0005, 0, 0, 1, 1), {str("Name", "one"), u32("Count", 1), str("Label", "a,b")},
              {u32("Load", 10)}};
  Resource r2{"ZRQ.Test", rh(0x0005, 0, 0, 1, 2), {str("Name", "two"), u32("Count", 2),
                                                   u32_array("NodeList", reinterpret_cast<vn_array_t *>(st.one_node))},
              {u32("Load", 20)}};
  Resource n1{"ZRQ.NoName", rh(0x0006, 0, 0, 2, 1), {str("NodeNameList", "n1")}, {}};
  Resource n2{"ZRQ.NoName", st.fixed_rh, {str("NodeNameList", "n2")}, {}};
  b.resources = {r1, r2, n1, n2};
  b.class_values = {{"ZRQ.Test", "PD1", {str("Version", "1.0")}, {u32("Busy", 0)}},
                    {"ZRQ.Test", "PD2", {str("Version", "2.0")}, {u32("Busy", 1)}}};
  // Selections the tests use: "Count>1" names r2, "None" nothing; any other all resources.
  b.match = [](const Resource &r, const std::string &sel) {
    // With the values above, r1 has Count 1 and fails, r2 has Count 2 and matches. The size test
    // keeps resources with a single value from being indexed past their end.
    if (sel == "Count>1") return r.p.size() > 1 && r.p[1].v.val_uint32 > 1;
    if (sel == "None") return false;
    if (sel.rfind("(Name==", 0) == 0) return false;
    // Compares the whole selection text, quotes included: Name=="two" matches r2, while other
    // spacing matches nothing.
    if (sel.rfind("Name==", 0) == 0) return sel == "Name==\"" + std::string(r.p[0].v.ptr_char ? r.p[0].v.ptr_char : "") + "\"";
    return true;
  };
}

struct Run {
  // Stays -1 when the program could not be started or was ended by a signal.
  int rc = -1;
  std::string out, err;
};

// What a program wrote to `fd`, read back from its start.
inline std::string read_back(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // The child wrote through a duplicate of this descriptor, which shares its file offset, so after
  // the run the offset stands behind the output and has to be rewound.
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return out;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs a program of the build with the arguments; the environment is the test's own (its
// VN_ROOT names the stand-in's run root) plus `env`.
inline Run run(const std::string &prog, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {}) {
  const char *bin = getenv("VN_BIN_DIR");
  std::string path = prog[0] == '/' ? prog : std::string(bin ? bin : ".") + "/" + prog;
  char ob[] = "/tmp/vqcli-out-XXXXXX", eb[] = "/tmp/vqcli-err-XXXXXX";
  // Files rather than pipes: the output is read after the child has ended, and a full pipe would
  // block the child for good.
  int of = mkstemp(ob), ef = mkstemp(eb);
  unlink(ob);  // nameless from the start: nothing stays, whatever ends the test
  unlink(eb);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, of, 1);
  posix_spawn_file_actions_adddup2(&fa, ef, 2);
  std::vector<std::string> argv_s = {prog};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // Pointers are taken once argv_s is complete, since a later growth of the vector could move the
  // strings. The same holds for env_s and envp below.
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char **e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  Run r;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = read_back(of);
  r.err = read_back(ef);
  close(of);
  close(ef);
  return r;
}

// The benchmarks' class: `count` resources named "resource_<i>" with a size and an owner.
// `names` keeps the name strings the model points at.
inline void bench_class(standin::Standin &b, uint32_t count, std::vector<std::string> &names) {
  standin::Class c;
  c.name = "ZRQ.Bench";
  c.id = 9;
  c.p = {{"Name", VN_CHAR_PTR, 0, 1, "", ""}, {"Size", VN_UINT64, 0, 2, "", ""}, {"Owner", VN_CHAR_PTR, 0, 3, "", ""}};
  b.classes = {c};
  // Sized before any c_str() is taken: growing the vector later would move the strings and leave
  // the model with dangling pointers. The caller must not resize it afterwards either.
  names.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    names[i] = "resource_" + std::to_string(i);
    standin::Value size{"Size", VN_UINT64, {}};
    // Sizes rise by 4096 per resource, so resource_3 has 1012288.
    size.v.val_uint64 = 1000000ull + i * 4096ull;
    b.resources.push_back({"ZRQ.Bench", rh(9, 0, 0, 7, i), {str("Name", names[i].c_str()), size, str("Owner", "operator,admin")}, {}});
  }
}

// A program's time from start to end, in milliseconds (the benchmarks), and the median.
inline double run_ms(const std::string &prog, const std::vector<std::string> &args, int *rc = nullptr) {
  auto t0 = std::chrono::steady_clock::now();
  Run r = run(prog, args);
  if (rc) *rc = r.rc;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even number of values this is the upper of the middle two: 1, 2, 3, 4 gives 3. No
  // values give 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace model

#endif
