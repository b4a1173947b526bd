// The domain's shared key on the rig: the key files of a node, the knet key its corosync runs
// (run/vntpvs/authkey), the start key written as the key-file writer leaves it (the typed key
// file and its derived knet copy, version 0: what a daemon that has changed no key records), and
// the rig daemon's test requests and pause points (tests/support/drm_rig_triggers.cpp).
#ifndef VN_RIG_KEY_H
#define VN_RIG_KEY_H

#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"
#include "vn/sec_knet.h"
#include "vn_e2e.h"
#include "vn_rig_domain.h"

namespace vn_rig_key {

constexpr uint32_t kAes256 = 0x00030204;

// A marshalled typed key (type, version, length, bytes).
using Marshalled = std::vector<uint8_t>;

inline Marshalled marshal(const sec_key_desc& k) {
  sec_buffer_desc b{0, nullptr};
  if (sec_marshal_typed_key(&k, &b) != 0) return {};
  const uint8_t* v = static_cast<const uint8_t*>(b.value);
  Marshalled m(v, v + b.length);
  std::free(b.value);
  return m;
}

inline Marshalled new_key() {
  sec_key_desc k{};
  if (sec_generate_sym_key2(kAes256, &k) != 0) return {};
  Marshalled m = marshal(k);
  sec_release_typed_key(&k);
  return m;
}

// The key bytes of a marshalled key (its type and value; the version is the key file's own).
inline std::string value_of(const Marshalled& m) {
  sec_buffer_desc b{int32_t(m.size()), const_cast<uint8_t*>(m.data())};
  sec_key_desc k{};
  if (m.empty() || sec_unmarshal_typed_key(&b, &k) != 0) return "";
  std::string v = std::to_string(k.type) + ":" + std::string(reinterpret_cast<const char*>(k.value), size_t(k.length));
  sec_release_typed_key(&k);
  return v;
}

inline std::string hex(const Marshalled& m) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : m) s += {d[b >> 4], d[b & 15]};
  return s;
}

inline uint64_t version(uint32_t nodenum, uint32_t iterator) { return uint64_t(nodenum) << 32 | iterator; }

struct Rig : vn_rig_domain::Rig {
  static Rig of_env() {
    Rig r;
    static_cast<vn_rig_domain::Rig&>(r) = vn_rig_domain::Rig::of_env();
    return r;
  }

  std::string key_file(int i) const { return root(i) + "/var/vn/" + domain() + "/cfg/vn_cssk.kf"; }
  std::string authkey(int i) const {
    return vn_e2e::slurp(root(i) + "/var/vn/" + domain() + "/run/vntpvs/authkey");
  }
  // The active key of node i's live key file, marshalled as it holds it (empty: none).
  Marshalled live_key(int i) const {
    if (access(key_file(i).c_str(), F_OK) != 0) return {};
    sec_key_desc k{};
    if (sec_read_typed_key(key_file(i).c_str(), -1, &k) != 0) return {};
    Marshalled m = marshal(k);
    sec_release_typed_key(&k);
    return m;
  }
  // The knet key corosync runs with for this key and version.
  std::string derived(const Marshalled& m, uint64_t ver) const {
    uint8_t out[SEC_KNET_KEY_LEN];
    sec_buffer_desc b{int32_t(m.size()), const_cast<uint8_t*>(m.data())};
    if (sec_derive_knet_key(&b, domain().c_str(), ver, out) != 0) return "";
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
  }
  // Whether node i's corosync runs node i's live key at this version (or no key at all).
  bool runs(int i, uint64_t ver) const {
    const Marshalled live = live_key(i);
    return live.empty() ? authkey(i).empty() : authkey(i) == derived(live, ver);
  }
  // The staged files of a change are gone.
  bool nothing_staged(int i) const {
    for (const char* ext : {".old", ".p1p2", ".new"})
      if (access((key_file(i) + ext).c_str(), F_OK) == 0) return false;
    return true;
  }

