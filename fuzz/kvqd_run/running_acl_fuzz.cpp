// Fuzz target: whole command batches from one client session against a running kvqd whose ACL
// file lets the unauthenticated client only query VN.TestTypes (no 'l', 'e', 'v', 'd', 'o', 'x'
// and nothing at all on VN.TestGlobal); VN.TestTypes keeps per-resource ACLs made from that. The broker must answer each batch or close the session;
// it must never end. The broker, its controller and the test classes' fake manager are started
// once per process in a private run root that goes at exit.
//
// Input: byte 0 bit 0 makes the batch an ordered group; then chunks {kind, len lo, len hi,
// bytes}. A kind below 0x80 picks a well-formed command (the table below) whose bytes after its
// 12-byte head are XOR-ed with the chunk's; a kind from 0x80 makes a command of table row
// (kind - 0x80) % 69 from the chunk's bytes alone.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vn/vq.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"
#include "vn_e2e.h"

using namespace vn_e2e;

namespace {

constexpr uint32_t kRows = 69;

struct World {
  std::string root;
  pid_t master = 0, broker = 0;
  vq_sess_hndl_t s = 0;
};
World w;

void stop_world() {
  if (w.s) vq_end_session_1(w.s);
  w.s = 0;
  if (w.root.empty()) return;
  if (w.master > 0) kill(w.master, SIGTERM);
  end_processes_of_root(w.root);
  remove_rm_segments(w.root);
  if (!std::getenv("VN_FUZZ_KEEP")) sh("rm -rf '" + w.root + "'");
  w.root.clear();
}

bool start_world() {
  char tmpl[] = "/tmp/vn-kvqd-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  w.root = tmpl;
  setenv("VN_ROOT", w.root.c_str(), 1);
  std::atexit(stop_world);
  const std::string cfg = w.root + "/usr/sbin/vorn/cfg", rmdefs = cfg + "/rmdefs";
  if (sh("mkdir -p " + rmdefs + " " + w.root + "/var/vn/cfg " + w.root + "/var/tmp && cp " + source("classdefs/vn_class_ids") + " " +
         cfg + "/vn_class_ids")
          .code != 0)
    return false;
  for (const char *cls : {"VN.TestTypes", "VN.TestGlobal"}) {
    const std::string src = w.root + "/" + cls + ".cdefsrc";
    // This node serves the classes: their key range starts at the fake manager's key 0.
    if (sh("sed 's/^\tFirstKey=1$/\tFirstKey=0/' " + source(std::string("classdefs/") + cls + ".cdefsrc") + " > " + src + " && " +
           bin("vqcfg") + " -n " + src + " " + rmdefs + "/" + cls + ".cdef")
            .code != 0)
      return false;
  }
  std::ofstream(w.root + "/var/vn/cfg/vnkvq.acls") << "VN.TestTypes\n UNAUTHENT * q\n";
  std::ofstream(w.root + "/script.json") << R"([{"expect": 4097}, {"send": "manager.2002.none"}, {"answer": 3600, "handles": 2}])";
  std::ofstream(rmdefs + "/VN.TestRM.mdef") << "ResourceManager\n\tClassKey=1\n\tStartTime=30\n\tStartCommand=\"/usr/bin/python3 "
                                            << source("tests/rm/fakerm.py") << " --root " << w.root
                                            << " --name VN.TestRM --script " << w.root << "/script.json --log /dev/null\"\n"
                                            << "\tStopCommand=/bin/true\n";
  if (sh(bin("sxmmstr") + " -t 10").code != 0) return false;
  w.master = std::atoi(slurp(w.root + "/var/vn/sxm/sxmmstr.pid").c_str());
  const std::string ctl = bin("sxmctl");
  // VN.TestTypes keeps per-resource ACLs (made from its stanza), VN.TestGlobal the file's.
  if (sh(ctl + " add kvqd " + bin("kvqd") + " -a '-a VN.TestTypes' -r no").code != 0) return false;
  Cmd r = sh(ctl + " start kvqd");
  size_t p = r.out.find("(pid ");
  w.broker = p == std::string::npos ? 0 : std::atoi(r.out.c_str() + p + 5);
  return w.broker > 0 &&
         eventually([&] { return sh(ctl + " status -l kvqd").out.find("Internal Daemon Counters") != std::string::npos; });
}

vn_resource_handle_t test_handle(uint16_t class_id, uint32_t a) {
  vn_resource_handle_t h{};
  const uint16_t half[2] = {class_id, 0};
  const uint32_t id[4] = {a, 2, 3, 4};
  std::memcpy(&h, half, 4);
  std::memcpy(reinterpret_cast<uint8_t *>(&h) + 4, id, 16);
  return h;
}

// Well-formed commands of every family, on the fake manager's handles and on handles of no
// class.
using Maker = std::function<bool(vq::wire::Bytes &)>;
const std::vector<Maker> &makers() {
  using namespace vq::wire;
  static const vn_resource_handle_t h = test_handle(0x20, 1), g = test_handle(33, 1), none = test_handle(0x1ff0, 9);
  static vq_attribute_t i32{const_cast<char *>("I32"), 0, VN_INT32, {}};
  static const char *names[] = {"I32"};
  static const std::vector<Maker> m = {
      [](Bytes &b) { return unreg_event(b, 11); },
      [](Bytes &b) { return query_event(b, 11); },
      [](Bytes &b) {
        b.assign(80, 0);
        const uint32_t words[] = {80, 0x19, 0, 0, 0, vq::wire::kNone, 0, vq::wire::kNone, 1};
        std::memcpy(b.data(), words, sizeof words);
        std::memcpy(b.data() + 36, &h, 20);
        return true;
      },
      [](Bytes &b) { return enumerate(b, "VN.TestTypes", nullptr); },
      [](Bytes &b) { return enumerate(b, "VN.TestGlobal", "Name == \"x\""); },
      [](Bytes &b) { return enumerate_permitted(b, "VN.TestTypes", nullptr, 0x3ff); },
      [](Bytes &b) { return query_handle(b, false, h, {names, 1}); },
      [](Bytes &b) { return query_handle(b, true, g, {names, 1}); },
      [](Bytes &b) { return query_select(b, true, "VN.TestTypes", "NodeIDs |< {1}", {names, 1}); },
      [](Bytes &b) { return set_handle(b, h, &i32, 1); },
      [](Bytes &b) { return define(b, "VN.TestTypes", &i32, 1, nullptr); },
      [](Bytes &b) { return undefine(b, h, nullptr); },
      [](Bytes &b) { return undefine(b, none, nullptr); },
      [](Bytes &b) { return online(b, h, {}, nullptr); },
      [](Bytes &b) { return offline(b, g, 0, nullptr); },
      [](Bytes &b) { return reset(b, h, nullptr); },
      [](Bytes &b) { return invoke_action(b, h, "Resize", nullptr); },
      [](Bytes &b) { return invoke_class_action(b, "VN.TestTypes", "Rescan", {}, 0, nullptr); },
      [](Bytes &b) { return refresh_config(b, "VN.TestGlobal"); },
      [](Bytes &b) { return reg_event_select(b, 12, 0, "VN.TestTypes", nullptr, {}, "OpState == 1", nullptr); },
      [](Bytes &b) { return get_acl_handle(b, h); },
      [](Bytes &b) { return class_get_acl(b, "VN.TestTypes", {}, 0, 3); },
  };
  return m;
}

void put32(vq::wire::Bytes &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = start_world();
  if (!started) {
    std::fprintf(stderr, "the broker did not start\n");
    stop_world();
    std::abort();
  }
  if (size < 1) return 0;
  std::vector<vq::Command> cmds;
  size_t pos = 1;
  while (pos + 3 <= size && cmds.size() < 16) {
    const uint8_t kind = data[pos];
    size_t len = data[pos + 1] | (size_t(data[pos + 2]) << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    vq::wire::Bytes b;
    if (kind < 0x80) {
      if (!makers()[kind % makers().size()](b)) continue;
      for (size_t i = 0; i < len && 12 + i < b.size(); ++i) b[12 + i] ^= data[pos + i];
    } else {
      b.assign(16 + (len + 7) / 8 * 8, 0);
      std::memcpy(b.data() + 16, data + pos, len);
      put32(b, 0, static_cast<uint32_t>(b.size()));
      // The code word of a table row (the client library refuses no code word).
      static const uint32_t words[kRows] = {
          0xffffffffu, 0x1u, 0x2u, 0x48000003u, 0x40000004u, 0x44000005u, 0x20000006u, 0x20000007u, 0x10000008u,
          0x9u, 0x8800000au, 0x0800000bu, 0x8000000cu, 0xdu, 0x0400000eu, 0x0400000fu, 0x10u, 0x11u, 0x12u,
          0x13u, 0x14u, 0x15u, 0x16u, 0x17u, 0x18u, 0x19u, 0x1au, 0x1bu, 0x1cu, 0x1du, 0x8800001eu, 0x8000001fu,
          0x04000020u, 0x80000021u, 0x04000022u, 0x80000023u, 0x80000024u, 0x80000025u, 0x80000026u, 0x80000027u,
          0x80000028u, 0x80000029u, 0x8000002au, 0x8000002bu, 0x2cu, 0x2du, 0x2eu, 0x2fu, 0x20000030u, 0x20000031u,
          0x02000032u, 0x80000033u, 0x04000034u, 0x80000035u, 0x80000036u, 0x01000037u, 0x44000038u, 0x20000039u,
          0x0400003au, 0x0400003bu, 0x0400003cu, 0x0400003du, 0x3eu, 0x0800003fu, 0x40u, 0x04000041u, 0x08000042u,
          0x43u, 0x04000044u};
      put32(b, 4, words[(kind - 0x80) % kRows]);
    }
    pos += len;
    cmds.push_back({std::move(b)});
  }
  if (cmds.empty()) return 0;
  if (!w.s) {
    if (vq_start_session_1(nullptr, 0, 0, &w.s) != 0) w.s = 0;
    if (w.s) vq_set_action_timeout_1(w.s, 20);
  }
  static const bool show = std::getenv("VN_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "session %d, %zu commands\n", w.s ? 1 : 0, cmds.size());
  if (w.s) {
    std::vector<vq::Record> out;
    const int rc = vq::call(w.s, cmds, (data[0] & 1) ? 0x1 : 0, out);
    if (show) std::fprintf(stderr, "  call %d, %zu records\n", rc, out.size());
    if (rc != 0) {
      // The broker closed the session (a command the table refuses) or took too long: a new
      // session for the next input.
      vq_end_session_1(w.s);
      w.s = 0;
    }
  }
  if (!alive(w.broker)) {
    std::fprintf(stderr, "kvqd ended:\n%s\n%s\n", slurp(w.root + "/var/vn/IW/log/vq/default").c_str(),
                 slurp(w.root + "/var/vn/sxm/sxmmstr.log").c_str());
    stop_world();  // abort() runs no exit handlers
    std::abort();
  }
  return 0;
}
