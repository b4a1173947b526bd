// The shared-key phases on one node. Beside the live key file "/var/vn/<id>/cfg/vn_cssk.kf" a
// change stages ".old" (the key before), ".p1p2" (before and after) and ".new" (after), each a
// typed key file with its knet copy "<file>.knet"; one of them is installed over the live files
// and vntpvs is told with request 559 "S A" which key to sign with (0 none, 1 or 2 in file
// order) and whether keys are changing (3) or settled. vntpvs stages what a change leads to and
// reloads corosync only when the sign index names a key other than the running one, so phase 2
// switches every node in one go.
//
// The key's knet copy is derived from the key and its version (node number, iterator): the
// running key with the domain's recorded version, the new one with the proposal's.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/pd_cssk.h"
#include "vn/root.h"
#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"
#include "vn/sec_knet.h"

namespace domainrm {

int (*csskKeySwitchHook)(PeerDomainRcp* d, const char* args) = nullptr;

bool parseCSSKData(std::span<const uint8_t> data, CSSKData& out) {
  vn::Reader r(data);
  CSSKData d;
  // A typed key's header is 12 bytes; a key of no bytes is refused by its reader.
  if (!r.u32(d.nodenum) || !r.u32(d.iterator) || r.remaining() < 12 || r.remaining() > SEC_TYPED_KEY_MAX) return false;
  std::span<const uint8_t> key;
  if (!r.view(r.remaining(), key)) return false;
  d.marshalled.assign(key.begin(), key.end());
  out = std::move(d);
  return true;
}

std::vector<uint8_t> buildCSSKData(uint32_t nodenum, uint32_t iterator, std::span<const uint8_t> marshalled) {
  vn::Writer w(vn::Order::big);
  w.u32(nodenum).u32(iterator).bytes(marshalled.data(), marshalled.size());
  return w.take();
}

namespace {

constexpr int kReqKeySwitch = 559;

// The version the next phase 3 makes current (one shared-key protocol runs at a time).
std::mutex pendingM;
PeerDomainRcp::CSSKVer pendingVer;

[[noreturn]] void fail(const char* fn, int line, const char* call, int rc) {
  throw vorn_rmf::RMOperError(fn, line, __FILE__, call, rc);
}

struct Key {
  sec_key_desc k{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sec_release_typed_key(&k); }
};

struct Marshalled {
  sec_buffer_desc b{0, nullptr};
  Marshalled() = default;
  Marshalled(const Marshalled&) = delete;
  Marshalled& operator=(const Marshalled&) = delete;
  Marshalled(Marshalled&& o) noexcept : b(o.b) { o.b = {0, nullptr}; }
  ~Marshalled() {
    if (b.value) {
      std::memset(b.value, 0, size_t(b.length));
      std::free(b.value);
    }
  }
};

uint64_t versionOf(const PeerDomainRcp::CSSKVer& v) { return uint64_t(v.nodenum) << 32 | v.iterator; }

// A domain id that is one plain path element.
bool plainName(const char* id) {
  if (!id || !*id || *id == '.') return false;
  for (const char* c = id; *c; ++c)
    if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_' || *c == '-' ||
          *c == '.'))
      return false;
  return true;
}

std::string liveKeyFile(PeerDomainRcp* d) {
  if (!plainName(d->getDomainId())) fail("liveKeyFile", __LINE__, "domain id", EINVAL);
  return vn::root_path(std::string("/var/vn/") + d->getDomainId() + "/cfg/vn_cssk.kf");
}

void removeKeyFile(const std::string& path) {
  for (const char* ext : {"", ".knet", ".lck"}) {
    const std::string p = path + ext;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) fail("removeKeyFile", __LINE__, "unlink", errno);
  }
}

