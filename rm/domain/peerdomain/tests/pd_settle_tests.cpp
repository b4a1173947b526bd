// Settling a new domain's members from the nodes' Harvest answers: who stays a member, the node
// numbers, the domain's level and mixed-level flag, this node's membership, the shared key and
// security checks, the IPv4 heartbeat rule and the kind of handle, with and without
// continue-on-error. The nodes are reached through the settling's seam: a node the row marks
// unresolvable goes as the preparation drops it (2632-043), the others answer Harvest as another
// node's daemon does, or not at all. Names are address literals (nothing asks a name server);
// a node's interfaces are the row's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "harvest_answer.h"
#include "vn/cu_rsrc.h"
#include "vn/pd_create.h"
#include "vn/pd_settle.h"
#include "vn/rmf_errors.h"

using namespace domainrm;

namespace {

// Key types as they stand in a node's answer and in a request. A node lists both unless keys()
// narrows it; a row that asks for kAES against a node listing only kDES expects 137 for that node.
constexpr uint32_t kDES = 0x10202, kAES = 0x30204;
// Needed because the table in rows() is static while the real id is known only once SetUp has run;
// answer() swaps it for self_.
constexpr uint64_t kSelf = ~0ull;  // stands for this daemon's node id

// Lays out a security configuration: a four-byte head whose last byte is the count, then the
// mechanisms in the given order, four bytes apiece. {1, 2} becomes 8C 01 00 02, 00 00 00 01, 00 00
// 00 02. The count must fit one byte, so at most 255 mechanisms. The nodes' answers and the
// expected common configuration both come from here, so the order of mechanisms matters in the
// comparison.
std::vector<uint8_t> secCfg(const std::vector<uint32_t>& mechs) {
  std::vector<uint8_t> b = {0x8C, 1, 0, uint8_t(mechs.size())};
  // Most significant byte first, whatever the host's byte order. The shift must stay signed: an
  // unsigned one would never drop below 0 and the loop would not end.
  for (uint32_t m : mechs)
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(m >> s));
  return b;
}

// The flags go into the interface record unchanged. With 0x08000000 on one side a shared address
// is no longer a duplicate, and HB_EXCLUDED takes an IPv4 address out of the heartbeat rule.
struct If {
  std::string addr;
  uint32_t flags = 0;
};

// One named node and how it answers Harvest.
struct Node {
  std::string name;
  // Left at 0 the node answers without an id, which the rows expect to end as message 14 for that
  // node.
  uint64_t id = 0;
  std::vector<If> ifs;
  std::string version = "2.5.0.0";
  std::vector<uint32_t> cssk = {kDES, kAES};
  std::vector<uint32_t> mechs = {1, 2};
  bool damagedSec = false;  // answers bytes that are no configuration
  // Unresolvable takes effect in the preparation step, where the target is removed; Silent takes
  // effect in the harvest step, where the target stays in the vector but is disabled with an
  // error.
  enum How { Answers, Unresolvable, Silent } how = Answers;
};

// Fills in what differs between most rows and leaves key types, mechanisms and behaviour at their
// defaults. The helpers below take a node by value and return the changed copy, so they can be
// nested inside the table, as in mechs(node(...), {1}).
Node node(std::string name, uint64_t id, std::vector<If> ifs, std::string version = "2.5.0.0") {
  Node n;
  n.name = std::move(name);
  n.id = id;
  n.ifs = std::move(ifs);
  n.version = std::move(version);
  return n;
}
Node with(Node n, Node::How how) {
  n.how = how;
  return n;
}
Node keys(Node n, std::vector<uint32_t> cssk) {
  n.cssk = std::move(cssk);
  return n;
}
Node mechs(Node n, std::vector<uint32_t> m) {
  n.mechs = std::move(m);
  return n;
}
Node damagedSec(Node n) {
  n.damagedSec = true;
  return n;
}

using Errors = std::map<std::string, std::vector<int>>;

// The request's values a row sets; the rest as the checks leave them.
struct Req {
  // Parallel to the row's nodes. When empty, request() passes a null array and the nodes are
  // numbered by position from 1. Positions of dropped nodes are not reused: with the first of two
  // nodes silent, the second is still number 2.
  std::vector<uint32_t> numbers = {};
  uint32_t continueOnError = 0;
  uint32_t quorumType = 0;
  uint32_t cssk = 0;
  std::vector<uint32_t> quorumFlags = {};
};

