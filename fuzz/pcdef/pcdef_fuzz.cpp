// kvqd's handlers of class lists (kind 8), fetch requests (kind 9) and class-definition data
// (kind 10) with a fetch pending: node 3 is asked for version 5 of a class, node 4 offers 7.
// The input is a series of (control byte, 2-byte length, bytes) entries; the control byte picks
// the kind, the node, the sender's order, a close of the node's connection, or the right file
// for the pending fetch with the bytes written over it at an offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvqd.h"
#include "kvqd_pcdef.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "kvqd_utils.h"
#include "prm_double.h"
#include "vn/bytes.h"
#include "vn/cdef.h"
#include "vn/root.h"
#include "vn/vqcfg.h"

namespace fs = std::filesystem;

namespace {

const std::string kName = "VN.Remote";
constexpr uint32_t kId = 77;

std::vector<uint8_t> compile(const std::string &name, uint32_t version) {
  std::string src = "ControlDefinition\n\tFileVersion=0.0.0." + std::to_string(version) +
                    "\n\nClassToManagerMapping\n\tResourceManager=VN.PeerRM\n\tFirstKey=1\n\tLastKey=10\n"
                    "\tMessageCatalog=\"vntest.cat\"\n\tDescriptiveMessageSet=3\n\n"
                    "ResourceClass\n\tDescription=1\n\tDisplayName=2\n\tProperties=HasResources\n"
                    "\tClassPermTemplate=\"default\"\n\tResourcePermTemplate=\"default\"\n\n"
                    "PersistentResourceAttribute\n\tName=\"Name\"\n\tDescription=3\n\tDisplayName=4\n\tId=0\n"
                    "\tDataType=String\n\tVarietyRange=1,2\n\tProperties=ReqdForDefine,Select\n";
  vqcfg::Options o;
  vqcfg::Source s = vqcfg::parse(src, o);
  return vqcfg::build(s, name + ".cdef");
}

std::vector<uint8_t> image5;

void load() {
  cdef_reset_all();
  kvqd_cdef_services();
  load_cdefs(0);
}

void setup() {
  const std::string root = vn::root_path("");
  fs::create_directories(root + "/usr/sbin/vorn/cfg/rmdefs");
  fs::create_directories(root + "/var/vn/cfg");
  std::ofstream(root + "/usr/sbin/vorn/cfg/vn_class_ids") << "VN.Own 40\n";
  std::vector<uint8_t> own = compile("VN.Own", 3);
  std::ofstream(root + "/usr/sbin/vorn/cfg/rmdefs/VN.Own.cdef", std::ios::binary)
      .write(reinterpret_cast<const char *>(own.data()), static_cast<std::streamsize>(own.size()));
  // The managed node's side serves this one.
  image5 = compile(kName, 5);
  std::ofstream(root + "/usr/sbin/vorn/cfg/rmdefs/" + kName + ".cdef", std::ios::binary)
      .write(reinterpret_cast<const char *>(image5.data()), static_cast<std::streamsize>(image5.size()));
  init_misc();
  load();
  pcdef_send_hook = nullptr;
}

void quiet_send(int, uint16_t, uint8_t, std::vector<std::vector<uint8_t>> &, bool) {}

void pending() {
  pcdef_reset();
  pcdef_send_hook = quiet_send;
  for (auto [node, version] : {std::pair<uint16_t, uint32_t>{3, 5}, {4, 7}}) {
    vn::Writer w(vn::host_order());
    w.u16(1).u16(16).u32(kId).u32(version).u16(0).u16(static_cast<uint16_t>(kName.size() + 1)).str(kName).u8(0);
    std::vector<std::vector<uint8_t>> p{prmdbl::packet(8, 1, 1, w.data().data(), w.size())};
    pcdef_receive(8, node, 1, p, 0);
  }
}

// The right answer of node 3, `over` written at `at`.
std::vector<std::vector<uint8_t>> right_answer(const uint8_t *over, size_t n, size_t at) {
  std::vector<uint8_t> f = image5;
  for (size_t i = 0; i < n && at + i < f.size(); ++i) f[at + i] = over[i];
  std::vector<std::vector<uint8_t>> out;
  const size_t chunk = 1500;
  const uint16_t count = static_cast<uint16_t>((f.size() + chunk - 1) / chunk);
  for (uint16_t k = 0; k < count; ++k) {
    const size_t off = k * chunk, len = std::min(chunk, f.size() - off);
    vn::Writer w(vn::host_order());
    w.u32(kId).u32(5).u32(static_cast<uint32_t>(f.size())).u16(0).u16(static_cast<uint16_t>(kName.size() + 1));
    w.u16(24).u16(static_cast<uint16_t>(len)).u16(static_cast<uint16_t>(24 + kName.size() + 1)).u16(0);
    w.str(kName).u8(0).bytes(f.data() + off, len);
    out.push_back(prmdbl::packet(10, static_cast<uint16_t>(k + 1), count, w.data().data(), w.size()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  pending();
  vn::Reader r(data, size, vn::Order::little);
  std::vector<std::vector<uint8_t>> msg;
  while (!r.empty()) {
    uint8_t ctl = 0;
    uint16_t len = 0;
    std::span<const uint8_t> body;
    if (!r.u8(ctl) || !r.u16(len)) break;
    if (!r.view(std::min<size_t>(len, r.remaining()), body)) break;
    const uint16_t node = static_cast<uint16_t>(3 + (ctl >> 2) % 3);
    const int cnv = (ctl >> 4) & 1;
    switch (ctl & 3) {
      case 0: {  // a packet of a message; bit 5 ends it and hands it over
        const uint8_t kind = static_cast<uint8_t>(8 + (ctl >> 6) % 3);
        msg.push_back(prmdbl::packet(kind, static_cast<uint16_t>(msg.size() + 1), 0, body.data(), body.size()));
        if ((ctl & 0x20) || msg.size() >= 8) {
          const int domain = kind == 9 ? 2 : 1;
          pcdef_receive(kind, node, domain, msg, cnv);
          msg.clear();
        }
        break;
      }
      case 1: {
        std::vector<std::vector<uint8_t>> a =
            right_answer(body.data(), body.size() > 2 ? body.size() - 2 : 0,
                         body.size() >= 2 ? (body[0] | (body[1] << 8)) : 0);
        pcdef_receive(10, 3, 1, a, cnv);
        break;
      }
      case 2: pcdef_close_conn(pci_peer_conn(1, node)); break;
      case 3: pending(); break;
    }
  }
  const bool reload = pcdef_stats.fetched > 0;
  pcdef_reset();
  fs::remove_all(vn::root_path("/var/vn/IW/cfg/rmdefs.rem"));
  if (reload) load();
  return 0;
}
