// Command encoders: each command against a byte fixture written field by field from the
// command layouts (common head, fixed part, strings and lists behind it, data area last).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "vn/vq_wire.h"

namespace {

using vn::Order;
using vq::wire::Bytes;
using vq::wire::Enc;
using vq::wire::Names;
// Stands for "not there" in the expected layouts: the offset of a string the caller passed as
// null, and, as a default in head(), a command with no data area or no target block.
constexpr uint32_t N = 0xFFFFFFFFu;

// Fills the two 16-bit halves of the header by memcpy, because their places in memory are then the
// same on any host; assigning one 32-bit number would swap them with the host's byte order. The
// values must match those handle() writes, since every by-handle case compares the two.
vn_resource_handle_t H() {
  vn_resource_handle_t h{};
  uint16_t h0 = 0x4005, h1 = 0x0001;
  std::memcpy(&h.header, &h0, 2);
  std::memcpy(reinterpret_cast<uint8_t *>(&h.header) + 2, &h1, 2);
  h.id[0] = 0x11, h.id[1] = 0x22, h.id[2] = 0x33, h.id[3] = 0x44;
  return h;
}

// The common head: length, code word, identifier 0, flags, registration id, data area,
// target block.
Fx head(Order o, uint32_t len, uint32_t code, uint32_t flags = 0, uint32_t reg = 0,
        uint32_t doff = N, uint32_t dlen = 0, uint32_t tb = N) {
  Fx f(o);
  // These eight words take 32 bytes, so the fixed part starts at offset 32. All offsets in the
  // cases count from the start of the command, not from the end of this head.
  f.w(len).w(code).w(0).w(flags).w(reg).w(doff).w(dlen).w(tb);
  return f;
}
// Appends to the caller's fixture in place and returns it for chaining. The handle takes 20 bytes,
// two halves and four words, so the fields after it start at 52.
Fx &handle(Fx &f) { return f.h(0x4005).h(0x0001).w(0x11).w(0x22).w(0x33).w(0x44); }

// Used only in failure messages. A space follows each fourth byte, so "ABCD" prints as "41424344 "
// and the groups line up with the layout's words.
std::string hex(const Bytes &b) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
    if (i % 4 == 3) s += ' ';
  }
  return s;
}

// One row of the layout table: make runs the encoder, o is the byte order given to it and used to
// build want, and want is the whole expected command.
struct Case {
  const char *name;
  std::function<bool(Bytes &, Enc)> make;
  Order o;
  Bytes want;
};