// The members have defaults so that a row names only what it is about; designated initializers
// must follow the order of declaration here. The fields from members on are compared only when the
// row expects no error, so values given beside a nonzero thrown would go unchecked.
struct Row {
  const char* what = "";
  std::vector<Node> nodes = {};
  Req req = {};
  int thrown = 0;  // message number of the request's error, 0: settled
  Errors errors = {};  // per node: of the combined error when thrown, else the warnings kept
  std::map<std::string, uint32_t> members = {};  // name -> number
  std::string version = "";
  uint32_t mixed = 0;
  int local = 0;
  // Highest number in the request, dropped nodes included: numbers 1, 9, 3 with the node of 9
  // unresolvable still give 9, though the highest member is 3.
  uint32_t maxNumber = 0;
  uint32_t secCfgs = 0;
  std::vector<uint32_t> common = {};  // the mechanisms shared, when two or more contributed
};

// The lines "name: CCCC-NNN ..." of a combined error's text (the daemon's 2632 and the
// framework's 2620 messages).
Errors parseCombined(const std::string& text) {
  Errors out;
  // The name part stops at the first colon, so a node named by an IPv6 literal would not be found;
  // names in the rows must therefore hold no colon. Interfaces may have IPv6 addresses, as they
  // are not the key.
  static const std::regex line(R"(^([^:\n]+): 26[23][02]-(\d{3}) )");
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    // Lines of another shape are passed over. The three digits are read as decimal in spite of a
    // leading zero, so "2632-043" gives 43. Several errors of one node are kept in the order of
    // the text.
    if (std::regex_search(l, m, line)) out[m[1]].push_back(std::stoi(m[2]));
  }
  return out;
}

// Counterpart of parseCombined for a run that settles: it reads the errors still in the vector
// into the same form, so both outcomes can be compared with Row::errors. An error without a node
// name goes under the empty string.
Errors listed(const KVQTargetVector& v) {
  Errors out;
  for (uint32_t i = 0; i < v.getNumErrors(); ++i) {
    const char* k = nullptr;
    const cu_error_t* e = v.getError(i, &k);
    out[k ? k : ""].push_back(e->cu_msg_num);
  }
  return out;
}

// Copies the message so that the library's buffer can be released here. A null error or a failed
// call gives an empty string. The error itself stays with the caller, who has to release it.
std::string textOf(const cu_error_t* e) {
  char* m = nullptr;
  if (!e || cu_get_errmsg_1(e, &m) != 0 || !m) return "";
  std::string s = m;
  cu_rel_errmsg_1(m);
  return s;
}

