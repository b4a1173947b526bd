// kvqsetacl-api and kvqlistacl-api as programs against the stand-in broker, which keeps the ACL
// bytes they write: round trips on resources and on a class's ACLs, the shared ACL, damaged
// ACL bytes, and their usage and operand errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "vn/cu_sys.h"
#include "vn/sec_acl.h"
#include "vqcli.h"

namespace {

using model::run;

vn_resource_handle_t ctl(uint32_t i) { return model::rh(0x0007, 0, 0, 7, i); }
// Must spell the same words as ctl(i), because expected output is compared as text: H(3) ends in
// "0x00000007 0x00000003".
std::string H(uint32_t i) {
  char t[96];
  snprintf(t, sizeof t, "0x0007 0x0001 0x00000000 0x00000000 0x00000007 0x%08x", i);
  return t;
}

// ACL bytes made by the ACL library: entries of (type, permission bits, mechanism, identity).
struct E {
  // The fields go to sec_create_acle in this order; id is null for the entries here that carry no
  // identity.
  uint8_t type;
  uint32_t perm;
  const char *mech, *id;
};
// Builds the list one entry at a time and returns its raw bytes. The checks are non-fatal, so a
// failing library call is reported and the function still runs on.
standin::Bytes acl_bytes(std::initializer_list<E> entries) {
  sec_acl_buffer_desc b{};
  EXPECT_EQ(sec_create_empty_acl(&b), 0);
  for (const E &e : entries) {
    sec_acle_t a = nullptr;
    EXPECT_EQ(sec_create_acle(e.type, e.perm, e.mech, e.id, &a), 0);
    EXPECT_EQ(sec_add_acle_to_acl(a, &b), 0);
    sec_release_acle(a);
  }
  // The bytes are copied out before sec_release_acl, since the returned value has to outlive the
  // library's buffer.
  auto *p = static_cast<uint8_t *>(b.value);
  standin::Bytes out(p, p + b.length);
  sec_release_acl(&b);
  return out;
}

// Each test gets a new fixture object and so a new broker: no ACL written by one test is seen by
// another.
class Acls : public ::testing::Test {
 protected:
  void SetUp() override {
    model::fill(b, st);
    standin::Class c;
    c.name = "ZRQ.Ctl";
    c.id = 7;
    c.p = {{"Name", VN_CHAR_PTR, 0, 1, "", ""}};
    b.classes.push_back(c);
    for (uint32_t i = 1; i <= 4; ++i) b.resources.push_back({"ZRQ.Ctl", ctl(i), {model::str("Name", "r")}, {}});
    // "Few" names the first three.
    b.match = [](const standin::Resource &r, const std::string &sel) {
      // id[3] is the number passed to ctl, so "Few" leaves out only resource 4; any other
      // selection string matches all four.
      return sel != "Few" || r.rh.id[3] <= 3;
    };
  }
  // Declared before b, so it is destroyed after the broker that was filled together with it.
  model::Store st;
  standin::Standin b;
};


// The set command's result is read back by the list command, so the table below depends on the two
// writes made first.
TEST_F(Acls, SetThenListOnResources) {
  std::string h1 = H(1), h2 = H(2);
  // Every identity form, given out of the passes' order.
  model::Run w = run("kvqsetacl-api", {"-r", h1 + "::none:root::x::host:h2::l::host:joe@h1::r::UNAUTHENT::qlevw"});
  EXPECT_EQ(w.out + w.err, "");
  EXPECT_EQ(w.rc, 0);
  // Four entries on one operand must travel as a single request.
  std::vector<standin::Asked> set = b.asked(0x43);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].flags, 0u);
  EXPECT_FALSE(set[0].acl.empty());
  EXPECT_EQ(run("kvqsetacl-api", {"-S", "-r", h2}).rc, 0);
  EXPECT_EQ(b.asked(0x43).back().flags, 1u);  // uses the shared ACL
  EXPECT_TRUE(b.asked(0x43).back().acl.empty());
  // Planted directly, because the entry of the other type has no identity form among those the set
  // command is given here. In the listing its permission is dropped and only "?" is printed, while
  // 0xF on the first entry folds to "r".
  b.acls[standin::Standin::rh_key(ctl(3))] = {0, acl_bytes({{SEC_ACLE_UNAUTH, 0xF, "", nullptr},
                                                             {SEC_ACLE_OTHER, 0x1, "", nullptr}})};
  // Entries come back grouped by identity form, not in the order given: UNAUTHENT, user at host,
  // host, then none. The "qlevw" that was set is printed as "rw", because the letters q, l, e and
  // v together fold to r.
  const std::string entries = "UNAUTHENT::rw::host:joe@h1::r::host:h2::l::none:root::x";
  // With -E the folding is off: r shows as qlev and w as dcso, so "rw" becomes "qlevdcso".
  // Resource 4 was never given an ACL and prints N, and resource 2 prints S from the -S run above.
  const Case cases[] = {
      {"the four passes, qlev and dcso folded", {"-r", h1}, entries + "\n", "", 0},
      {"-E: the letters as they are", {"-E", "-r", h1}, "UNAUTHENT::qlevdcso::host:joe@h1::qlev::host:h2::l::none:root::x\n", "", 0},
      {"the shared ACL, no ACL, a type-2 entry", {"-r", h2, "-r", H(4), "-r", H(3)}, "S\nN\nUNAUTHENT::r::?\n", "", 0},
      {"-e -m -t -R", {"-e", "-m", "-t", "-R", "-r", h1}, h1 + "::ZRQ.Ctl::R::" + h1 + "::" + entries + "\n", "", 0},
      {"identities after the operand do not filter", {"-r", h1 + "::UNAUTHENT"}, entries + "\n", "", 0},
      {"by selection, one line each", {"-t", "-s", "ZRQ.Ctl::Few"}, "R::" + entries + "\nR::S\nR::UNAUTHENT::r::?\n", "", 0},
      {"-T and -V are accepted", {"-T", "-V", "-r", h2}, "S\n", "", 0},
  };
  expect_all("kvqlistacl-api", cases);
}