  // Node i's live key file holds `key` alone, its knet copy derived at `ver`.
  bool write_key(int i, const Marshalled& key, uint64_t ver) const {
    const std::string kf = key_file(i);
    for (const char* ext : {"", ".knet", ".lck", ".old", ".p1p2", ".new", ".old.knet", ".p1p2.knet", ".new.knet"})
      ::unlink((kf + ext).c_str());
    sec_buffer_desc b{int32_t(key.size()), const_cast<uint8_t*>(key.data())};
    sec_key_desc k{};
    if (sec_unmarshal_typed_key(&b, &k) != 0) return false;
    const int rc = sec_write_typed_key(kf.c_str(), &k);
    sec_release_typed_key(&k);
    const sec_knet_src_desc src{b, ver};
    return rc == 0 && sec_write_knet_keys(kf.c_str(), domain().c_str(), &src, 1) == 0;
  }

  // The node count corosync's quorum view shows in node i (-1 when it does not answer).
  int members(int i) const {
    vn_e2e::Cmd c = rig("exec " + std::to_string(i) + " corosync-quorumtool -s");
    std::smatch m;
    static const std::regex nodes("Nodes:\\s+([0-9]+)");
    return std::regex_search(c.out, m, nodes) ? std::atoi(m[1].str().c_str()) : -1;
  }
  bool all_members(int n) const {
    for (int i = 1; i <= nodes(); ++i)
      if (members(i) != n) return false;
    return true;
  }

  // Every node's corosync started anew on `key` (version 0), group services after it.
  bool restart_on_key(const Marshalled& key) const {
    for (int i = 1; i <= nodes(); ++i)
      if (!stop(i, "vngpvs") || !stop(i, "vntpvs")) return false;
    for (int i = 1; i <= nodes(); ++i)
      if (!write_key(i, key, 0)) return false;
    for (int i = 1; i <= nodes(); ++i)
      if (rig("start " + std::to_string(i) + " vntpvs").code != 0) return false;
    if (!vn_e2e::eventually([&] { return all_members(nodes()); }, 30000)) return false;
    for (int i = 1; i <= nodes(); ++i)
      if (rig("start " + std::to_string(i) + " vngpvs").code != 0) return false;
    return true;
  }

  // ---- the rig daemon's requests and pause points ----
  std::string trig(int i) const { return root(i) + "/var/vn/drm_rig"; }
  void put(int i, const std::string& name, const std::string& text) const {
    vn_e2e::sh("mkdir -p " + trig(i));
    const std::string p = trig(i) + "/" + name;
    std::ofstream(p + ".tmp") << text << "\n";
    ::rename((p + ".tmp").c_str(), p.c_str());
  }
  // A request to node i's daemon; its outcome with `result`.
  void ask(int i, const std::string& line) const {
    ::unlink((trig(i) + "/result").c_str());
    put(i, "request", line);
  }
  // The outcome of the last request ("" while it runs): "0" or "fail <error>".
  std::string result(int i) const {
    std::string s = vn_e2e::slurp(trig(i) + "/result");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string wait_result(int i, int ms = 200000) const {
    std::string r;
    vn_e2e::eventually([&] { return !(r = result(i)).empty(); }, ms);
    return r;
  }
  std::string ask_and_wait(int i, const std::string& line) const {
    ask(i, line);
    return wait_result(i);
  }
  void hold(int i, const std::string& point) const {
    ::unlink((trig(i) + "/held").c_str());
    put(i, "hold", point);
  }
  void release(int i) const { ::unlink((trig(i) + "/hold").c_str()); }
  bool held(int i, const std::string& point, int ms = 60000) const {
    return vn_e2e::eventually([&] { return vn_e2e::slurp(trig(i) + "/held") == point + "\n"; }, ms);
  }
  void fail_switch(int i, const std::string& args) const { put(i, "fail-switch", args); }
  void clear_triggers(int i) const { vn_e2e::sh("rm -rf " + trig(i)); }
};

}  // namespace vn_rig_key

#endif