TEST(CommandEncoders, ExactLayouts) {
  // The argument arrays are static so that the captureless lambdas below can name them; automatic
  // locals such as input and acl have to be captured.
  static const char *two[] = {"a", "bc"};
  static const char *one_pd[] = {"PD1"};
  static const char *one_node[] = {"n1"};
  static const char *act_name[] = {"act"};
  static const char *attr_a[] = {"A"};
  static char x_str[] = "x";
  static vq_attribute_t def_attrs[2] = {};
  def_attrs[0].vq_at_name = const_cast<char *>("N");
  def_attrs[0].vq_at_id = 5;
  def_attrs[0].vq_at_dtype = VN_CHAR_PTR;
  def_attrs[0].vq_at_value.ptr_char = x_str;
  // The identifier stays 0 from the initializer, and the expected entry carries that 0 beside the
  // name offset.
  def_attrs[1].vq_at_name = const_cast<char *>("K");
  def_attrs[1].vq_at_dtype = VN_UINT32;
  def_attrs[1].vq_at_value.val_uint32 = 7;
  static vq_attribute_t set_attr = {};
  set_attr.vq_at_name = const_cast<char *>("V");
  set_attr.vq_at_id = 3;
  set_attr.vq_at_dtype = VN_INT64;
  set_attr.vq_at_value.val_int64 = -2;
  // Backed by 64-bit words so that the structure laid over it is aligned for its 64-bit values.
  // One element uses 24 of the 32 bytes, the data length the action cases expect.
  static uint64_t sd_mem[4] = {};
  auto *input = reinterpret_cast<vn_structured_data_t *>(sd_mem);
  input->element_count = 1;
  input->elements[0].data_type = VN_UINT32;
  input->elements[0].value.val_uint32 = 9;
  static char acl_bytes[] = "ABCD";
  vq_acl_t acl{VQ_ACL_TYPE_RESOURCE, 0, acl_bytes, 4};
  vq_acl_t shared{VQ_ACL_TYPE_RESOURCE_INITIAL, VQ_ACL_USE_RESOURCE_SHARED, acl_bytes, 4};
  const Order L = Order::little, B = Order::big;

  std::vector<Case> cases;
  {
    // Class and select offsets come first: 32 + 8 + 12 = 52 for "C", whose two bytes include the
    // terminator, so the select string is at 54. It ends at 58 and padding brings the length to
    // 64.
    Fx f = head(L, 64, 0x9);
    f.w(52).w(54).z(12).s("C", 2).s("S>1", 4).pad();
    cases.push_back({"enumerate", [](Bytes &b, Enc e) { return vq::wire::enumerate(b, "C", "S>1", e); }, L, f.b});
  }
  {
    Fx f = head(B, 56, 0x9);
    f.w(52).w(N).z(12).s("C", 2).pad();
    cases.push_back({"enumerate, big-endian, no select",
                     [](Bytes &b, Enc e) { return vq::wire::enumerate(b, "C", nullptr, e); }, B, f.b});
  }
  {
    // The permission mask takes the first of the words that are zero in a plain enumerate, so the
    // class string stays at 52.
    Fx f = head(L, 56, 0x3e);
    f.w(52).w(N).w(0x3ff).z(8).s("C", 2).pad();
    cases.push_back({"enumerate permitted",
                     [](Bytes &b, Enc e) { return vq::wire::enumerate_permitted(b, "C", nullptr, 0x3ff, e); }, L, f.b});
  }
  {
    // The two name offsets follow the count: 52 + 16 = 68 for "a", then 70 for "bc", which ends at
    // 73 and is padded to 80.
    Fx f = head(L, 80, 0x8000000c);
    handle(f).w(0).w(2).w(68).w(70).s("a", 2).s("bc", 3).pad();
    cases.push_back({"query persistent by handle with names",
                     [](Bytes &b, Enc e) { return vq::wire::query_handle(b, false, H(), Names{two, 2}, e); }, L, f.b});
  }
  {
    Fx f = head(L, 64, 0x0800000b);
    f.w(60).w(62).z(16).w(0).s("C", 2).s("S", 2).pad();
    cases.push_back({"query dynamic by select, all attributes",
                     [](Bytes &b, Enc e) { return vq::wire::query_select(b, true, "C", "S", Names{}, e); }, L, f.b});
  }
  {
    // Target block behind the strings, 4-aligned: {length 24, 1, 0, 0, count, name offset}.
    Fx f = head(L, 96, 0x0400003b, 0x8, 0, N, 0, 64);
    f.w(60).w(N).z(16).w(0).s("C", 2).z(2).w(24).w(1).w(0).w(0).w(1).w(88).s("PD1", 4).pad();
    cases.push_back({"class query dynamic on a peer domain",
                     [](Bytes &b, Enc e) { return vq::wire::class_query(b, true, "C", Names{one_pd, 1}, Names{}, e); },
                     L, f.b});
  }
  {
    Fx f = head(L, 56, 0x10);
    f.w(1).w(N).z(12).pad();
    cases.push_back({"query class definitions, all classes",
                     [](Bytes &b, Enc e) { return vq::wire::qdef_class(b, VQ_QDEF_OPTS_NODSCRP, nullptr, e); }, L, f.b});
  }
  {
    Fx f = head(L, 64, 0x14);
    f.w(1).w(56).w(4).w(0).w(1).w(58).s("C", 2).s("act", 4).pad();
    cases.push_back({"query structured data of an action input",
                     [](Bytes &b, Enc e) { return vq::wire::qdef_sd(b, 1, "C", 4, Names{act_name, 1}, e); }, L, f.b});
  }
  {
    Fx f = head(L, 56, 0x12);
    f.w(0).w(52).w(1).w(0).w(0).s("C", 2).pad();
    cases.push_back({"query dynamic attribute definitions of the class",
                     [](Bytes &b, Enc e) { return vq::wire::qdef_attr(b, true, 0, "C", 1, Names{}, e); }, L, f.b});
  }
  {
    // Entry 0's string value sits in the data area at 104; entry 1 carries its number.
    Fx f = head(L, 112, 0x1a, 0, 0, 104, 2);
    // Two 24-byte entries from 48 put the strings at 96. Entry 0 holds offset 0 and length 2 for
    // its value, counted from the data area at 104 and not from the command's start.
    f.w(N).w(0).w(96).w(2);
    f.w(98).w(5).w(VN_CHAR_PTR).w(0).w(0).w(2);
    f.w(100).w(0).w(VN_UINT32).w(0).w(7).w(0);
    f.s("C", 2).s("N", 2).s("K", 2).z(2).s("x", 2).pad();
    cases.push_back({"define with a string and a number",
                     [](Bytes &b, Enc e) { return vq::wire::define(b, "C", def_attrs, 2, nullptr, e); }, L, f.b});
  }
  {
    Fx f = head(B, 88, 0x8000001f);
    // -2 is split into two words, high one first in big-endian order: 0xFFFFFFFF, then 0xFFFFFFFE.
    handle(f).w(1).w(80).w(3).w(VN_INT64).w(0).w(0xFFFFFFFF).w(0xFFFFFFFE).s("V", 2).pad();
    cases.push_back({"set by handle, big-endian 64-bit value",
                     [](Bytes &b, Enc e) { return vq::wire::set_handle(b, H(), &set_attr, 1, e); }, B, f.b});
  }
  {
    Fx f = head(L, 64, 0x1b);
    handle(f).w(0).w(N).w(0);
    cases.push_back({"undefine without arguments",
                     [](Bytes &b, Enc e) { return vq::wire::undefine(b, H(), nullptr, e); }, L, f.b});
  }
  {
    Fx f = head(L, 64, 0x80000036);
    handle(f).w(1).w(N).w(0);
    cases.push_back({"offline failed",
                     [](Bytes &b, Enc e) { return vq::wire::offline(b, H(), VQ_OFFLINE_OPTS_FAILED, nullptr, e); }, L, f.b});
  }
  {
    // Input structured data in the data area at 72: {1, 0, {UINT32, 0, 9, 0}}.
    Fx f = head(L, 96, 0x80000033, 0, 0, 72, 24);
    handle(f).w(68).w(0).w(24).w(0).s("act", 4).w(1).w(0).w(VN_UINT32).w(0).w(9).w(0);
    cases.push_back({"resource action with input",
                     [input](Bytes &b, Enc e) { return vq::wire::invoke_action(b, H(), "act", input, e); }, L, f.b});
  }
  {
    Fx f = head(L, 112, 0x0400003d, 0, 0, 88, 24);
    // The strings end at 81, and seven zero bytes move the data area to 88, a multiple of 8. The
    // 24 bytes of input then end the command at 112.
    f.w(72).w(N).z(12).w(74).w(0).w(24).w(1).w(78).s("C", 2).s("act", 4).s("n1", 3).z(7);
    f.w(1).w(0).w(VN_UINT32).w(0).w(9).w(0);
    cases.push_back({"class action on a node",
                     [input](Bytes &b, Enc e) {
                       return vq::wire::invoke_class_action(b, "C", "act", Names{one_node, 1}, 0, input, e);
                     },
                     L, f.b});
  }
  {
    Fx f = head(L, 80, 0x80000035);
    handle(f).w(0).w(N).w(0).w(1).w(72).s("n1", 3).pad();
    cases.push_back({"online on a node",
                     [](Bytes &b, Enc e) { return vq::wire::online(b, H(), Names{one_node, 1}, nullptr, e); }, L, f.b});
  }
  {
    Fx f = head(L, 80, 0x48000003, 0, 7);
    // The select string given here is the registration's own, at 74; the select offset beside the
    // class stays absent because that argument is null. The strings end exactly at 80, so no
    // padding is added.
    f.w(72).w(N).z(12).w(2).w(74).w(N).w(1).w(78).s("C", 2).s("X>1", 4).s("A", 2).pad();
    cases.push_back({"register on a select string",
                     [](Bytes &b, Enc e) {
                       return vq::wire::reg_event_select(b, 7, VQ_REG_OPTS_IMMED_EVAL, "C", nullptr, Names{attr_a, 1},
                                                         "X>1", nullptr, e);
                     },
                     L, f.b});
  }
  {
    Fx f = head(L, 56, 0x10000008, 0, 9);
    f.z(24);
    cases.push_back({"unregister", [](Bytes &b, Enc e) { return vq::wire::unreg_event(b, 9, e); }, L, f.b});
  }
  {
    Fx f = head(L, 72, 0x04000041);
    // The call passes 1 and then 3, but the command carries 3 first; swapping either side alone
    // breaks the match.
    f.w(68).w(N).z(16).w(3).w(1).w(0).s("C", 2).pad();
    cases.push_back({"class get ACL, class ACL type",
                     [](Bytes &b, Enc e) { return vq::wire::class_get_acl(b, "C", Names{}, 1, 3, e); }, L, f.b});
  }
  {
    Fx f = head(L, 88, 0x43);
    // The ACL bytes are addressed from the command's start, 84 with length 4, and the head
    // declares no data area.
    handle(f).w(0).w(0).w(0).w(84).w(4).w(0).w(0).w(0).s("ABCD", 4);
    cases.push_back({"set ACL by handle", [acl](Bytes &b, Enc e) { return vq::wire::set_acl_handle(b, H(), acl, e); }, L, f.b});
  }
  {
    // The shared flag sends no ACL bytes whatever the caller left in the buffer.
    Fx f = head(L, 88, 0x08000042);
    // Although the structure holds a pointer and length 4, the ACL offset is absent and its length
    // 0; the strings start at 84, directly after the fixed part.
    f.w(84).w(86).z(12).w(0).w(1).w(1).w(N).w(0).w(0).w(0).w(0).s("C", 2).s("S", 2).pad();
    cases.push_back({"set ACL by select with the shared flag",
                     [shared](Bytes &b, Enc e) { return vq::wire::set_acl_select(b, "C", "S", shared, e); }, L, f.b});
  }
  for (auto &c : cases) {
    Bytes got;
    std::string err;
    // A refused command ends the test here with the encoder's own message, while a wrong layout
    // only marks its row and lets the others run.
    ASSERT_TRUE(c.make(got, Enc{c.o, &err})) << c.name << ": " << err;
    EXPECT_EQ(got.size() % 8, 0u) << c.name;
    EXPECT_EQ(got, c.want) << c.name << "\n got  " << hex(got) << "\n want " << hex(c.want);
  }
}