// The steps build on one another: each listing shows what the previous set command left on
// resource 1.
TEST_F(Acls, ReplaceEditAndNodeId) {
  std::string h1 = H(1);
  EXPECT_EQ(run("kvqsetacl-api", {"-r", h1 + "::UNAUTHENT::r::host:h2::w"}).rc, 0);
  // An edit keeps what was there: one entry removed, one added.
  EXPECT_EQ(run("kvqsetacl-api", {"-r", h1 + "::host:h2::Z::host:h3::x"}).rc, 0);
  EXPECT_EQ(run("kvqlistacl-api", {"-r", h1}).out, "UNAUTHENT::r::host:h3::x\n");
  // -O starts from nothing; -X writes an empty ACL and refuses entries.
  EXPECT_EQ(run("kvqsetacl-api", {"-O", "-r", h1 + "::host:h4::a"}).rc, 0);
  EXPECT_EQ(run("kvqlistacl-api", {"-r", h1}).out, "host:h4::a\n");
  // Taken before the refused command, so the comparison after it shows that no request was sent.
  size_t writes = b.asked(0x43).size();
  model::Run x = run("kvqsetacl-api", {"-X", "-r", h1 + "::host:h4::a"});
  EXPECT_EQ(x.err, "ERROR::" + h1 + "::5::::0::kvqsetacl-api: 2612-541 The -X flag cannot be used when specifying access.\n");
  EXPECT_EQ(x.rc, 5);
  EXPECT_EQ(b.asked(0x43).size(), writes);
  // This also clears host:h4 for the last step, whose listing expects just the two NODEID entries.
  EXPECT_EQ(run("kvqsetacl-api", {"-X", "-r", h1}).rc, 0);
  EXPECT_EQ(run("kvqlistacl-api", {"-r", h1}).out, "\n");  // an ACL without entries
  // NODEID stands for this node's identifier.
  uint64_t node = 0;
  // A skip ends the test here, after the edit, -O and -X checks have already run.
  if (cu_get_node_id_1(&node) != 0) GTEST_SKIP() << "no node identifier under the run root";
  char hex[24];
  // The precision pads to 16 digits, so a node of 0xab is written 0x00000000000000ab; 19 bytes
  // with the terminator fit in hex.
  snprintf(hex, sizeof hex, "0x%16.16llx", (unsigned long long)node);
  EXPECT_EQ(run("kvqsetacl-api", {"-r", h1 + "::NODEID::r::joe@NODEID::s"}).rc, 0);
  EXPECT_EQ(run("kvqlistacl-api", {"-E", "-r", h1}).out,
            std::string("host:joe@") + hex + "::s::host:" + hex + "::qlev\n");
}