// A key file of these keys in this order (the last one active) and its knet copy.
void writeKeyFile(const std::string& path, const char* domainId, const std::vector<const sec_key_desc*>& keys,
                  const std::vector<uint64_t>& versions) {
  removeKeyFile(path);
  std::vector<Marshalled> m(keys.size());
  std::vector<sec_knet_src_desc> src(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (int rc = sec_write_typed_key(path.c_str(), keys[i])) fail("writeKeyFile", __LINE__, "sec_write_typed_key", rc);
    if (int rc = sec_marshal_typed_key(keys[i], &m[i].b)) fail("writeKeyFile", __LINE__, "sec_marshal_typed_key", rc);
    src[i].marshalled = m[i].b;
    src[i].version = versions[i];
  }
  if (int rc = sec_write_knet_keys(path.c_str(), domainId, src.data(), int(src.size())))
    fail("writeKeyFile", __LINE__, "sec_write_knet_keys", rc);
}

// The staged files `from` (and its knet copy) become the live ones; the knet copy last, as
// vntpvs reads only that.
void installKeyFile(const std::string& from, const std::string& live) {
  for (const char* ext : {"", ".knet"}) {
    std::vector<uint8_t> bytes;
    if (int e = vn::read_regular_file(from + ext, bytes, SEC_KEYFILE_MAX)) fail("installKeyFile", __LINE__, "read", e);
    const int e = vn::write_file_atomic(live + ext, bytes, 0600);
    std::memset(bytes.data(), 0, bytes.size());
    if (e) fail("installKeyFile", __LINE__, "write", e);
  }
}

void removeStaged(const std::string& live) {
  for (const char* ext : {".old", ".p1p2", ".new"}) {
    try {
      removeKeyFile(live + ext);
    } catch (const std::exception& e) {
      debugf(1, "shared key: %s%s left: %s", live.c_str(), ext, e.what());
    }
  }
}

// 0, or -1 when vntpvs refuses (or does not answer).
int keySwitch(PeerDomainRcp* d, int sign, int auth) {
  char args[16];
  std::snprintf(args, sizeof args, "%d %d", sign, auth);
  int result = 0;
  if (csskKeySwitchHook) {
    result = csskKeySwitchHook(d, args);
  } else {
    PeerDomainRccp* c = d->getRccp() ? d->getRccp() : pPeerDomainRccp;
    if (!c) return -1;
    c->sendReqSubsystem("vntpvs", kReqKeySwitch, args, &result);
  }
  debugf(1, "shared key: 559 \"%s\": %d", args, result);
  return result ? -1 : 0;
}

// The proposal's key, its typed version made to differ from the running key's.
void readNewKey(const void* data, uint32_t len, CSSKData& in, Key& key, const sec_key_desc* running) {
  if (!data || !parseCSSKData(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len), in))
    fail("readNewKey", __LINE__, "shared-key data", EINVAL);
  sec_buffer_desc b{int32_t(in.marshalled.size()), in.marshalled.data()};
  if (int rc = sec_unmarshal_typed_key(&b, &key.k)) fail("readNewKey", __LINE__, "sec_unmarshal_typed_key", rc);
  std::memset(in.marshalled.data(), 0, in.marshalled.size());
  if (running && running->type != key.k.type) fail("readNewKey", __LINE__, "shared-key type", EINVAL);
  if (running && (key.k.version == running->version || key.k.version < 0))
    key.k.version = running->version == INT32_MAX ? 0 : running->version + 1;
  if (key.k.version < 0) key.k.version = 1;
}

void setPending(const CSSKData& in) {
  std::lock_guard<std::mutex> g(pendingM);
  pendingVer.nodenum = in.nodenum;
  pendingVer.iterator = in.iterator;
}

PeerDomainRcp::CSSKVer takePending() {
  std::lock_guard<std::mutex> g(pendingM);
  PeerDomainRcp::CSSKVer v = pendingVer;
  pendingVer = {};
  return v;
}

}  // namespace

std::string csskLiveKeyFile(PeerDomainRcp* d) { return liveKeyFile(d); }

