// A domain's file space on a node (folders, name link, node definition line, list entry) and
// class actions InitConfig and RemoveConfig over responses that are never sent: what each
// request leaves on the node, and which requests are refused with which error.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "response_double.h"
#include "vn/cu_rsrc.h"
#include "vn/files.h"
#include "vn/pd_actions.h"
#include "vn/pd_create.h"
#include "vn/pd_files.h"
#include "vn/pd_settle.h"
#include "vn/pd_setup.h"
#include "vn/pdomain_class.h"
#include "vn/root.h"
#include "vn_test_root.h"

using namespace domainrm;
namespace fs = std::filesystem;

namespace {

struct Action : drmtest::ResponseDouble<vorn_rmf3v::RMActionResponse, 5> {
  explicit Action(vorn_rmf3v::RMVuva* v, uint32_t actionId) : ResponseDouble(v, actionId) { collect_ = true; }
  // Entries that carry a result (an answer without a record is an entry with no output).
  int records() const {
    return int(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.out_len != 0; }));
  }
  bool answered() const { return !entries_.empty(); }
  const vorn_rmf::wire::ErrorInfo* error() const { return errors_.empty() ? nullptr : &errors_.front().second; }
};

vn_resource_handle_t domainHandle(uint32_t k) {
  vn_resource_handle_t h{};
  const uint16_t kClass = 5;
  std::memcpy(reinterpret_cast<uint8_t*>(&h.header), &kClass, 2);
  h.id[0] = 0x1a2b3c4d + k;
  h.id[1] = 2;
  h.id[2] = 0x80000001;
  h.id[3] = 0x7e57 + k;
  return h;
}

std::string idOf(const vn_resource_handle_t& h) {
  char id[64] = {};
  EXPECT_EQ(cu_rsrc_id_to_string_1(&h, id, sizeof id), 0);
  return id;
}

std::string vn(const std::string& rel) { return vn::root_path("/var/vn/" + rel); }

std::string slurp(const std::string& path) {
  std::string s;
  return vn::read_file(path, s, 1 << 20) == 0 ? s : std::string("<none>");
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// An InitConfig request: values by element, each slot's type changeable.
struct InitRequest {
  std::string name = "dom9";
  vn_resource_handle_t rh = domainHandle(0);
  uint32_t nodeNumber = 3;
  std::string version = "2.5.0.0";
  std::vector<uint8_t> cfg;  // vn_binary_t block
  uint32_t count = 9;
  uint32_t statedLen = ~0u;  // ~0: the binary's
  uint32_t force = 0, quorumType = 0;
  int retypeAt = -1;  // this element gets type 5 (u64)

  void setConfig(const void* data, uint32_t len) {
    cfg.assign(sizeof(vn_binary_t) + len, 0);
    auto* b = reinterpret_cast<vn_binary_t*>(cfg.data());
    b->length = len;
    if (len) std::memcpy(b->data, data, len);
  }
  const vn_structured_data_t* sd() {
    buf.assign(8 + 16 * count, 0);
    auto* s = reinterpret_cast<vn_structured_data_t*>(buf.data());
    s->element_count = count;
    const auto* bin = reinterpret_cast<const vn_binary_t*>(cfg.data());
    for (uint32_t i = 0; i < count; ++i) {
      vn_structured_data_element_t& e = s->elements[i];
      e.data_type = VN_UINT32;
      e.value.val_uint64 = 0;
      switch (i) {
        case 0:
          e.data_type = VN_CHAR_PTR;
          e.value.ptr_char = const_cast<char*>(name.c_str());
          break;
        case 1:
          e.data_type = VN_RSRC_HANDLE_PTR;
          e.value.ptr_rsrc_handle = &rh;
          break;
        case 2:
          e.value.val_uint32 = nodeNumber;
          break;
        case 3:
          e.data_type = VN_CHAR_PTR;
          e.value.ptr_char = const_cast<char*>(version.c_str());
          break;
        case 5:
          e.value.val_uint32 = 12347;
          break;
        case 6:
          e.value.val_uint32 = 12348;
          break;
        case 7:
          e.value.val_uint32 = 657;
          break;
        case 8:
          e.data_type = VN_BINARY_PTR;
          e.value.ptr_binary = const_cast<vn_binary_t*>(bin);
          break;
        case 9:
          e.value.val_uint32 = statedLen == ~0u ? bin->length : statedLen;
          break;
        case 10:
          e.value.val_uint32 = force;
          break;
        case 11:
          e.value.val_uint32 = quorumType;
          break;
        default:
          break;
      }
      if (int(i) == retypeAt) e.data_type = VN_UINT64;
    }
    return s;
  }
  std::vector<uint8_t> buf;
};

struct RemoveRequest {
  std::string name = "dom9";
  vn_resource_handle_t rh = domainHandle(0);
  std::vector<vn_data_type_t> types = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR};
  const vn_structured_data_t* sd() {
    buf.assign(8 + 16 * types.size(), 0);
    auto* s = reinterpret_cast<vn_structured_data_t*>(buf.data());
    s->element_count = uint32_t(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      s->elements[i].data_type = types[i];
      if (types[i] == VN_CHAR_PTR) s->elements[i].value.ptr_char = const_cast<char*>(name.c_str());
      if (types[i] == VN_RSRC_HANDLE_PTR) s->elements[i].value.ptr_rsrc_handle = &rh;
    }
    return s;
  }
  std::vector<uint8_t> buf;
};

class DomainSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("pdsetup.").empty());
    ASSERT_NO_FATAL_FAILURE(drmtest::writeClassFile());
    cp_ = std::make_unique<DomainRMVuva>(kRmName, 1);
    pVuva = cp_.get();
    cls_ = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
    pPeerDomainRccp = cls_.get();
  }
  void TearDown() override {
    pCurrentDomain = nullptr;
    pPeerDomainRccp = nullptr;
    cls_.reset();
    pVuva = nullptr;
    cp_.reset();
  }
  // A configuration stream of the domain naming this node (number 3) as its one node; the
  // registry it was queued in is removed again.
  std::vector<uint8_t> configStream(const std::string& id, bool secondVersion = false) {
    struct Gone {
      std::string path;
      ~Gone() { fs::remove_all(path); }
    } gone{vn(id)};
    std::unique_ptr<vorn_rmf3v::RMVerUpd> vu(makeDomainVerUpd(cp_.get(), id.c_str(), 0x02050000));
    drmtest::addNode(vu.get(), 1, "node3.example", 3, cp_->getNodeId(), 1);
    void* buf = nullptr;
    uint32_t len = 0;
    if (secondVersion) {
      // Two commits, then the whole configuration at version 2 (as a replacement carries it).
      drmtest::applyAndCommit(vu.get());
      drmtest::addNode(vu.get(), 2, "node4.example", 4, 0x4444, 1);
      drmtest::applyAndCommit(vu.get());
      vu->bldChanges(nullptr, 0, &buf, &len);
    } else {
      vu->getUpdates(&buf, &len);
    }
    std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    std::free(buf);
    vu->clearUpdates();
    return out;
  }
  InitRequest initRequest() {
    InitRequest r;
    const std::vector<uint8_t> s = configStream(idOf(r.rh));
    r.setConfig(s.data(), uint32_t(s.size()));
    return r;
  }
  const vorn_rmf::wire::ErrorInfo* lastError() { return last_ && last_->error() ? last_->error() : nullptr; }
  int initConfig(InitRequest& r) {
    last_ = std::make_unique<Action>(cp_.get(), PD_ACT_INIT_CONFIG);
    cls_->initConfigAction(PD_ACT_INIT_CONFIG, r.sd(), last_.get());
    EXPECT_FALSE(last_->isCompleted());  // the dispatch completes
    // A success must still answer (its result record): the dispatch's completion of a response
    // without any entry is the "no answer" error at the asking node.
    EXPECT_TRUE(last_->answered());
    return last_->error() ? int(last_->error()->number) : 0;
  }
  int removeConfig(RemoveRequest& r) {
    last_ = std::make_unique<Action>(cp_.get(), PD_ACT_REMOVE_CONFIG);
    cls_->removeConfigAction(PD_ACT_REMOVE_CONFIG, r.sd(), last_.get());
    EXPECT_FALSE(last_->isCompleted());
    return last_->error() ? int(last_->error()->number) : 0;
  }
  // Whether the node holds the domain's file space: tree, link, node line, list entry.
  struct Held {
    bool tree, link, nodedef, listed;
    bool operator==(const Held&) const = default;
  };
  Held held(const std::string& id, const std::string& name) {
    const std::string list = slurp(vn::root_path(kDomainFile));
    return {exists(vn(id)), exists(vn(name)), exists(vn(id + "/cfg/nodedef.cfg")),
            list.find(id + " " + name + "\n") != std::string::npos};
  }

  vn_test::RunRoot root_;
  std::unique_ptr<DomainRMVuva> cp_;
  std::unique_ptr<PeerDomainRccp> cls_;
  std::unique_ptr<Action> last_;
};