// Replaces the preparation and harvest steps of settleMembers with ones that look the target up by
// name in nodes_. A test must therefore set nodes_ before it calls settleMembers, and with the
// same nodes the request was built from.
class Settle : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    self_ = cp_->getNodeId();
    ASSERT_NE(self_, 0u);
    settleSteps.prep = [this](KVQTargetVector* v, int) {
      // The index moves on only when the target is kept. After a removal the next target sits at
      // the same index, and stepping on would skip it, for instance the second of two unresolvable
      // nodes in a row.
      for (int i = 0; i < v->getNumTargets();) {
        const char* name = v->getTargetByIndex(i)->getName();
        if (find(name) && find(name)->how == Node::Unresolvable) {
          // The name was obtained from the target, so the error is made and filed under it before
          // the target is removed.
          cu_error_t* e = pkg_error(23, 43, "test", __LINE__, "test", nullptr, name);
          v->addError(name, e);
          cu_rel_error_1(e);
          v->removeTargetByIndex(i);
          continue;
        }
        ++i;
      }
    };
    settleSteps.harvest = [this](KVQTargetVector* v) {
      ++harvests_;
      for (int i = 0; i < v->getNumTargets(); ++i) {
        auto* h = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
        // A target that is already disabled gets neither an answer nor a further error.
        if (!h->isEnabled()) continue;
        const Node* n = find(h->getName());
        // A name that is not in nodes_ is treated like a silent node, so a test that forgot to set
        // nodes_ sees message 100 for its targets instead of a crash.
        if (!n || n->how != Node::Answers) {
          cu_error_t* e = pkg_error(17, 100, "test", __LINE__, "test", nullptr);
          v->addError(h->getName(), e);
          cu_rel_error_1(e);
          // Disabling is what marks the node as not having answered; with continue-on-error the
          // rows expect such a node to be missing from the members while the others go on.
          h->disable();
          continue;
        }
        drmtest::Answer a = answer(*n);
        drmtest::answerAction(*h, "Harvest", a);
      }
    };
  }
  void TearDown() override {
    // The steps capture this fixture and settleSteps outlives it, so they are cleared before the
    // fixture goes; otherwise a later test would call into a destroyed object.
    settleSteps = {};
    DomainFixture::TearDown();
  }

  // Returns the first node of that name, so names must be unique within a row; a node named twice
  // is written as two names with one id. The pointer is good only until nodes_ is assigned again.
  const Node* find(const char* name) const {
    for (const Node& n : nodes_)
      if (n.name == name) return &n;
    return nullptr;
  }
  // Builds the reply as one record for the node, opening with 2, followed by one record per
  // interface, opening with 1. A node without interfaces answers with the first record alone.
  drmtest::Answer answer(const Node& n) const {
    using namespace drmtest;
    const uint64_t id = n.id == kSelf ? self_ : n.id;
    // The damaged form keeps the head that secCfg writes but announces 9 mechanisms and ends
    // there, so a reader that believed the count would run past the end.
    std::vector<Record> recs = {{U32(2), U64(id), H(uint32_t(id)), Str(n.version), Bin({}), U32(0), U32s(n.cssk),
                                 Bin(n.damagedSec ? std::vector<uint8_t>{0x8C, 1, 0, 9} : secCfg(n.mechs))}};
    int k = 0;
    for (const If& f : n.ifs) {
      // The name and the handle value come from the interface's position, so they differ inside a
      // node: id 0x11 gives eth0 with 0x111 and eth1 with 0x211. Two names with the same id and
      // addresses thus give identical records, as one node reached twice would.
      recs.push_back({U32(1), Str("eth" + std::to_string(k)), Str(f.addr), Str("255.255.0.0"), U64(id),
                      H(uint32_t(id) + 0x100u * uint32_t(k + 1)), U32(1), Str(""), Str("dev0"), U32(f.flags)});
      ++k;
    }
    return Answer(recs);
  }

  // The request as the checks hand it on; its arrays live in the fixture.
  CreateRequest request(const Row& r) {
    // The request holds pointers only. The name strings belong to the row and the arrays to
    // blocks_, so the row and the fixture must both outlive the request; the local vector of names
    // may go, since its pointers are copied into the array.
    CreateRequest q;
    q.name = "newdom";
    std::vector<const char*> names;
    for (const Node& n : r.nodes) names.push_back(n.name.c_str());
    q.names = array(names.size(), [&](vn_value_t& v, size_t i) { v.ptr_char = const_cast<char*>(names[i]); });
    // An empty list becomes a null pointer, not an array of zero elements, because that is how the
    // request says the value was not given.
    auto numbers = [&](const std::vector<uint32_t>& x) -> const vn_array_t* {
      if (x.empty()) return nullptr;
      return array(x.size(), [&](vn_value_t& v, size_t i) { v.val_uint32 = x[i]; });
    };
    q.numbers = numbers(r.req.numbers);
    q.quorumFlags = numbers(r.req.quorumFlags);
    q.continueOnError = r.req.continueOnError;
    q.quorumType = r.req.quorumType;
    q.csskType = r.req.cssk;
    return q;
  }
  template <class F>
  const vn_array_t* array(size_t n, F fill) {
    // One zeroed block holds the array's head and its n elements. When blocks_ grows, the inner
    // vectors are moved and keep their buffers, so arrays handed out earlier stay valid. The
    // blocks are kept until the fixture is destroyed.
    auto& b = blocks_.emplace_back(sizeof(vn_array_t) + n * sizeof(vn_value_t));
    auto* a = reinterpret_cast<vn_array_t*>(b.data());
    a->element_count = uint32_t(n);
    for (size_t i = 0; i < n; ++i) fill(a->elements[i], i);
    return a;
  }

  uint64_t self_ = 0;
  // The nodes of the row being run; both replaced steps read it.
  std::vector<Node> nodes_;
  int harvests_ = 0;
  std::vector<std::vector<uint8_t>> blocks_;
};

