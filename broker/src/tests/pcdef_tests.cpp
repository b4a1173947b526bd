// Class definitions from peers, on the server and on the managed node: the queue of offers
// (versions, arrival order, a peer closing mid-fetch, the temporary file), the server's own
// classes, the names, sizes and files a peer cannot get past, and a definition of the other
// byte order converted before it is written. The messages are built here from the wire layout,
// independently of the code under test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kvqd.h"
#include "cmd_testkit.h"
#include "kvqd_acl.h"
#include "kvqd_pci.h"
#include "kvqd_pcdef.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "kvqd_smb.h"
#include "kvqd_utils.h"
#include "prm_double.h"
#include "test_root.h"
#include "vn/bytes.h"
#include "vn/cdef.h"
#include "vn/cdef_format.h"
#include "vn/files.h"
#include "vn/vqcfg.h"

namespace fs = std::filesystem;

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// One call of the send hook. The payloads come without packet headers, so a test that feeds them
// back in has to wrap them with as_packets again; offer and answer do that themselves.
struct Sent {
  int domain;
  uint16_t node;
  uint8_t kind;
  Packets payloads;
};
// The hook lambda captures nothing, so it reaches the running fixture's vector through this
// pointer. SetUp points it at `out` and TearDown clears it.
std::vector<Sent> *sent;

// A small class; `version` as the four parts of FileVersion.
std::vector<uint8_t> image(const std::string &name, uint32_t version, int attrs = 0) {
  std::string src = "ControlDefinition\n\tFileVersion=" + std::to_string(version >> 24) + "." +
                    std::to_string((version >> 16) & 0xFF) + "." + std::to_string((version >> 8) & 0xFF) + "." +
                    std::to_string(version & 0xFF) +
                    "\n\nClassToManagerMapping\n\tResourceManager=VN.PeerRM\n\tFirstKey=1\n\tLastKey=10\n"
                    "\tMessageCatalog=\"vntest.cat\"\n\tDescriptiveMessageSet=3\n\n"
                    "ResourceClass\n\tDescription=1\n\tDisplayName=2\n\tProperties=HasResources\n"
                    "\tClassPermTemplate=\"default\"\n\tResourcePermTemplate=\"default\"\n";
  // Runs attrs + 1 times: attribute 0 is the plain "Name", the others carry 200 filler characters
  // each. The filler is there for size, so that a file with 40 of them has to travel in several
  // chunks.
  for (int i = 0; i <= attrs; ++i)
    src += "\nPersistentResourceAttribute\n\tName=\"" + (i ? "Attribute" + std::to_string(i) + "_" + std::string(200, 'x') : std::string("Name")) +
           "\"\n\tDescription=3\n\tDisplayName=4\n\tId=" + std::to_string(i) +
           "\n\tDataType=String\n\tVarietyRange=1,2\n\tProperties=ReqdForDefine,Select\n";
  try {
    vqcfg::Options o;
    vqcfg::Source s = vqcfg::parse(src, o);
    return vqcfg::build(s, name + ".cdef");
  } catch (const vqcfg::Error &e) {
    // The failure is recorded without leaving the test, because a function that returns a value
    // cannot use the fatal assertions. The caller goes on with an empty image.
    ADD_FAILURE() << e.stdout_text << e.text << " line " << e.line;
    return {};
  }
}

// The sequence number and incarnation are the same in every packet built here; what varies is the
// kind, the packet's place in the message and the length of its own payload.
std::vector<uint8_t> header(uint8_t kind, uint16_t no, uint16_t count, size_t payload) {
  kvqd::peer::PeerHdr h;
  h.kind = kind;
  h.seq = 9;
  h.incarnation = 1;
  h.pkt_no = no;
  h.pkt_count = count;
  h.payload_len = static_cast<uint32_t>(payload);
  return kvqd::peer::put_header(h);
}

Packets as_packets(uint8_t kind, const Packets &payloads) {
  Packets out;
  uint16_t k = 0;
  for (const auto &p : payloads) {
    // Packet numbers start at 1, so three payloads go out as 1 of 3, 2 of 3 and 3 of 3. The length
    // in each header is that of its own payload, not of the whole message.
    std::vector<uint8_t> b = header(kind, ++k, static_cast<uint16_t>(payloads.size()), p.size());
    b.insert(b.end(), p.begin(), p.end());
    out.push_back(std::move(b));
  }
  return out;
}