TEST(CommandEncoders, BadArgumentsAreRefused) {
  // Each bad attribute has just one defect: this one has a valid type and no name, the next a name
  // and an unknown type. Otherwise a refusal could come from the wrong check.
  vq_attribute_t nameless{};
  nameless.vq_at_dtype = VN_UINT32;
  vq_attribute_t bad_type{};
  bad_type.vq_at_name = const_cast<char *>("A");
  bad_type.vq_at_dtype = vn_data_type_t(40);
  struct Case {
    const char *name;
    std::function<bool(Bytes &, Enc)> make;
  };
  std::vector<Case> cases = {
      {"name count without names", [](Bytes &b, Enc e) { return vq::wire::query_select(b, false, "C", nullptr, Names{nullptr, 2}, e); }},
      {"attribute count without attributes", [](Bytes &b, Enc e) { return vq::wire::set_handle(b, vn_resource_handle_t{}, nullptr, 1, e); }},
      {"attribute without a name", [&](Bytes &b, Enc e) { return vq::wire::define(b, "C", &nameless, 1, nullptr, e); }},
      {"value of an unknown type", [&](Bytes &b, Enc e) { return vq::wire::set_select(b, "C", "S", &bad_type, 1, e); }},
      {"list usage 2", [](Bytes &b, Enc e) { return vq::wire::invoke_class_action(b, "C", "a", Names{}, 2, nullptr, e); }},
  };
  for (auto &c : cases) {
    Bytes got;
    std::string err;
    // A refusal must both return false and leave a message; neither the wording nor the contents
    // of got is checked.
    EXPECT_FALSE(c.make(got, Enc{Order::little, &err})) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

}  // namespace