TEST_F(DomainSetup, MemberTreeLinkNodeLineAndListEntry) {
  const vn_resource_handle_t rh = domainHandle(0);
  const std::string id = idOf(rh);
  vorn_rmf3v::RMVerUpd* vu = nullptr;
  ASSERT_NO_THROW(cls_->setupDomainLocal(1, "dom9", &rh, 3, 0x02050000, &vu));
  ASSERT_NE(vu, nullptr);
  delete vu;

  const struct {
    const char* path;
    mode_t mode;
  } tree[] = {
      {"", 0755},
      {"/log", 0755},
      {"/log/vq", 0750},
      {"/log/vq/ZRQ.DomainRM", 0750},
      {"/log/vntpvs", 0755},
      {"/log/vngpvs", 0755},
      {"/cfg", 0755},
      {"/cfg/rmdefs", 0750},
      {"/run", 0750},
      {"/run/vq", 0750},
      {"/run/vq/ZRQ.DomainRM", 0750},
      {"/run/vntpvs", 0750},
      {"/run/vngpvs", 0750},
      {"/soc", 0755},
      {"/soc/vq", 0754},
      {"/soc/vngpvs", 0755},
      {"/soc/vntpvs", 0750},
      {"/lck", 0750},
      {"/lck/vq", 0750},
      {"/registry", 0750},
      {"/registry/local_tree", 0750},
  };
  for (const auto& t : tree) {
    SCOPED_TRACE(t.path);
    struct stat st {};
    ASSERT_EQ(lstat(vn(id + t.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, t.mode);
  }
  // The folders made are exactly these (the registry may add its own below local_tree).
  std::vector<std::string> made;
  for (auto it = fs::recursive_directory_iterator(vn(id)); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().string().substr(vn(id).size());
    if (rel.rfind("/registry/local_tree/", 0) == 0) continue;
    if (it->is_directory()) made.push_back(rel);
  }
  EXPECT_EQ(made.size() + 1, std::size(tree));

  EXPECT_EQ(fs::read_symlink(vn("dom9")).string(), vn(id));
  EXPECT_EQ(slurp(vn(id + "/cfg/nodedef.cfg")), "3 -------- -------- " + id + " dom9 3\n");
  EXPECT_EQ((held(id, "dom9")), (Held{true, true, true, true}));

  cls_->cleanupDomainLocal(1, "dom9", &rh);
  EXPECT_EQ((held(id, "dom9")), (Held{false, false, false, false}));
  EXPECT_EQ(slurp(vn::root_path(kDomainFile)), "IW IW\n");
}

TEST_F(DomainSetup, NonMemberGetsOnlyTheFolders) {
  const vn_resource_handle_t rh = domainHandle(1);
  const std::string id = idOf(rh);
  ASSERT_NO_THROW(cls_->setupDomainLocal(0, "dom9", &rh, 3, 0, nullptr));
  EXPECT_EQ((held(id, "dom9")), (Held{true, false, false, false}));
  EXPECT_TRUE(exists(vn(id + "/registry/local_tree")));
  // Another domain's link of that name is not the non-member's to remove.
  const std::string other = idOf(domainHandle(7));
  ASSERT_EQ(symlink(vn(other).c_str(), vn("dom9").c_str()), 0);
  cls_->cleanupDomainLocal(0, "dom9", &rh);
  EXPECT_FALSE(exists(vn(id)));
  EXPECT_EQ(fs::read_symlink(vn("dom9")).string(), vn(other));
}

// What is at "/var/vn/<name>" before a member's set-up: replaced only when it is a link left
// by a removed domain; otherwise the set-up fails, leaves that entry as it was, and removes
// only what it made itself.
TEST_F(DomainSetup, AnEntryUnderTheDomainsName) {
  const vn_resource_handle_t rh = domainHandle(2);
  const std::string id = idOf(rh);
  const std::string listed = idOf(domainHandle(3)), removed = idOf(domainHandle(4));
  const struct {
    const char* what;
    std::function<void()> make;
    bool setUp;
  } rows[] = {
      {"a folder",
       [] {
         fs::create_directory(vn("dom9"));
         vn::write_file_atomic(vn("dom9/keep"), std::string("x"));
       },
       false},
      {"a file", [] { vn::write_file_atomic(vn("dom9"), std::string("x")); }, false},
      {"a link to a listed domain",
       [&] {
         vn::write_file_atomic(vn::root_path(kDomainFile), "IW IW\n" + listed + " other\n");
         symlink(vn(listed).c_str(), vn("dom9").c_str());
       },
       false},
      {"a link outside the run root", [] { symlink("/etc", vn("dom9").c_str()); }, false},
      {"a link left by a removed domain", [&] { symlink(vn(removed).c_str(), vn("dom9").c_str()); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(vn("dom9"));
    vn::write_file_atomic(vn::root_path(kDomainFile), std::string("IW IW\n"));
    r.make();
    const std::string before = fs::is_symlink(vn("dom9")) ? fs::read_symlink(vn("dom9")).string() : "";
    const std::string listBefore = slurp(vn::root_path(kDomainFile));
    bool threw = false;
    try {
      cls_->setupDomainLocal(1, "dom9", &rh, 3, 0, nullptr);
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_EQ(!threw, r.setUp);
    if (r.setUp) {
      EXPECT_EQ(fs::read_symlink(vn("dom9")).string(), vn(id));
      cls_->cleanupDomainLocal(1, "dom9", &rh);
      EXPECT_FALSE(exists(vn("dom9")));
    } else {
      EXPECT_TRUE(exists(vn("dom9")));
      if (!before.empty()) {
        EXPECT_EQ(fs::read_symlink(vn("dom9")).string(), before);
      }
      if (fs::is_directory(vn("dom9")) && !fs::is_symlink(vn("dom9"))) {
        EXPECT_TRUE(exists(vn("dom9/keep")));
      }
      EXPECT_FALSE(exists(vn(id)));
      EXPECT_EQ(slurp(vn::root_path(kDomainFile)), listBefore);
    }
    for (auto it = fs::directory_iterator(vn("")); it != fs::directory_iterator(); ++it)
      EXPECT_NE(it->path().filename().string().rfind("PDfil", 0), 0u) << it->path();
  }
}

// A handle whose identifier this node already lists (another domain's, under another name):
// refused before anything is made, that domain's folders untouched.
TEST_F(DomainSetup, AnIdentifierAlreadyListed) {
  InitRequest first = initRequest(), again = initRequest();
  again.name = "other";
  const std::string id = idOf(first.rh);
  ASSERT_EQ(initConfig(first), 0);
  ASSERT_TRUE(vn::write_file_atomic(vn(id + "/cfg/keep"), std::string("x")) == 0);
  for (int member : {1, 0}) {
    SCOPED_TRACE(member);
    const vn_resource_handle_t rh = first.rh;
    EXPECT_THROW(cls_->setupDomainLocal(member, "other", &rh, 3, 0, nullptr), std::exception);
    EXPECT_TRUE(exists(vn(id + "/cfg/keep")));
    EXPECT_FALSE(exists(vn("other")));
  }
  EXPECT_NE(initConfig(again), 0);
  EXPECT_EQ(cls_->findRcpByName("other"), nullptr);
  EXPECT_TRUE(exists(vn(id + "/cfg/keep")));
  EXPECT_EQ((held(id, "dom9")), (Held{true, true, true, true}));
}

TEST_F(DomainSetup, NamesAndVersionsThatMayEnter) {
  const struct {
    const char* text;
    bool name, version;
  } rows[] = {
      {"dom9", true, false},
      {"a.b-c_d", true, false},
      {"2.5.0.0", true, true},
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"256.0.0.0", true, false},
      {"2.5.0", true, false},
      {"2.5.0.0.1", true, false},
      {"2.5.0.0 -x", false, false},
      {"2.5.0.0\n", false, false},
      {"2.5..0", true, false},
      {"0002.5.0.0", true, false},
      {"", false, false},
      {"IW", false, false},
      {".", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a b", false, false},
      {"cfg", false, false},
      {"run", false, false},
      {"0nNYfZmI7CSzi0B7K2Zits", false, false},
      {"x/y", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(pdsetup::validDomainName(r.text), r.name);
    EXPECT_EQ(pdsetup::validVersionText(r.text), r.version);
  }
  EXPECT_FALSE(pdsetup::validDomainName(std::string(65, 'a').c_str()));
  EXPECT_TRUE(pdsetup::validDomainName(std::string(64, 'a').c_str()));
  EXPECT_FALSE(pdsetup::validDomainName(nullptr));
  EXPECT_FALSE(pdsetup::validVersionText(nullptr));
}

// One table over InitConfig: the request's form, what the node holds before, the error (or
// none) and, when it passes, the domain it then holds.
TEST_F(DomainSetup, InitConfigRequests) {
  enum Before { kNothing, kDefined, kOnlineHere };
  const struct {
    const char* what;
    Before before;
    std::function<void(InitRequest&)> shape;
    int msg;          // catalogue number of the error, 0 none, -1 any
    uint32_t quorum;  // the resource's quorum type when it passes
  } rows[] = {
      {"nine elements", kNothing, [](InitRequest&) {}, 0, 0},
      {"eleven elements", kNothing, [](InitRequest& r) { r.count = 11; }, 0, 0},
      {"twelve elements", kNothing,
       [](InitRequest& r) {
         r.count = 12;
         r.quorumType = 2;
       },
       0, 2},
      {"existing without force-replace", kDefined, [](InitRequest&) {}, 2, 0},
      {"existing with force-replace", kDefined,
       [this](InitRequest& r) {
         r.count = 11;
         r.force = 1;
         const std::vector<uint8_t> s = configStream(idOf(r.rh), true);
         r.setConfig(s.data(), uint32_t(s.size()));
       },
       0, 0},
      // This node's online domain: the data goes to the group, never into the registry here;
      // without a group to take it the request fails and the configuration stays.
      {"own online domain, no group", kOnlineHere,
       [this](InitRequest& r) {
         r.count = 11;
         r.force = 1;
         const std::vector<uint8_t> s = configStream(idOf(r.rh), true);
         r.setConfig(s.data(), uint32_t(s.size()));
       },
       -1, 0},
      {"node number 0xFFFFFFFF", kNothing, [](InitRequest& r) { r.nodeNumber = 0xFFFFFFFFu; }, 73, 0},
      {"eight elements", kNothing, [](InitRequest& r) { r.count = 8; }, 10, 0},
      {"element 9 of another type", kNothing,
       [](InitRequest& r) {
         r.count = 12;
         r.retypeAt = 9;
       },
       10, 0},
      {"element 10 of another type", kNothing,
       [](InitRequest& r) {
         r.count = 12;
         r.retypeAt = 10;
       },
       10, 0},
      {"element 11 of another type", kNothing,
       [](InitRequest& r) {
         r.count = 12;
         r.retypeAt = 11;
       },
       10, 0},
      {"element 2 of another type", kNothing, [](InitRequest& r) { r.retypeAt = 2; }, 10, 0},
      {"a stated length other than the binary's", kNothing,
       [](InitRequest& r) {
         r.count = 10;
         r.statedLen = 4;
       },
       10, 0},
      {"name IW", kNothing, [](InitRequest& r) { r.name = "IW"; }, 10, 0},
      {"name cfg", kNothing, [](InitRequest& r) { r.name = "cfg"; }, 10, 0},
      {"name ..", kNothing, [](InitRequest& r) { r.name = ".."; }, 10, 0},
      {"name with a slash", kNothing, [](InitRequest& r) { r.name = "../../etc"; }, 10, 0},
      {"name of an identifier's form", kNothing, [](InitRequest& r) { r.name = "0nNYfZmI7CSzi0B7K2Zits"; }, 10, 0},
      {"name empty", kNothing, [](InitRequest& r) { r.name = ""; }, 10, 0},
      {"version of three numbers", kNothing, [](InitRequest& r) { r.version = "2.5.0"; }, 10, 0},
      {"version with an option", kNothing, [](InitRequest& r) { r.version = "2.5.0.0 -x"; }, 10, 0},
      {"version over 255", kNothing, [](InitRequest& r) { r.version = "2.5.0.256"; }, 10, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    InitRequest req = initRequest();
    const std::string id = idOf(req.rh);
    r.shape(req);  // before the domain is there: a stream is built in a scratch registry
    uint64_t versionBefore = 0;
    if (r.before != kNothing) {
      InitRequest first = initRequest();
      ASSERT_EQ(initConfig(first), 0);
      PeerDomainRcp* d = cls_->findRcpByName("dom9");
      ASSERT_NE(d, nullptr);
      d->setOpState(r.before == kOnlineHere ? 1 : 2);
      if (r.before == kOnlineHere) pCurrentDomain = d;
      versionBefore = d->getConfigVersion();
    }
    const int got = initConfig(req);
    if (r.msg == -1) {
      EXPECT_NE(got, 0);
    } else {
      EXPECT_EQ(got, r.msg);
    }
    EXPECT_EQ(last_->records(), r.msg == 0 ? 1 : 0);  // the result record of a success
    PeerDomainRcp* d = cls_->findRcpByName("dom9");
    if (r.msg == 0) {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ((held(id, "dom9")), (Held{true, true, true, true}));
      EXPECT_EQ(d->getQuorumType(), r.quorum);
      EXPECT_GT(d->getConfigVersion(), versionBefore);
      EXPECT_EQ(slurp(vn(id + "/cfg/nodedef.cfg")), "3 -------- -------- " + id + " dom9 3\n");
      EXPECT_TRUE(exists(vn::root_path(kAutoStartFile)));  // the daemon starts with the node again
    } else if (r.before == kNothing) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ((held(id, "dom9")), (Held{false, false, false, false}));
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->getConfigVersion(), versionBefore);
    }
    if (r.msg == 2) {
      ASSERT_NE(lastError(), nullptr);
      ASSERT_FALSE(lastError()->args.empty());
      EXPECT_EQ(lastError()->args[0].text, "dom9");
    }
    // Back to a node without the domain for the next row.
    pCurrentDomain = nullptr;
    if (d) {
      d->setOpState(2);
      RemoveRequest rm;
      EXPECT_EQ(removeConfig(rm), 0);
    }
    ASSERT_EQ(cls_->findRcpByName("dom9"), nullptr);
    EXPECT_EQ((held(id, "dom9")), (Held{false, false, false, false}));
  }
}

// A creation on this node holds the define mutex: an InitConfig meanwhile (the other node's
// creation naming this one) is refused at once with 2632-118 and the node number it asked for.
TEST_F(DomainSetup, InitConfigDuringACreationHere) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  settleSteps.prep = [&](KVQTargetVector*, int) {
    std::unique_lock<std::mutex> g(m);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    throw vorn_rmf::RMOperError("test", __LINE__, __FILE__, "prep", EIO);
  };
  createEndsAfterSettling = true;
  std::thread creation([&] {
    drmtest::ResponseDouble<vorn_rmf3v::RMDefineResourceResponse, 5> rsp(cp_.get());
    vorn_rmf::rm_attribute_value v[1] = {{0, VN_CHAR_PTR, {}}};
    v[0].rm_value.ptr_char = const_cast<char*>("other");
    struct {
      uint32_t n, reserved;
      vn_value_t e[1];
    } names{1, 0, {}};
    names.e[0].ptr_char = const_cast<char*>("node7.example");
    struct {
      uint32_t count, reserved;
      vn_structured_data_element_t el[1];
    } opts{1, 0, {}};
    opts.el[0].data_type = VN_CHAR_PTR_ARRAY;
    opts.el[0].value.ptr_array = reinterpret_cast<vn_array_t*>(&names);
    cls_->defineResource(&rsp, reinterpret_cast<const vn_structured_data_t*>(&opts), v, 1);
  });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return inside; }));
  }
  InitRequest req = initRequest();
  req.nodeNumber = 0x2a;
  const int msg = initConfig(req);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  creation.join();
  settleSteps.prep = nullptr;
  createEndsAfterSettling = false;
  EXPECT_EQ(msg, 118);
  ASSERT_NE(lastError(), nullptr);
  ASSERT_FALSE(lastError()->args.empty());
  EXPECT_EQ(lastError()->args[0].w1 | (uint64_t(lastError()->args[0].w2) << 32), 0x2au);
  EXPECT_EQ(cls_->findRcpByName("dom9"), nullptr);
  // Once the creation is over the same request passes.
  EXPECT_EQ(initConfig(req), 0);
}