// One offered class as a peer would send it. `raw` and `len_delta` exist to build malformed
// entries; with their defaults the entry is well formed.
struct Entry {
  uint32_t id, version;
  std::string name;  // bytes as sent, the NUL added unless `raw`
  bool raw = false;
  int16_t len_delta = 0;  // added to the name length sent
};
// Kind 8: count, name-area offset, 12-byte entries, names.
std::vector<uint8_t> class_list(const std::vector<Entry> &es) {
  // Names are gathered in a second writer because the entries come first and each holds its name's
  // offset within the name area. With "a/b" and "VN.Remote" the area starts at 4 + 2 * 12 = 28,
  // and the names have offsets 0 and 4 and lengths 4 and 10.
  vn::Writer w(vn::host_order()), names(vn::host_order());
  w.u16(static_cast<uint16_t>(es.size())).u16(static_cast<uint16_t>(4 + 12 * es.size()));
  for (const Entry &e : es) {
    // The NUL is appended as a one-character string, since appending the literal "\0" would add
    // nothing.
    const std::string n = e.raw ? e.name : e.name + std::string(1, '\0');
    w.u32(e.id).u32(e.version).u16(static_cast<uint16_t>(names.size()));
    w.u16(static_cast<uint16_t>(n.size() + e.len_delta));
    names.str(n);
  }
  w.bytes(names.data());
  return w.take();
}
// Kind 9: class id, version, name length, zero, name.
std::vector<uint8_t> fetch_request(uint32_t id, uint32_t version, const std::string &name) {
  vn::Writer w(vn::host_order());
  w.u32(id).u32(version).u16(static_cast<uint16_t>(name.size() + 1)).u16(0).str(name).u8(0);
  return w.take();
}
// Kind 10, cut into chunks of `chunk` bytes; `total` as announced.
Packets cdef_data(uint32_t id, uint32_t version, const std::string &name, const std::vector<uint8_t> &file,
                  size_t chunk, uint32_t total, bool notfound = false) {
  Packets out;
  size_t at = 0;
  // The body runs once even for an empty file, so a not-found answer still makes one packet, with
  // chunk length and chunk offset both 0.
  do {
    const size_t n = std::min(chunk, file.size() - at);
    vn::Writer w(vn::host_order());
    // Field offsets: id 0, version 4, total 8, not-found flag 12, name length 14, name offset 16,
    // chunk length 18, chunk offset 20, a zero at 22, the name at 24. For VN.Remote with its NUL
    // the chunk starts at 24 + 10 = 34. The tests read answers back at these same offsets.
    w.u32(id).u32(version).u32(total).u16(notfound ? 1 : 0).u16(static_cast<uint16_t>(name.size() + 1)).u16(24);
    w.u16(static_cast<uint16_t>(n)).u16(static_cast<uint16_t>(n ? 24 + name.size() + 1 : 0)).u16(0);
    w.str(name).u8(0);
    w.bytes(file.data() + at, n);
    out.push_back(w.take());
    at += n;
  } while (at < file.size());
  return out;
}

// A field of a message in this node's order.
template <typename T>
T field(const std::vector<uint8_t> &b, size_t off) {
  T v{};
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}

class Pcdef : public ::testing::Test {
 public:
  std::vector<Sent> out;
  std::string root;
  // The peers' letters in the queue cases and the nodes they stand for; fetches() maps the nodes
  // back to letters.
  std::map<char, uint16_t> node_of{{'A', 3}, {'B', 4}, {'C', 5}};