TEST_F(Acls, ClassAclsAndTheSharedAcl) {
  // The initial resource ACL on a node, the class ACL, the shared ACL; -t letters of each.
  EXPECT_EQ(run("kvqsetacl-api", {"-p", "ZRQ.Ctl::n1::UNAUTHENT::r"}).rc, 0);
  EXPECT_EQ(run("kvqsetacl-api", {"-O", "-b", "ZRQ.Ctl::::host:h9::w"}).rc, 0);
  // Both class operands use the same request and differ in acl_type: 1 for -p, 2 for -b.
  std::vector<standin::Asked> cs = b.asked(0x04000044);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].acl_type, 1u);
  EXPECT_EQ(cs[0].nodes, (std::vector<std::string>{"n1"}));
  EXPECT_EQ(cs[1].acl_type, 2u);
  const Case cases[] = {
      {"-t -p", {"-t", "-p", "ZRQ.Ctl::n1"}, "I::UNAUTHENT::r\n", "", 0},
      {"-t -b", {"-t", "-b", "ZRQ.Ctl"}, "S::host:h9::w\n", "", 0},
      {"-t -c, -n -u", {"-t", "-n", "-u", "-c", "ZRQ.Ctl"}, "n1::::C::N\n", "", 0},
      {"-P names peer domains", {"-u", "-P", "ZRQ.Ctl::PD1"}, "PD1::N\n", "", 0},
      {"-e on a class operand: the class and list", {"-e", "-p", "ZRQ.Ctl::n1::UNAUTHENT"},
       "ZRQ.Ctl::n1::UNAUTHENT::r\n", "", 0},
  };
  expect_all("kvqlistacl-api", cases);

  // Three resources use the shared ACL: an edit starts from it, fetches it once, and leaves
  // each with an ACL of its own.
  EXPECT_EQ(run("kvqsetacl-api", {"-S", "-s", "ZRQ.Ctl::Few"}).rc, 0);
  // Counted after the -S run, so the difference belongs to the edit alone: one fetch although
  // three resources are edited.
  size_t gets = b.count(0x04000041);
  EXPECT_EQ(run("kvqsetacl-api", {"-s", "ZRQ.Ctl::Few::UNAUTHENT::l"}).rc, 0);
  EXPECT_EQ(b.count(0x04000041), gets + 1);
  EXPECT_EQ(b.asked(0x04000041).back().acl_type, 2u);
  // host:h9::w comes from the -b write earlier in this test. Full entries in place of S show that
  // the resources no longer point at the shared ACL.
  EXPECT_EQ(run("kvqlistacl-api", {"-s", "ZRQ.Ctl::Few"}).out,
            "UNAUTHENT::l::host:h9::w\nUNAUTHENT::l::host:h9::w\nUNAUTHENT::l::host:h9::w\n");
}

