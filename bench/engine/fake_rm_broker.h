// kvqd under the controller master in a private run root, serving VN.TestTypes through the fake
// manager of tests/rm (started by kvqd on the first command, following a given script), with a
// client session and the handle of the first enumerate. For the benchmarks that go through a
// manager.
#ifndef VN_BENCH_FAKE_RM_BROKER_H
#define VN_BENCH_FAKE_RM_BROKER_H

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "bench_io.h"
#include "vn/vq.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace bench_io {

inline std::string bin(const std::string &name) { return exe_dir() + "/../bin/" + name; }
inline std::string source(const std::string &rel) { return std::string(VN_SOURCE_DIR) + "/" + rel; }
inline int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct FakeRmBroker {
  std::string root;
  pid_t master = -1;
  vq_sess_hndl_t s = 0;
  vn_resource_handle_t h{};

  // `script`: the fake manager's steps (JSON), whose enumerates answer one handle. A start
  // that fails stops what it started and removes its run root (a later repetition starts
  // afresh).
  bool start(const std::string &tag, const std::string &script) {
    if (launch(tag, script)) return true;
    stop();
    return false;
  }
  bool launch(const std::string &tag, const std::string &script) {
    std::string t = "/tmp/vn_" + tag + "_XXXXXX";
    if (!mkdtemp(t.data())) return false;
    root = t;
    setenv("VN_ROOT", root.c_str(), 1);
    const std::string cfg = root + "/usr/sbin/vorn/cfg", defs = cfg + "/rmdefs";
    if (sh("mkdir -p " + defs + " " + root + "/var/vn/cfg " + root + "/var/tmp && cp " + source("classdefs/vn_class_ids") +
           " " + cfg + "/vn_class_ids") != 0)
      return false;
    if (sh("sed 's/^\tFirstKey=1$/\tFirstKey=0/' " + source("classdefs/VN.TestTypes.cdefsrc") + " > " + root +
           "/t.cdefsrc && " + bin("vqcfg") + " -n " + root + "/t.cdefsrc " + defs + "/VN.TestTypes.cdef") != 0)
      return false;
    std::ofstream(root + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rw\n";
    std::ofstream(root + "/script.json") << script;
    std::ofstream(defs + "/VN.TestRM.mdef") << "ResourceManager\n\tClassKey=1\n\tStartTime=30\n\tStartCommand=\"/usr/bin/python3 "
                                            << source("tests/rm/fakerm.py") << " --root " << root
                                            << " --name VN.TestRM --script " << root << "/script.json\"\n\tStopCommand=/bin/true\n";
    if (sh(bin("sxmmstr") + " -t 10") != 0) return false;
    std::ifstream(root + "/var/vn/sxm/sxmmstr.pid") >> master;
    if (sh(bin("sxmctl") + " add kvqd " + bin("kvqd") + " -r no") != 0 || sh(bin("sxmctl") + " start kvqd") != 0) return false;
    for (int i = 0; i < 500 && vq_start_session_1(nullptr, 0, 0, &s) != 0; ++i) usleep(20000);
    if (!s) return false;
    vq::wire::Bytes e;
    std::vector<vq::Record> out;
    if (!vq::wire::enumerate(e, "VN.TestTypes", nullptr) || vq::call(s, {{e}}, 0, out) != 0 || out.size() != 1 ||
        out[0].u32(80) != 1 || out[0].bytes.size() < 104)
      return false;
    std::memcpy(&h, out[0].bytes.data() + 84, sizeof h);
    return true;
  }
  void stop() {
    if (s) vq_end_session_1(s);
    s = 0;
    stop_controlled_broker(bin("sxmctl"), root, master);
    // The manager's segment, which a broker ending before its manager keeps for its next start.
    int seg = -1;
    std::ifstream key(root + "/var/vn/IW/lck/vq/RMVN.TestRMSHM");
    if (!root.empty() && key >> seg && seg >= 0) shmctl(seg, IPC_RMID, nullptr);
    if (!root.empty()) sh("rm -rf " + root);
    root.clear();
  }
};

}  // namespace bench_io

#endif