// Rows often come in pairs that differ only in continue-on-error: the same fault is a kept warning
// in one and message 44 in the other. Messages 10, 117, 138 and 155 end the request on their own,
// and the rows for the first three show that going on does not help. Of two names for one node the
// lower number stays: numbers 5 and 2 leave the second name as member 2. Sharing just one address,
// or repeating one inside a node, costs no membership.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {.what = "three nodes answer",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}}), node("198.51.100.3", 0x13, {{"10.1.0.3"}})},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}, {"198.51.100.3", 3}},
       .version = "2.5.0.0",
       .maxNumber = 3,
       .secCfgs = 3,
       .common = {1, 2}},
      {.what = "numbers from the request",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}})},
       .req = {.numbers = {7, 3}},
       .members = {{"198.51.100.1", 7}, {"198.51.100.2", 3}},
       .version = "2.5.0.0",
       .maxNumber = 7,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "a name that does not resolve",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), with(node("198.51.100.99", 0, {}), Node::Unresolvable),
                 node("198.51.100.3", 0x13, {{"10.1.0.3"}})},
       .thrown = 44,
       .errors = {{"198.51.100.99", {43}}}},
      {.what = "a name that does not resolve, going on (its number still counts)",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), with(node("198.51.100.99", 0, {}), Node::Unresolvable),
                 node("198.51.100.3", 0x13, {{"10.1.0.3"}})},
       .req = {.numbers = {1, 9, 3}, .continueOnError = 1},
       .errors = {{"198.51.100.99", {43}}},
       .members = {{"198.51.100.1", 1}, {"198.51.100.3", 3}},
       .version = "2.5.0.0",
       .maxNumber = 9,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "a node that does not answer, going on",
       .nodes = {with(node("198.51.100.1", 0x11, {{"10.1.0.1"}}), Node::Silent), node("198.51.100.2", 0x12, {{"10.1.0.2"}})},
       .req = {.continueOnError = 1},
       .errors = {{"198.51.100.1", {100}}},
       .members = {{"198.51.100.2", 2}},
       .version = "2.5.0.0",
       .maxNumber = 2,
       .secCfgs = 1},
      {.what = "no node answers, going on: nothing is left",
       .nodes = {with(node("198.51.100.1", 0x11, {{"10.1.0.1"}}), Node::Silent), with(node("198.51.100.2", 0, {}), Node::Unresolvable)},
       .req = {.continueOnError = 1, .quorumType = 1},
       .thrown = 44,
       .errors = {{"198.51.100.1", {100}}, {"198.51.100.2", {43}}}},
      {.what = "one node twice, numbers 1 and 2: the second goes naming the first",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("192.0.2.1", 0x11, {{"10.1.0.1"}}),
                 node("198.51.100.3", 0x13, {{"10.1.0.3"}})},
       .thrown = 44,
       .errors = {{"192.0.2.1", {67}}}},
      {.what = "one node twice, the earlier with the higher number goes",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("192.0.2.1", 0x11, {{"10.1.0.1"}})},
       .req = {.numbers = {5, 2}, .continueOnError = 1},
       .errors = {{"198.51.100.1", {67}}},
       .members = {{"192.0.2.1", 2}},
       .version = "2.5.0.0",
       .maxNumber = 5,
       .secCfgs = 1},
      {.what = "the same node id with other interfaces",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("198.51.100.2", 0x11, {{"10.1.0.2"}}), node("198.51.100.3", 0x13, {{"10.1.0.3"}})},
       .req = {.continueOnError = 1},
       .errors = {{"198.51.100.2", {68}}},
       .members = {{"198.51.100.1", 1}, {"198.51.100.3", 3}},
       .version = "2.5.0.0",
       .maxNumber = 3,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "two nodes sharing a usable address: both stay",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}, {"10.9.0.9"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}, {"10.9.0.9"}})},
       .req = {.continueOnError = 1},
       .errors = {{"198.51.100.2", {75}}},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.5.0.0",
       .maxNumber = 2,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "two nodes sharing a usable address, stopping on errors",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}, {"10.9.0.9"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}, {"10.9.0.9"}})},
       .thrown = 44,
       .errors = {{"198.51.100.2", {75}}}},
      {.what = "a shared address the harvest marked unusable is no duplicate",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}, {"10.9.0.9", 0x08000000}}),
                 node("198.51.100.2", 0x12, {{"10.1.0.2"}, {"10.9.0.9"}})},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.5.0.0",
       .maxNumber = 2,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "one address twice inside a node: reported, the node stays",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}, {"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}})},
       .req = {.continueOnError = 1},
       .errors = {{"198.51.100.1", {76}}},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.5.0.0",
       .maxNumber = 2,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "2.4.7.0 and 2.4.6.0 with a key type: the lower level, mixed, 2632-136 from the old node on",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}, "2.4.7.0"), node("198.51.100.2", 0x12, {{"10.1.0.2"}}, "2.4.6.0"),
                 node("198.51.100.3", 0x13, {{"10.1.0.3"}}, "2.4.7.0")},
       .req = {.continueOnError = 1, .cssk = kAES},
       .errors = {{"198.51.100.2", {136}}, {"198.51.100.3", {136}}},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}, {"198.51.100.3", 3}},
       .version = "2.4.6.0",
       .mixed = 1,
       .maxNumber = 3,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "2.4.7.0 and 2.4.6.0 with a key type, stopping on errors",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}, "2.4.7.0"), node("198.51.100.2", 0x12, {{"10.1.0.2"}}, "2.4.6.0")},
       .req = {.cssk = kAES},
       .thrown = 44,
       .errors = {{"198.51.100.2", {136}}}},
      {.what = "2.4.7.0 and 2.4.6.0 without a key type: settled, mixed",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}, "2.4.7.0"), node("198.51.100.2", 0x12, {{"10.1.0.2"}}, "2.4.6.0")},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.4.6.0",
       .mixed = 1,
       .maxNumber = 2,
       .secCfgs = 1},
      {.what = "a node without the requested key type",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), keys(node("198.51.100.2", 0x12, {{"10.1.0.2"}}), {kDES})},
       .req = {.continueOnError = 1, .cssk = kAES},
       .errors = {{"198.51.100.2", {137}}},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.5.0.0",
       .maxNumber = 2,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "security configurations with nothing in common",
       .nodes = {mechs(node("198.51.100.1", 0x11, {{"10.1.0.1"}}), {1}), mechs(node("198.51.100.2", 0x12, {{"10.1.0.2"}}), {2})},
       .req = {.continueOnError = 1},
       .thrown = 138},
      {.what = "security configurations with one mechanism in common",
       .nodes = {mechs(node("198.51.100.1", 0x11, {{"10.1.0.1"}}), {3, 1, 2}), mechs(node("198.51.100.2", 0x12, {{"10.1.0.2"}}), {2, 4})},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.5.0.0",
       .maxNumber = 2,
       .secCfgs = 2,
       .common = {2}},
      {.what = "only one node from 2.4.7.0: nothing to reconcile",
       .nodes = {mechs(node("198.51.100.1", 0x11, {{"10.1.0.1"}}), {1}), mechs(node("198.51.100.2", 0x12, {{"10.1.0.2"}}, "2.4.6.0"), {2})},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.4.6.0",
       .mixed = 1,
       .maxNumber = 2,
       .secCfgs = 1},
      {.what = "a security configuration that does not read: that node's error, the node left out",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}, "2.4.6.0"), damagedSec(node("198.51.100.2", 0x12, {{"10.1.0.2"}})),
                 node("198.51.100.3", 0x13, {{"10.1.0.3"}})},
       .req = {.continueOnError = 1},
       .errors = {{"198.51.100.2", {14}}},
       .members = {{"198.51.100.1", 1}, {"198.51.100.3", 3}},
       .version = "2.4.6.0",
       .mixed = 1,
       .maxNumber = 3,
       .secCfgs = 1},
      {.what = "answers without a node id or without a code level: each that node's error",
       .nodes = {node("198.51.100.1", 0, {{"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}}, ""),
                 node("198.51.100.3", 0x13, {{"10.1.0.3"}}), node("198.51.100.4", 0, {{"10.1.0.4"}})},
       .req = {.continueOnError = 1},
       .errors = {{"198.51.100.1", {14}}, {"198.51.100.2", {14}}, {"198.51.100.4", {14}}},
       .members = {{"198.51.100.3", 3}},
       .version = "2.5.0.0",
       .maxNumber = 4,
       .secCfgs = 1},
      {.what = "a damaged security configuration, stopping on errors",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), damagedSec(node("198.51.100.2", 0x12, {{"10.1.0.2"}}))},
       .thrown = 44,
       .errors = {{"198.51.100.2", {14}}}},
      {.what = "quorum type 1 with a node below 2.3.4.0, even going on",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}}, "2.3.3.9")},
       .req = {.continueOnError = 1, .quorumType = 1},
       .thrown = 117},
      {.what = "quorum type 1 at 2.3.4.0",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}, "2.3.4.0"), node("198.51.100.2", 0x12, {{"10.1.0.2"}}, "2.3.4.0")},
       .req = {.quorumType = 1},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.3.4.0",
       .maxNumber = 2},
      {.what = "a non-quorum node below the level that knows them",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}}, "2.4.0.0")},
       .req = {.quorumFlags = {1, 0}},
       .thrown = 155},
      {.what = "this node named",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("198.51.100.50", kSelf, {{"10.1.0.2"}})},
       .req = {.numbers = {4, 6}},
       .members = {{"198.51.100.1", 4}, {"198.51.100.50", 6}},
       .version = "2.5.0.0",
       .local = 1,
       .maxNumber = 6,
       .secCfgs = 2,
       .common = {1, 2}},
      {.what = "this node named twice: the survivor is the local one",
       .nodes = {node("198.51.100.50", kSelf, {{"10.1.0.2"}}), node("192.0.2.50", kSelf, {{"10.1.0.2"}})},
       .req = {.numbers = {6, 4}, .continueOnError = 1},
       .errors = {{"198.51.100.50", {67}}},
       .members = {{"192.0.2.50", 4}},
       .version = "2.5.0.0",
       .local = 1,
       .maxNumber = 6,
       .secCfgs = 1},
      {.what = "a member with IPv6 addresses only",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"fd00::2"}})},
       .req = {.continueOnError = 1},
       .thrown = 10},
      {.what = "a member whose only IPv4 address is excluded",
       .nodes = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"fd00::2"}, {"10.1.0.2", HB_EXCLUDED}})},
       .thrown = 10},
      {.what = "IPv6 beside IPv4",
       .nodes = {node("198.51.100.1", 0x11, {{"fd00::1"}, {"10.1.0.1"}}), node("198.51.100.2", 0x12, {{"10.1.0.2"}, {"fd00::2"}})},
       .members = {{"198.51.100.1", 1}, {"198.51.100.2", 2}},
       .version = "2.5.0.0",
       .maxNumber = 2,
       .secCfgs = 2,
       .common = {1, 2}},
  };
  return r;
}