  // Rebuilds the folders from nothing, so a test can call TearDown and SetUp between its cases.
  // The class-id file and VN.Own's definition must be on disk before load_cdefs runs. VN.Local
  // gets an id but no definition file, which lets a test offer a name that is reserved but not
  // loaded.
  void SetUp() override {
    root = KvqdRootEnv::root();
    fs::remove_all(root + "/usr");
    fs::remove_all(root + "/var");
    fs::create_directories(root + "/usr/sbin/vorn/cfg/rmdefs");
    fs::create_directories(root + "/var/vn/cfg");
    std::ofstream(root + "/usr/sbin/vorn/cfg/vn_class_ids") << "VN.Own 40\nVN.Local 41\n";
    write(root + "/usr/sbin/vorn/cfg/rmdefs/VN.Own.cdef", image("VN.Own", 3));
    init_misc();
    kvqd_cdef_services();
    load_cdefs(0);
    ASSERT_NE(cdbi_get_class_id("VN.Own", 0), KVQ_NO_CLASS_ID);
    pcdef_reset();
    out.clear();
    sent = &out;
    // Records each message instead of passing it to the packet layer. It is set after the reset
    // and the clearing of `out`, so a test starts with an empty record.
    pcdef_send_hook = [](int domain, uint16_t node, uint8_t kind, Packets &p, bool) {
      sent->push_back({domain, node, kind, p});
    };
  }
  void TearDown() override {
    pcdef_reset();
    acl_close_db();
    cdef_reset_all();
    sent = nullptr;
  }
  static void write(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::string rem() const { return root + "/var/vn/IW/cfg/rmdefs.rem"; }
  std::vector<std::string> rem_files() const {
    std::vector<std::string> v;
    if (fs::exists(rem()))
      for (const auto &e : fs::directory_iterator(rem())) v.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // A missing folder gives an empty list, the same as an empty one.
    std::sort(v.begin(), v.end());
    return v;
  }
  // Delivers a class list from `node` in domain 1. The result is the number of entries counted as
  // unrecognized: 0 for a well-formed list, even when none of its classes is wanted.
  int offer(uint16_t node, std::vector<Entry> es) {
    Packets p = as_packets(8, {class_list(es)});
    return pcdef_receive(8, node, 1, p, 0);
  }
  // Delivers a definition answer. A nonzero `cnv` says that the file inside is in the other byte
  // order; the message fields around it are in host order either way.
  int answer(uint16_t node, Packets payloads, int cnv = 0) {
    Packets p = as_packets(10, payloads);
    return pcdef_receive(10, node, 1, p, cnv);
  }
  // The fetch requests sent so far, as "<peer><version>" words.
  std::string fetches() const {
    // Versions are printed in decimal, read from offset 4 of the request, so a request to node 3
    // for version 5 followed by one to node 4 for version 7 gives "A5 B7". A node outside the map
    // shows as '?'.
    std::string s;
    for (const Sent &x : out) {
      if (x.kind != 9) continue;
      EXPECT_EQ(x.domain, 1);
      char peer = '?';
      for (auto [p, n] : node_of)
        if (n == x.node) peer = p;
      if (!s.empty()) s += ' ';
      s += peer + std::to_string(field<uint32_t>(x.payloads[0], 4));
    }
    return s;
  }
  const rsrc_class_ctrl *loaded(uint16_t id) const {
    // An id beyond the end of the table counts as not loaded; the bound has to be tested before
    // the table is indexed.
    return id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
  }
};

constexpr uint16_t kId = 77;
const std::string kName = "VN.Remote";

// ---- the queue ----------------------------------------------------------------------------------

TEST_F(Pcdef, FetchQueueCases) {
  struct Step {
    char op;  // o offer, a answer with the offered file, n answer not found, c close the peer
    char peer;
    uint32_t version;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    const char *fetches;         // fetch requests in order
    uint32_t installed;          // version loaded at the end, 0 none
    std::vector<std::string> files;  // left in the fetched-definitions folder
  };
  // The same version appears in two notations: 0xABC is 2748 in the fetch list but eight hex
  // digits, 00000abc, in the temporary file's name. In that case the script stops while B's fetch
  // is still running, so A's file is held under the temporary name and nothing is loaded.
  const std::vector<Case> cases = {
      {"versions 5 then 7: the first offer is fetched, kept, and 7 asked next",
       {{'o', 'A', 5}, {'o', 'B', 7}, {'a', 'A', 5}, {'a', 'B', 7}}, "A5 B7", 7, {"VN.Remote.cdef"}},
      {"versions 7 then 5: 7 installed at once, the other offer dropped",
       {{'o', 'A', 7}, {'o', 'B', 5}, {'a', 'A', 7}}, "A7", 7, {"VN.Remote.cdef"}},
      {"the temporary file while a better version is fetched",
       {{'o', 'A', 0xABC}, {'o', 'B', 0x10000}, {'a', 'A', 0xABC}}, "A2748 B65536", 0,
       {"VN.Remote.cdef.00000abc"}},
      {"equal versions in the order they arrived",
       {{'o', 'A', 6}, {'o', 'B', 6}, {'o', 'C', 6}, {'n', 'A', 6}, {'n', 'B', 6}, {'a', 'C', 6}}, "A6 B6 C6", 6,
       {"VN.Remote.cdef"}},
      {"the best peer closes mid-fetch: the next offer is fetched",
       {{'o', 'A', 7}, {'o', 'B', 5}, {'c', 'A', 0}, {'a', 'B', 5}}, "A7 B5", 5, {"VN.Remote.cdef"}},
      {"the last offer removed deletes the held file",
       {{'o', 'A', 5}, {'o', 'B', 7}, {'a', 'A', 5}, {'c', 'B', 0}}, "A5 B7", 0, {}},
      {"a failed fetch with nothing else on offer leaves nothing", {{'o', 'A', 5}, {'n', 'A', 5}}, "A5", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh queue, class table and folder. The test framework has already called
    // SetUp once and will call TearDown at the end, so this order keeps the calls paired.
    TearDown();
    SetUp();
    // Zeroed after SetUp, because the checks below take created less freed as the number of
    // anchors and offers now alive.
    for (int i = 84; i <= 87; ++i) daemon_cntrs[i] = 0;
    for (const Step &s : c.steps) {
      const uint16_t node = node_of[s.peer];
      switch (s.op) {
        case 'o': EXPECT_EQ(offer(node, {{kId, s.version, kName}}), 0); break;
        case 'a': {
          std::vector<uint8_t> f = image(kName, s.version);
          EXPECT_EQ(answer(node, cdef_data(kId, s.version, kName, f, 3900, static_cast<uint32_t>(f.size()))), 0);
          break;
        }
        case 'n': EXPECT_EQ(answer(node, cdef_data(kId, s.version, kName, {}, 3900, 0, true)), 0); break;
        case 'c': pcdef_close_conn(pci_peer_conn(1, node)); break;
      }
    }
    EXPECT_EQ(fetches(), c.fetches);
    const rsrc_class_ctrl *cc = loaded(kId);
    EXPECT_EQ(cc ? cc->rc.rc_version : 0u, c.installed);
    if (cc) {
      EXPECT_STREQ(cc->rc.u_rc_name, kName.c_str());
      EXPECT_FALSE(cc->flags & RCC_DEFINED_HERE) << "a fetched class is not defined here";
    }
    EXPECT_EQ(rem_files(), c.files);
    uint32_t offers = 0;
    // Slots of the table can be null, so the offers are added up over the anchors present.
    for (uint32_t i = 0; i < cfa_ptrs_cnt; ++i)
      if (cfa_ptrs[i]) offers += cfa_ptrs[i]->count;
    EXPECT_EQ(daemon_cntrs[84] - daemon_cntrs[85], cfa_ptrs_ptr_cnt) << "anchors created less freed";
    EXPECT_EQ(daemon_cntrs[86] - daemon_cntrs[87], offers) << "offers created less freed";
    // The temporary-file case is left out here: its fetch from B is still open, so an anchor
    // rightly remains.
    if (c.files.empty() || c.installed) {
      EXPECT_EQ(cfa_ptrs_ptr_cnt, 0u) << "every anchor gone";
    }
  }
}

TEST_F(Pcdef, ServersOwnClassesAreNeverReplaced) {
  const uint16_t own = cdbi_get_class_id("VN.Own", 0);
  struct Case {
    const char *what;
    Entry e;
  };
  // The first three clash with the loaded class by name, by id or by both. The last clashes with
  // an entry of the class-id file alone: VN.Local is listed there as 41 and is offered as 42.
  const Case cases[] = {
      {"its own name and id at a higher version", {own, 99, "VN.Own"}},
      {"its own name under another id", {own + 1u, 99, "VN.Own"}},
      {"another name under its own id", {own, 99, "VN.Impostor"}},
      {"a name in its class-id file under another id", {41 + 1u, 99, "VN.Local"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // These entries are well formed, so they are passed over without being counted as
    // unrecognized, unlike the malformed ones in ClassListEntriesRefused.
    EXPECT_EQ(offer(3, {c.e}), 0);
    EXPECT_EQ(fetches(), "");
    EXPECT_EQ(cfa_ptrs_ptr_cnt, 0u);
  }
  EXPECT_EQ(loaded(own)->rc.rc_version, 3u);
  // A fetched class is replaced by a higher version, and only by one.
  std::vector<uint8_t> f5 = image(kName, 5);
  offer(3, {{kId, 5, kName}});
  answer(3, cdef_data(kId, 5, kName, f5, 3900, static_cast<uint32_t>(f5.size())));
  ASSERT_NE(loaded(kId), nullptr);
  // Neither entry may start a fetch: version 5 is not higher than the 5 already loaded, and VN.Own
  // belongs to the server whatever id it comes with.
  offer(4, {{kId, 5, kName}, {kId + 1u, 2, "VN.Own"}});
  EXPECT_EQ(fetches(), "A5") << "the same version is not fetched again";
  offer(4, {{kId, 6, kName}});
  EXPECT_EQ(fetches(), "A5 B6");
}

// ---- what a peer cannot get past ---------------------------------------------------------------

TEST_F(Pcdef, ClassListEntriesRefused) {
  struct Case {
    const char *what;
    Entry e;
  };
  // The name with a NUL inside needs its explicit length of 6, or the string would end at "VN.R".
  // The id 0x10000 + 77 would become 77 if cut to 16 bits, so it must be checked at full width.
  // The length past the packet is sent as 10 + 200 = 210.
  const Case cases[] = {
      {"a parent folder", {kId, 5, "../../etc/cron.d/x"}},
      {"a slash", {kId, 5, "VN/Remote"}},
      {"a hidden name", {kId, 5, ".cdef"}},
      {"an empty name", {kId, 5, ""}},
      {"a NUL inside", {kId, 5, std::string("VN.R\0x", 6)}},
      {"no NUL at its end", {kId, 5, "VN.Remote", true}},
      {"a length past the packet", {kId, 5, "VN.Remote", false, 200}},
      {"a blank", {kId, 5, "VN Remote"}},
      {"the id of no class", {0x1FFF, 5, kName}},
      {"an id beyond 16 bits", {0x10000 + kId, 5, kName}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(offer(3, {c.e}), 1) << "counted as unrecognized";
    EXPECT_EQ(cfa_ptrs_ptr_cnt, 0u);
    // The table is still unallocated after every case, so a refused id must be turned away before
    // the table is made large enough to hold it.
    EXPECT_EQ(cfa_ptrs, nullptr) << "the table is not grown";
  }
  EXPECT_EQ(fetches(), "");
  // A good entry beside a bad one is still taken.
  EXPECT_EQ(offer(3, {{kId, 5, "a/b"}, {kId, 5, kName}}), 1);
  // The return value of 1 above covers the bad entry alone; the good one in the same list was
  // queued and its fetch sent.
  EXPECT_EQ(fetches(), "A5");
}

TEST_F(Pcdef, ClassDefinitionAnswersRefused) {
  const std::vector<uint8_t> f = image(kName, 7, 40);
  ASSERT_GT(f.size(), 8000u);
  const uint32_t n = static_cast<uint32_t>(f.size());
  std::vector<uint8_t> bad_sum = f;
  // Flipping one bit of the last byte leaves the size, name and version right, so the checksum is
  // what has to catch it.
  bad_sum[bad_sum.size() - 1] ^= 1;
  struct Case {
    const char *what;
    Packets answer;
    int cnv;
  };
  // Every answer but the last two differs from the good one in a single respect. The good one is
  // file `f` in chunks of 3000, announced with its true size n; as f is over 8000 bytes, it takes
  // at least three packets.
  const std::vector<Case> cases = {
      {"the announced size beyond the loader's limit", cdef_data(kId, 7, kName, f, 3000, 64u << 20), 0},
      {"chunks short of the announced size", cdef_data(kId, 7, kName, f, 3000, n + 1), 0},
      {"chunks beyond the announced size", cdef_data(kId, 7, kName, f, 3000, n - 1), 0},
      {"another version", cdef_data(kId, 8, kName, f, 3000, n), 0},
      {"another class id", cdef_data(kId + 1, 7, kName, f, 3000, n), 0},
      {"another name", cdef_data(kId, 7, "VN.Other", f, 3000, n), 0},
      {"a name that climbs out", cdef_data(kId, 7, "../VN.Remote", f, 3000, n), 0},
      {"a file failing the checksum", cdef_data(kId, 7, kName, bad_sum, 3000, n), 0},
      {"a file of another class", [] {
         // The message around it names the right class, id and version, and the file is intact in
         // itself; the mismatch shows only when the file's own class name is compared.
         std::vector<uint8_t> o = image("VN.Other", 7);
         return cdef_data(kId, 7, kName, o, 3000, static_cast<uint32_t>(o.size()));
       }(), 0},
      {"a native file said to be of the other order", cdef_data(kId, 7, kName, f, 3000, n), 1},
      {"not found", cdef_data(kId, 7, kName, {}, 3000, 0, true), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Two peers offer the same version, so A is asked first and B waits. A's failed answer must
    // drop A's offer and send the request to B.
    offer(3, {{kId, 7, kName}});
    offer(4, {{kId, 7, kName}});
    // The counter is compared with its value before the answer, so the check does not depend on
    // SetUp clearing it.
    const uint32_t failed = pcdef_stats.failed;
    answer(3, c.answer, c.cnv);
    EXPECT_EQ(pcdef_stats.failed, failed + 1) << "a failed fetch";
    EXPECT_EQ(loaded(kId), nullptr);
    EXPECT_EQ(rem_files(), std::vector<std::string>{}) << "nothing written or left";
    EXPECT_EQ(fetches(), "A7 B7") << "the next offer is asked";
  }
  // An answer with no fetch running at that peer is dropped and counted.
  EXPECT_EQ(answer(5, cdef_data(kId, 7, kName, f, 3000, n)), 1);
  // The right answer from the peer asked installs it, in several packets.
  EXPECT_EQ(answer(4, cdef_data(kId, 7, kName, f, 3000, n)), 0);
  // No new offer was needed: the loop's last case left the fetch of version 7 open at node 4. That
  // is also why the answer from node 5 was dropped and this one accepted.
  ASSERT_NE(loaded(kId), nullptr);
  EXPECT_EQ(rem_files(), std::vector<std::string>{"VN.Remote.cdef"});
}

TEST_F(Pcdef, NoFileIsWrittenThroughALink) {
  const std::string victim = root + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_directories(rem());
  // The link sits at the exact name under which version 5 will be held. B's offer of version 7 is
  // what sends the file there: without a better offer waiting, version 5 would be installed as
  // VN.Remote.cdef straight away.
  fs::create_symlink(victim, rem() + "/VN.Remote.cdef.00000005");
  std::vector<uint8_t> f5 = image(kName, 5);
  offer(3, {{kId, 5, kName}});
  offer(4, {{kId, 7, kName}});
  answer(3, cdef_data(kId, 5, kName, f5, 3900, static_cast<uint32_t>(f5.size())));
  std::string s;
  ASSERT_EQ(vn::read_file(victim, s), 0);
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(fs::is_symlink(rem() + "/VN.Remote.cdef.00000005")) << "a file of its own in its place";
}

// ---- the managed node's side --------------------------------------------------------------------

TEST_F(Pcdef, FetchRequestsAnswered) {
  const std::string inst = root + "/usr/sbin/vorn/cfg/rmdefs", local = root + "/var/vn/IW/cfg/rmdefs";
  fs::create_directories(local);
  // The two files differ in size and content, so comparing the bytes received tells which folder
  // an answer was served from.
  const std::vector<uint8_t> big = image("VN.Big", 9, 40), small = image("VN.Small", 1);
  write(inst + "/VN.Big.cdef", big);
  write(local + "/VN.Small.cdef", small);
  write(local + "/VN.Big.cdef", small);  // the installed one wins
  write(root + "/secret", small);
  // The link's target is a well-formed definition, so a not-found answer here comes from its being
  // a link and not from its content.
  fs::create_symlink(root + "/secret", local + "/VN.Link.cdef");
  fs::create_directories(local + "/VN.Dir.cdef");
  fs::create_directories(rem());
  write(rem() + "/VN.Fetched.cdef", small);  // fetched definitions are not passed on
  struct Case {
    const char *name;
    const std::vector<uint8_t> *file;  // null: answered not found
  };
  const Case cases[] = {{"VN.Big", &big},  {"VN.Small", &small},  {"VN.Link", nullptr},
                        {"VN.Dir", nullptr}, {"VN.Fetched", nullptr}, {"VN.None", nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    // Every request asks for id 77 and version 9, whatever the file holds. The answer must repeat
    // the request's id and version, even for VN.Small, whose file is version 1, and for names that
    // are not found.
    Packets req = as_packets(9, {fetch_request(kId, 9, c.name)});
    ASSERT_EQ(pcdef_receive(9, 2, 2, req, 0), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].domain, 2);
    EXPECT_EQ(out[0].node, 2);
    EXPECT_EQ(out[0].kind, 10);
    std::vector<uint8_t> got;
    for (const auto &p : out[0].payloads) {
      ASSERT_LE(p.size(), 4024u);
      EXPECT_EQ(field<uint32_t>(p, 0), kId);
      EXPECT_EQ(field<uint32_t>(p, 4), 9u);
      EXPECT_EQ(field<uint16_t>(p, 14), std::strlen(c.name) + 1);
      EXPECT_EQ(field<uint16_t>(p, 16), 24);
      const uint16_t clen = field<uint16_t>(p, 18), coff = field<uint16_t>(p, 20);
      EXPECT_EQ(coff, clen ? 24 + std::strlen(c.name) + 1 : 0u);
      // An empty chunk has offset 0, so both ends fall on the start of the packet and nothing is
      // appended.
      got.insert(got.end(), p.begin() + (clen ? coff : 0), p.begin() + (clen ? coff + clen : 0));
    }
    if (c.file) {
      EXPECT_EQ(field<uint32_t>(out[0].payloads[0], 8), c.file->size());
      EXPECT_EQ(field<uint16_t>(out[0].payloads[0], 12), 0);
      EXPECT_EQ(got, *c.file);
    } else {
      // Not found is a proper answer: one packet with total 0, the flag set and no file bytes. The
      // refused names further down get no packet at all.
      ASSERT_EQ(out[0].payloads.size(), 1u);
      EXPECT_EQ(field<uint32_t>(out[0].payloads[0], 8), 0u);
      EXPECT_EQ(field<uint16_t>(out[0].payloads[0], 12), 1);
      EXPECT_TRUE(got.empty());
    }
  }
  // Names that would leave the folders get no answer at all.
  for (const char *bad : {"../../../secret", "/etc/passwd", "a/b", ""}) {
    out.clear();
    Packets req = as_packets(9, {fetch_request(kId, 9, bad)});
    EXPECT_EQ(pcdef_receive(9, 2, 2, req, 0), 1) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
  // Fetch requests only come from a node's servers.
  Packets req = as_packets(9, {fetch_request(kId, 9, "VN.Big")});
  // The request is the one that was answered above when it came from domain 2; coming from domain
  // 1 it is counted as unrecognized.
  EXPECT_EQ(pcdef_receive(9, 2, 1, req, 0), 1);
}

TEST_F(Pcdef, TheManagedNodesAnswerInstallsOnTheServer) {
  const std::vector<uint8_t> big = image(kName, 9, 40);
  // Written after SetUp has loaded the definitions, so the server side does not have this class
  // yet and the offer starts a fetch.
  write(root + "/usr/sbin/vorn/cfg/rmdefs/VN.Remote.cdef", big);
  offer(3, {{kId, 9, kName}});
  ASSERT_EQ(fetches(), "A9");
  Packets req = as_packets(9, {out.back().payloads});
  // The request has been copied into `req`, so the record can be emptied; the answer is then its
  // first entry.
  out.clear();
  ASSERT_EQ(pcdef_receive(9, 3, 2, req, 0), 0);  // the same process plays the managed node
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GE(out[0].payloads.size(), 3u);
  // With the source file gone, the class loaded below can come from nowhere but the packets.
  fs::remove(root + "/usr/sbin/vorn/cfg/rmdefs/VN.Remote.cdef");
  EXPECT_EQ(answer(3, out[0].payloads), 0);
  ASSERT_NE(loaded(kId), nullptr);
  EXPECT_EQ(loaded(kId)->rc.rc_version, 9u);
  std::vector<uint8_t> written;
  ASSERT_EQ(vn::read_file(rem() + "/VN.Remote.cdef", written), 0);
  EXPECT_EQ(written, big);
}

TEST_F(Pcdef, AForeignOrderDefinitionIsConvertedBeforeItIsWritten) {
  std::vector<uint8_t> native = image(kName, 4, 10);
  std::vector<uint8_t> foreign = native;
  ASSERT_EQ(vqcfg_cdef_swap(foreign), 0);
  // Makes sure the swap changed something; otherwise the test would pass with no conversion at
  // all.
  ASSERT_NE(foreign, native);
  offer(3, {{kId, 4, kName}});
  EXPECT_EQ(answer(3, cdef_data(kId, 4, kName, foreign, 3900, static_cast<uint32_t>(foreign.size())), 1), 0);
  ASSERT_NE(loaded(kId), nullptr);
  EXPECT_EQ(loaded(kId)->rc.rc_version, 4u);
  std::vector<uint8_t> written, expect = foreign;
  // The expected file is what cdef_swap makes of the bytes that were sent. The last check is
  // separate from it: the checksum worked out over the written file must equal the one stored at
  // offset 4.
  ASSERT_EQ(cdef_swap(expect), 0);
  ASSERT_EQ(vn::read_file(rem() + "/VN.Remote.cdef", written), 0);
  EXPECT_EQ(written, expect) << "the file is in this node's order";
  EXPECT_EQ(vn::cdef::checksum(written, vn::host_order()), field<uint32_t>(written, 4));
}

// ---- through kvqd's read handler and send pass --------------------------------------------------

class PcdefWire : public Pcdef {
 public:
  prmdbl::Library w;
  cmdtest::TestDomain dd;
  void SetUp() override {
    // The base SetUp installs the recording hook, so it runs first and the hook is taken out
    // afterwards. From there on requests go through the real queue and end up in the double's
    // `out`.
    Pcdef::SetUp();
    pcdef_send_hook = nullptr;
    pcdef_reset();  // the daemon's sender
    pci_reset();
    prmdbl::install(w);
    smb_install_hooks();
    cmdtest::install_managed_domain(dd, 5);
  }
  void TearDown() override {
    // Undoes SetUp roughly in reverse. The messages still queued are sent while the PRM double is
    // in place to take them, and the base TearDown comes last.
    pci_send_to_node();
    free_pma_table(1);
    cmdtest::clear_domain_state();
    pci_reset();
    prmdbl::uninstall();
    Pcdef::TearDown();
  }
  void receive(uint16_t node, const Packets &packets) {
    // All packets are put in the inbox before the read handler runs, so a message in several
    // packets is there in full when it is read.
    for (const auto &p : packets) w.inbox.push_back({node | PRM_TOKEN_DD, p});
    prmdbl::receive_all();
  }
};

TEST_F(PcdefWire, AClassOnlyAManagedNodeDefinesIsFetchedAndListed) {
  receive(3, as_packets(8, {class_list({{kId, 5, kName}})}));
  pci_send_to_node();
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].token, 3u | PRM_TOKEN_DD);
  const std::vector<uint8_t> &req = w.out[0].bytes;
  // 48 bytes of packet header, 12 of fixed fields and the name with its NUL: 48 + 12 + 9 + 1 = 70.
  // The id is therefore at 48, the version at 52 and the name at 60.
  ASSERT_EQ(req.size(), 48u + 12 + kName.size() + 1);
  EXPECT_EQ(req[3], 9) << "a fetch request";
  EXPECT_EQ(field<uint32_t>(req, 48), kId);
  EXPECT_EQ(field<uint32_t>(req, 52), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(req.data() + 60)), kName);

  const uint32_t bad = daemon_cntrs[46];
  receive(4, as_packets(8, {class_list({{kId, 5, "../x"}})}));
  EXPECT_EQ(daemon_cntrs[46], bad + 1) << "counted with the unrecognized messages";

  const std::vector<uint8_t> f = image(kName, 5, 20);
  receive(3, as_packets(10, cdef_data(kId, 5, kName, f, 3900, static_cast<uint32_t>(f.size()))));
  ASSERT_NE(loaded(kId), nullptr);
  EXPECT_EQ(cdbi_get_class_id(kName.c_str(), 0), kId) << "listed beside the server's own classes";
  EXPECT_EQ(rem_files(), std::vector<std::string>{"VN.Remote.cdef"});
}

}  // namespace