TEST_F(DomainSetup, RemoveConfigRequests) {
  enum Before { kNothing, kOffline, kOnline, kFailedOffline };
  const struct {
    const char* what;
    Before before;
    std::function<void(RemoveRequest&)> shape;
    int msg;
    const char* insert;  // the error's text insert
  } rows[] = {
      {"offline: removed", kOffline, [](RemoveRequest&) {}, 0, nullptr},
      {"failed offline: removed", kFailedOffline, [](RemoveRequest&) {}, 0, nullptr},
      {"three elements", kOffline,
       [](RemoveRequest& r) {
         r.types = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32};
       },
       10, nullptr},
      {"one element", kOffline, [](RemoveRequest& r) { r.types = {VN_CHAR_PTR}; }, 10, nullptr},
      {"handle a text", kOffline,
       [](RemoveRequest& r) {
         r.types = {VN_CHAR_PTR, VN_CHAR_PTR};
       },
       10, nullptr},
      {"a handle not defined", kOffline, [](RemoveRequest& r) { r.rh = domainHandle(9); }, 23, nullptr},
      {"nothing defined", kNothing, [](RemoveRequest&) {}, 23, nullptr},
      {"online", kOnline, [](RemoveRequest&) {}, 17, "node3.example"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    InitRequest init = initRequest();
    const std::string id = idOf(init.rh);
    if (r.before != kNothing) {
      ASSERT_EQ(initConfig(init), 0);
      cls_->findRcpByName("dom9")->setOpState(r.before == kOnline ? 1 : r.before == kOffline ? 2 : 3);
    }
    RemoveRequest req;
    r.shape(req);
    EXPECT_EQ(removeConfig(req), r.msg);
    if (r.msg == 0) {
      EXPECT_EQ(last_->records(), 1);
      EXPECT_EQ(cls_->findRcpByName("dom9"), nullptr);
      EXPECT_EQ((held(id, "dom9")), (Held{false, false, false, false}));
    } else {
      EXPECT_EQ(last_->records(), 0);
      EXPECT_EQ(cls_->findRcpByName("dom9") != nullptr, r.before != kNothing);
      if (r.before != kNothing) {
        EXPECT_EQ((held(id, "dom9")), (Held{true, true, true, true}));
      }
    }
    if (r.insert) {
      ASSERT_NE(lastError(), nullptr);
      ASSERT_FALSE(lastError()->args.empty());
      EXPECT_EQ(lastError()->args[0].text, r.insert);
    }
    if (PeerDomainRcp* d = cls_->findRcpByName("dom9")) {
      d->setOpState(2);
      RemoveRequest rm;
      EXPECT_EQ(removeConfig(rm), 0);
    }
  }
}