// Neither command may treat unreadable bytes as an empty ACL: listing reports them, and editing
// stops before it would replace them.
TEST_F(Acls, DamagedAclBytes) {
  std::string h1 = H(1), h2 = H(2);
  // A valid one-entry ACL, so the second damaged form differs from a good one only by its missing
  // last byte.
  standin::Bytes good = acl_bytes({{SEC_ACLE_UNAUTH, 0x1, "", nullptr}});
  const standin::Bytes damaged[] = {
      {1, 2, 3},
      standin::Bytes(good.begin(), good.end() - 1),
      standin::Bytes(64, 0xFF),
  };
  for (const standin::Bytes &d : damaged) {
    b.acls[standin::Standin::rh_key(ctl(1))] = {0, d};
    model::Run l = run("kvqlistacl-api", {"-r", h1, "-r", h2});
    // The damaged resource gives an empty line, the same as an ACL without entries, so the error
    // text and exit code are what tell them apart. The second resource is still listed.
    EXPECT_EQ(l.out, "\nN\n");
    // The bytes are copied as they came; the first call that reads them refuses them.
    EXPECT_EQ(l.err.find("ERROR::" + h1 + "::1::sec_list_acl::0::kvqlistacl-api: 2612-373 A security routine "
                         "returned an error code of 42 processing an ACL.\n"),
              0u)
        << l.err;
    EXPECT_EQ(l.rc, 1);
    // An edit starts from the existing ACL, so it must fail on reading it and leave this count
    // unchanged.
    size_t writes = b.asked(0x43).size();
    model::Run s = run("kvqsetacl-api", {"-r", h1 + "::UNAUTHENT::r"});
    EXPECT_NE(s.err.find("2612-373"), std::string::npos) << s.err;
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(b.asked(0x43).size(), writes);  // nothing written over it
  }
}

TEST_F(Acls, UsageAndOperandErrors) {
  struct Err {
    const char *cmd;
    std::vector<std::string> args;
    std::string err;
    int rc;
  };
  std::string h1 = H(1);
  // What follows the handle's delimiter is parsed as ID and permission pairs: "::r" has an empty
  // ID, and "joe" alone has no permission. One bad character refuses the whole permission string,
  // as with the 7 in "q7".
  const Err cases[] = {
      {"kvqlistacl-api", {}, "", 0},
      {"kvqlistacl-api", {"-T"}, "", 0},
      {"kvqlistacl-api", {"-O"}, "kvqlistacl-api: 2612-001 Not a recognized flag: -O.\n", 3},
      {"kvqlistacl-api", {"-s", "ZRQ.Ctl"}, "kvqlistacl-api: 2612-002 Not a recognized operand: ZRQ.Ctl.\n", 4},
      {"kvqsetacl-api", {}, "", 0},
      {"kvqsetacl-api", {"-E"}, "kvqsetacl-api: 2612-001 Not a recognized flag: -E.\n", 3},
      {"kvqsetacl-api", {"-r", h1 + "::joe"},
       "kvqsetacl-api: 2612-371 An access was specified without a permission in \"joe\".\n", 5},
      {"kvqsetacl-api", {"-r", h1 + "::::r"}, "kvqsetacl-api: 2612-370 An access was specified without an ID in \"::r\".\n", 5},
      {"kvqsetacl-api", {"-r", h1 + "::joe::q7"}, "kvqsetacl-api: 2612-372 The specified permission \"q7\" is not a valid permission.\n", 5},
      {"kvqsetacl-api", {"-r", h1 + "::joe::0r"}, "kvqsetacl-api: 2612-372 The specified permission \"0r\" is not a valid permission.\n", 5},
  };
  // Compared again after the loop, so an operand error that still sent a request would fail the
  // test.
  size_t before = b.asked().size();
  for (const Err &c : cases) {
    model::Run r = run(c.cmd, c.args);
    const vqcli_usage_t *u = vqcli_find_usage(c.cmd);
    EXPECT_EQ(r.err, c.err) << c.cmd << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(r.rc, c.rc) << c.cmd;
    // The usage text is expected on standard output in every row, with or without an error message
    // on standard error.
    EXPECT_EQ(r.out, u->table[u->usage]) << c.cmd;
  }
  EXPECT_EQ(b.asked().size(), before);
}

}  // namespace