TEST_F(Settle, EdgeCases) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.what);
    // Must come before settleMembers, whose replaced steps look the nodes up here. The result
    // object is fresh for each row, so nothing carries over from the row before.
    nodes_ = r.nodes;
    const CreateRequest q = request(r);
    SettledMembers s;
    int thrown = 0;
    Errors errs;
    try {
      settleMembers(cls_.get(), q, s);
      // Read only after a normal return; when the call throws, the errors are taken from the
      // exception's text instead.
      errs = listed(s.targets);
    } catch (const std::exception& ex) {
      cu_error_t* e = vorn_rmf::RMMapExceptionToError(ex);
      const std::string text = textOf(e);
      cu_rel_error_1(e);
      std::smatch m;
      // The request's own message number stands at the very start of the text, so "2632-044 ..."
      // gives 44. A text that starts otherwise fails here and is printed, as thrown would stay 0
      // and say nothing about the cause.
      if (std::regex_search(text, m, std::regex(R"(^2632-(\d{3}) )"))) thrown = std::stoi(m[1]);
      else ADD_FAILURE() << text;
      // Only a combined error has lines per node. For a single one such as 138 the result is
      // empty, which is what its row expects.
      errs = parseCombined(text);
      // In the rows that expect 10 the second node is the one without a usable IPv4 address, so
      // its name is written out here; a new row of this kind has to keep that name for the
      // offending node.
      if (thrown == 10) {
        EXPECT_NE(text.find("IPv4"), std::string::npos) << text;
        EXPECT_NE(text.find("198.51.100.2: "), std::string::npos) << "names the member: " << text;
      }
      if (thrown == 44) {
        EXPECT_EQ(s.targets.getNumErrors(), 0u) << "the list is emptied into the error";
      }
    }
    EXPECT_EQ(thrown, r.thrown);
    EXPECT_EQ(errs, r.errors);
    // After an error the settled values have no defined expectation, so the remaining checks are
    // for settled rows only.
    if (r.thrown) continue;

    std::map<std::string, uint32_t> members;
    for (const HarvestInfo* t : s.members) members[t->getHostName()] = t->getNodeNumber();
    EXPECT_EQ(members, r.members);
    // A dropped node has to be gone from the vector, not just disabled. The comparison uses the
    // member list itself, since the map above would merge two members of the same name.
    EXPECT_EQ(s.targets.getNumTargets(), int(s.members.size())) << "every target left is a member";
    EXPECT_EQ(s.version, r.version);
    EXPECT_EQ(s.versionNum, cvtVersionToNumeric(r.version.c_str()));
    EXPECT_EQ(s.mixedVersions, r.mixed);
    EXPECT_EQ(s.localIncluded, r.local);
    if (r.local) {
      // Has to be a fatal check because the pointer is used right below. A failure here ends the
      // whole test, so the rows after this one do not run.
      ASSERT_NE(s.localTarget, nullptr);
      EXPECT_EQ(s.localTarget->getNodeId(), self_);
      EXPECT_EQ(s.localNodeNumber, s.localTarget->getNodeNumber());
      EXPECT_FALSE(s.localTarget->isEnabled()) << "the remote steps skip this node";
    } else {
      EXPECT_EQ(s.localTarget, nullptr);
    }
    EXPECT_EQ(s.maxNodeNumber, r.maxNumber);
    EXPECT_EQ(s.numSecCfgs, r.secCfgs);
    // The empty case is written out because secCfg of an empty list still yields its four-byte
    // head. With a single contributor nothing is reconciled and the settled value is expected to
    // be truly empty. Mechanisms {3, 1, 2} and {2, 4} leave {2}.
    EXPECT_EQ(s.commonSecCfg, r.common.empty() ? std::vector<uint8_t>{} : secCfg(r.common));
    uint32_t cls = 0;
    cu_get_resource_class_id_1(&s.rh, &cls);
    EXPECT_EQ(cls, cls_->getClassId());
    EXPECT_EQ(cu_rsrc_is_fixed_1(&s.rh), 0);
    EXPECT_TRUE(s.rh.id[2] & 0x80000000u) << "a peer-domain handle from 2.3.3.0";
    const std::vector<std::string> table = settledTable(s);
    // The table has one entry more than there are members.
    EXPECT_EQ(table.size(), s.members.size() + 1);
  }
}