// Both actions are served here, not by the hook a build sets for the others, and completed.
TEST_F(DomainSetup, DispatchServesBothActions) {
  bool hooked = false;
  peerDomainActionHook = [&](PeerDomainRccp*, vorn_rmf3v::RMActionResponse* rsp, uint32_t,
                             const vn_structured_data_t*) {
    hooked = true;
    rsp->complete();
    return true;
  };
  for (uint32_t id : {uint32_t(PD_ACT_INIT_CONFIG), uint32_t(PD_ACT_REMOVE_CONFIG)}) {
    Action r(cp_.get(), id);
    cls_->invokeClassAction(&r, id, nullptr);
    EXPECT_TRUE(r.isCompleted());
  }
  peerDomainActionHook = nullptr;
  EXPECT_FALSE(hooked);
}

// A removal whose file clean-up fails half-way still answers success and removes the rest.
TEST_F(DomainSetup, RemoveConfigHalfFailedStillAnswers) {
  InitRequest init = initRequest();
  const std::string id = idOf(init.rh);
  ASSERT_EQ(initConfig(init), 0);
  cls_->findRcpByName("dom9")->setOpState(2);
  // The domain list cannot be rewritten (its new copy's name is taken by a folder): the
  // clean-up of the definition fails.
  ASSERT_TRUE(fs::create_directory(vn::root_path(kDomainFileNew)));
  RemoveRequest req;
  const int msg = removeConfig(req);
  fs::remove(vn::root_path(kDomainFileNew));
  EXPECT_EQ(msg, 0);
  EXPECT_EQ(last_->records(), 1);
  EXPECT_EQ(cls_->findRcpByName("dom9"), nullptr);
}

}  // namespace