int PeerDomainRcp::handleCSSKUpdatePhases(int phase, const void* data, uint32_t len) {
  const std::string live = liveKeyFile(this);
  switch (phase) {
    case 1: {
      Key cur, next;
      if (int rc = sec_read_typed_key(live.c_str(), -1, &cur.k))
        fail("handleCSSKUpdatePhases", __LINE__, "sec_read_typed_key", rc);
      CSSKData in;
      readNewKey(data, len, in, next, &cur.k);
      const uint64_t curVer = versionOf(*getCSSKVer());
      writeKeyFile(live + ".old", getDomainId(), {&cur.k}, {curVer});
      writeKeyFile(live + ".p1p2", getDomainId(), {&cur.k, &next.k}, {curVer, in.version()});
      writeKeyFile(live + ".new", getDomainId(), {&next.k}, {in.version()});
      installKeyFile(live + ".p1p2", live);
      setPending(in);
      return keySwitch(this, 1, 3);
    }
    case 2:
      return keySwitch(this, 2, 3);
    case 3: {
      installKeyFile(live + ".new", live);
      const int r = keySwitch(this, 1, 1);
      *getCSSKVer() = takePending();
      removeStaged(live);
      return r;
    }
    default: {
      installKeyFile(live + ".old", live);
      const int r = keySwitch(this, 1, 1);
      takePending();
      removeStaged(live);
      return r;
    }
  }
}

int PeerDomainRcp::handleCSSKEnablePhases(int phase, const void* data, uint32_t len) {
  std::string live;
  try {
    live = liveKeyFile(this);
    switch (phase) {
      case 1: {
        if (::access(live.c_str(), F_OK) == 0) {
          debugf(0, "handleCSSKEnablePhases: a shared key is held already");
          return -2;
        }
        Key next;
        CSSKData in;
        readNewKey(data, len, in, next, nullptr);
        writeKeyFile(live + ".new", getDomainId(), {&next.k}, {in.version()});
        installKeyFile(live + ".new", live);
        setPending(in);
        return keySwitch(this, 0, 3);
      }
      case 2:
        return keySwitch(this, 1, 3);
      case 3: {
        const int r = keySwitch(this, 1, 1);
        *getCSSKVer() = takePending();
        removeStaged(live);
        return r;
      }
      default: {
        // Only what this protocol's phase 1 installed is taken back.
        if (::access((live + ".new").c_str(), F_OK) != 0) return 0;
        removeKeyFile(live);
        const int r = keySwitch(this, 0, 0);
        takePending();
        removeStaged(live);
        return r;
      }
    }
  } catch (const std::exception& e) {
    debugf(0, "handleCSSKEnablePhases %d: %s", phase, e.what());
    if (phase == 3) exitAndRestart(0, DOMAINRM_EXIT_COMMIT_ER, 1, __FILE__, __LINE__, "1.1", nullptr, 0, 0);
    return -2;
  }
}

int PeerDomainRcp::handleCSSKDisablePhases(int phase) {
  std::string live;
  try {
    live = liveKeyFile(this);
    switch (phase) {
      case 1: {
        Key cur;
        if (int rc = sec_read_typed_key(live.c_str(), -1, &cur.k))
          fail("handleCSSKDisablePhases", __LINE__, "sec_read_typed_key", rc);
        writeKeyFile(live + ".old", getDomainId(), {&cur.k}, {versionOf(*getCSSKVer())});
        return keySwitch(this, 1, 3);
      }
      case 2:
        return keySwitch(this, 0, 3);
      case 3: {
        const int r = keySwitch(this, 0, 0);
        removeKeyFile(live);
        *getCSSKVer() = {};
        removeStaged(live);
        return r;
      }
      default: {
        installKeyFile(live + ".old", live);
        const int r = keySwitch(this, 1, 1);
        removeStaged(live);
        return r;
      }
    }
  } catch (const std::exception& e) {
    debugf(0, "handleCSSKDisablePhases %d: %s", phase, e.what());
    if (phase == 3) exitAndRestart(0, DOMAINRM_EXIT_COMMIT_ER, 1, __FILE__, __LINE__, "1.1", nullptr, 0, 0);
    return -2;
  }
}

}  // namespace domainrm