// The level decides the handle: the framework's below 2.3.3.0, a peer-domain one from it, each
// new one another domain's.
TEST_F(Settle, HandleByLevel) {
  struct Case {
    const char* version;
    bool peerDomain;
  } cases[] = {{"2.3.2.255", false}, {"2.3.3.0", true}, {"2.5.0.0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    nodes_ = {node("198.51.100.1", 0x11, {{"10.1.0.1"}}, c.version)};
    // Wrapped in a row only because request() takes one; the row stays in scope through the call,
    // as the request points at its names.
    Row r{.what = "", .nodes = nodes_};
    CreateRequest q = request(r);
    SettledMembers s;
    settleMembers(cls_.get(), q, s);
    EXPECT_EQ((s.rh.id[2] & 0x80000000u) != 0, c.peerDomain);
    // Comparing two truth values checks both directions: below the boundary the second word must
    // be this process's id, from the boundary on it must not be.
    EXPECT_EQ(s.rh.id[1] == uint32_t(getpid()), !c.peerDomain) << "the framework's handle carries the process";
  }
  vn_resource_handle_t a{}, b{};
  // Two handles made one after the other for the same class must differ, since two domains created
  // by one daemon would otherwise be taken for the same resource.
  ASSERT_EQ(cu_mk_resource_handle_pd_1(cls_->getClassId(), &a), 0);
  ASSERT_EQ(cu_mk_resource_handle_pd_1(cls_->getClassId(), &b), 0);
  EXPECT_FALSE(cu_rsrcs_are_same_1(&a, &b));
  EXPECT_NE(a.id[0], 0u);
  EXPECT_NE(a.id[1], 0u);
  char text[CU_RSRC_ID_STRING_LEN + 1];
  EXPECT_EQ(cu_rsrc_id_to_string_1(&a, text, sizeof text), 0) << "names the domain's directory";
  // Without a place to store the handle the call reports failure through its return value.
  EXPECT_EQ(cu_mk_resource_handle_pd_1(1, nullptr), -1);

}

}  // namespace
