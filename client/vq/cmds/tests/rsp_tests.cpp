// Reply decoders: response records written field by field from the reply layouts, decoded into
// response blocks in both byte orders; damaged records become "malformed reply" entries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "vn/vq_wire.h"

namespace {

using vn::Order;
using vq::wire::Bytes;
using vq::wire::RspBlock;
// All bits set marks an offset that names nothing. A class name or description given as N decodes
// to a null pointer, and a value cell whose offset is N is a null value.
constexpr uint32_t N = 0xFFFFFFFFu;

// The 56-byte head with no error.
struct HeadArgs {
  // Length and code have no default and must be given. The defaults describe a successful reply
  // without data area, extension or error parts, so a test names just the fields it cares about.
  uint32_t len, code, id = 1, flags = 1, reg = N, doff = N, dlen = 0, ext = N;
  uint32_t err = 0, ffdc = N, msg = N, args = N, argc = 0;
};
// Writes fourteen words in a fixed order, and later tests patch them by byte offset: length at 0,
// data area offset and length at 20 and 24, extension at 28, error number at 32, message at 40,
// argument array and count at 44 and 48. Moving a word here breaks those patches.
Fx head(Order o, const HeadArgs &a) {
  Fx f(o);
  f.w(a.len).w(a.code).w(a.id).w(a.flags).w(a.reg).w(a.doff).w(a.dlen).w(a.ext);
  f.w(a.err).w(a.ffdc).w(a.msg).w(a.args).w(a.argc).w(N);
  return f;
}
// Appends a 20-byte handle, two halves and four words, so a handle right after the head ends at
// byte 76. The last word can be chosen, which lets a test tell one handle from another in the same
// record.
Fx &handle(Fx &f, uint32_t last = 0x44) { return f.h(0x4005).h(0x0001).w(0x11).w(0x22).w(0x33).w(last); }

// Passes every byte of the record, so the decoder can compare the length field with what is really
// there. The result lives inside the block, so the block must outlast any use of r.
template <class T, class F>
bool dec(F fn, const Bytes &rec, Order o, RspBlock &b, T &r) {
  return fn(rec.data(), rec.size(), o, b, r);
}

// The parameter is the byte order the record is written in, and the decoder is told the same one.
class Replies : public ::testing::TestWithParam<Order> {};

// The fixed part ends at 84 and two handles of 20 bytes follow, so the class name lies at 84 + 40
// = 124. Its two bytes are padded up to the record length of 128.
TEST_P(Replies, EnumerateWithHandles) {
  Order o = GetParam();
  Fx f = head(o, {128, 0x9});
  handle(f).w(124).w(2);
  handle(f, 1);
  handle(f, 2);
  f.s("C", 2).pad();
  // The block is told the size of an entry, not its type. The size given here must belong to the
  // type that entry(0) is cast to.
  RspBlock b(sizeof(vq_enumerate_rsp_t), 1);
  auto &r = *static_cast<vq_enumerate_rsp_t *>(b.entry(0));
  // A failed decode leaves its reason in the entry's own error text, which is why that text is
  // printed when the assertion fails.
  ASSERT_TRUE(dec(vq::wire::decode_enumerate, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_EQ(r.vq_error.vq_errnum, 0u);
  EXPECT_STREQ(r.vq_class_name, "C");
  ASSERT_EQ(r.vq_rsrc_handle_count, 2u);
  EXPECT_EQ(vn_rh_half(&r.vq_rsrc_handles[0], 0), 0x4005);
  EXPECT_EQ(vn_rh_half(&r.vq_rsrc_handles[0], 1), 0x0001);
  EXPECT_EQ(r.vq_rsrc_handles[0].id[0], 0x11u);
  EXPECT_EQ(r.vq_rsrc_handles[1].id[3], 2u);
}

// An error descriptor: its text formatted with its arguments, the arguments kept raw.
TEST_P(Replies, ErrorDescriptorIsFormatted) {
  Order o = GetParam();
  const char text[] = "2610-301 The resource class name %1$s is not defined.\n";
  // Arguments at 104 (two of 16 bytes), then the text, the string argument, the identifier.
  uint32_t t_off = 136, s_off = t_off + sizeof text, id_off = s_off + 4;
  // Rounds the end of the identifier, six bytes with its NUL, up to a multiple of eight, because
  // pad() fills the record that far. The size check below catches an offset computed wrongly here.
  uint32_t len = (id_off + 6 + 7) & ~7u;
  Fx f = head(o, {.len = len, .code = 0x9, .err = 0x30002, .ffdc = id_off, .msg = t_off, .args = 104, .argc = 2});
  // An empty enumerate body: a blank handle, no class name and a count of zero. The twenty zero
  // bytes after the count bring the record to 104, where the argument array has to start.
  f.h(0xFFFF).h(0xFFFF).z(16).w(N).w(0).z(20);
  // Each argument takes 16 bytes: its type, a zero word, and an eight-byte value. A string
  // argument holds its offset from the start of the record in the first value word.
  f.w(CU_ERROR_ARG_CHAR_STR).w(0).w(s_off).w(0);
  // The two halves keep this sequence in both byte orders, while each word is itself written in
  // the record's order. Joined, they must give 0x0123456789ABCDEF.
  f.w(CU_ERROR_ARG_LONG_LONG).w(0).w(0x89ABCDEF).w(0x01234567);  // low word first
  f.s(text, sizeof text).s("Foo", 4).s("abcde", 6).pad();
  ASSERT_EQ(f.b.size(), len);
  RspBlock b(sizeof(vq_enumerate_rsp_t), 1);
  auto &r = *static_cast<vq_enumerate_rsp_t *>(b.entry(0));
  // A reply that carries an error is still well formed, so the decoder returns true and the error
  // number is read from the entry. False is kept for records that cannot be decoded.
  ASSERT_TRUE(dec(vq::wire::decode_enumerate, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_EQ(r.vq_error.vq_errnum, 0x30002u);
  EXPECT_STREQ(r.vq_error.vq_error_msg, "2610-301 The resource class name Foo is not defined.\n");
  EXPECT_STREQ(r.vq_error.vq_ffdc_id, "abcde");
  ASSERT_EQ(r.vq_error.vq_arg_count, 2u);
  EXPECT_EQ(r.vq_error.vq_args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
  EXPECT_STREQ(r.vq_error.vq_args[0].cu_arg_value.cu_arg_char_str, "Foo");
  EXPECT_EQ(r.vq_error.vq_args[1].cu_arg_value.cu_arg_long_long, 0x0123456789ABCDEFll);
  EXPECT_EQ(r.vq_class_name, nullptr);
  EXPECT_EQ(r.vq_rsrc_handle_count, 0u);
}

// A text without arguments is a format too: its "%%" reads "%" (a daemon's list of other
// errors comes so, each line's own percent signs doubled); one that does not format stays.
TEST_P(Replies, ErrorTextWithoutArgumentsIsFormattedToo) {
  Order o = GetParam();
  struct Row {
    const char *what, *text, *want;
  };
  const Row rows[] = {
      {"plain text", "2610-301 Nothing to format.\n", "2610-301 Nothing to format.\n"},
      {"doubled percent signs", "Problems:\nn5: the disk is 100%% full.\n", "Problems:\nn5: the disk is 100% full.\n"},
      {"a literal percent sign followed by one", "load 50%%%% of 80%%\n", "load 50%% of 80%\n"},
      {"a conversion without its argument", "2620-014 An internal error occurred: %1$s %2$d.\n",
       "2620-014 An internal error occurred: %1$s %2$d.\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const size_t n = std::strlen(r.text) + 1;
    // With no arguments the text starts right at 104. The first row has 28 characters and a NUL,
    // ending at 104 + 29 = 133, so its record is 136 bytes long.
    const uint32_t t_off = 104, len = uint32_t((t_off + n + 7) & ~size_t(7));
    Fx f = head(o, {.len = len, .code = 0x9, .err = 0x30002, .msg = t_off});
    f.h(0xFFFF).h(0xFFFF).z(16).w(N).w(0).z(20);
    f.s(r.text, n).pad();
    ASSERT_EQ(f.b.size(), len);
    RspBlock b(sizeof(vq_enumerate_rsp_t), 1);
    auto &e = *static_cast<vq_enumerate_rsp_t *>(b.entry(0));
    ASSERT_TRUE(dec(vq::wire::decode_enumerate, f.b, o, b, e)) << e.vq_error.vq_error_msg;
    EXPECT_EQ(e.vq_error.vq_errnum, 0x30002u);
    EXPECT_EQ(e.vq_error.vq_arg_count, 0u);
    // Each "%%" is reduced once, so four percent signs become two, not one. The last row asks for
    // arguments that are not there and has to come back unchanged instead of failing the reply.
    EXPECT_STREQ(e.vq_error.vq_error_msg, r.want);
  }
}

TEST_P(Replies, QueryValuesFromTheDataArea) {
  Order o = GetParam();
  // Entries at 88: UINT32 7; CHAR_PTR at area 0; CHAR_PTR_ARRAY at area 8.
  // Names after the entries (160), data area at 168.
  Fx area(o);
  // The string takes area bytes 0 to 7. The array block starts at 8 with a count of one, and its
  // element offset 16 counts from the block, so "n1" lies at area byte 8 + 16 = 24.
  area.s("on", 3).z(5).w(1).w(0).w(16).w(0).s("n1", 3).pad();
  uint32_t doff = 168, len = doff + uint32_t(area.b.size());
  Fx f = head(o, {.len = len, .code = 0x8800000a, .doff = doff, .dlen = uint32_t(area.b.size())});
  handle(f).w(N).w(0).w(3);
  // An entry is 24 bytes: name offset, identifier, type, a zero word and an eight-byte value cell.
  // A number sits in the cell itself.
  f.w(160).w(1).w(VN_UINT32).w(0).w(7).w(0);
  // For a string or an array the cell holds an offset into the data area and a length. Here that
  // is offset 0 and three bytes, the NUL included.
  f.w(162).w(2).w(VN_CHAR_PTR).w(0).w(0).w(3);
  f.w(164).w(3).w(VN_CHAR_PTR_ARRAY).w(0).w(8).w(24);
  f.s("A", 2).s("B", 2).s("C", 2).pad();
  // The area was built on its own because its offsets do not depend on where it ends up. Three
  // entries end at 88 + 72 = 160 and the padded names at 168, which is the offset given in the
  // head.
  f.b.insert(f.b.end(), area.b.begin(), area.b.end());
  RspBlock b(sizeof(vq_query_rsp_t), 1);
  auto &r = *static_cast<vq_query_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_query, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  ASSERT_EQ(r.vq_attr_count, 3u);
  EXPECT_STREQ(r.vq_attrs[0].vq_at_name, "A");
  EXPECT_EQ(r.vq_attrs[0].vq_at_value.val_uint32, 7u);
  EXPECT_STREQ(r.vq_attrs[1].vq_at_value.ptr_char, "on");
  EXPECT_EQ(r.vq_attrs[2].vq_at_id, 3);
  ASSERT_EQ(r.vq_attrs[2].vq_at_value.ptr_array->element_count, 1u);
  EXPECT_STREQ(r.vq_attrs[2].vq_at_value.ptr_array->elements[0].ptr_char, "n1");
  EXPECT_EQ(r.vq_rsrc_hndl.id[0], 0x11u);
}

TEST_P(Replies, ClassQueryNamesItsPeerDomain) {
  Order o = GetParam();
  // No attributes; extension at 88 {-1, 0, name offset, 0}; strings at 104.
  Fx f = head(o, {.len = 112, .code = 0x0400003a, .flags = 0x9, .ext = 88});
  handle(f).w(104).w(0).w(0);
  // The third word of the 16-byte extension is the offset of the peer domain name. It counts from
  // the start of the record, as the class name's does: 106 is two bytes past "C" at 104.
  f.w(N).w(0).w(106).w(0).s("C", 2).s("PD1", 4).pad();
  RspBlock b(sizeof(vq_class_query_rsp_3_t), 1);
  auto &r = *static_cast<vq_class_query_rsp_3_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_class_query, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_STREQ(r.vq_class_name, "C");
  EXPECT_STREQ(r.vq_peer_domain_name, "PD1");
  EXPECT_EQ(r.vq_attr_count, 0u);
}

TEST_P(Replies, SetListsFailedAttributes) {
  Order o = GetParam();
  // One failed attribute with one integer argument: entries at 88, argument array at 112,
  // then class name, attribute name, message text.
  const char msg[] = "bad %1$d";
  Fx f = head(o, {.len = 152, .code = 0x8000001f});
  handle(f).w(128).w(0).w(1);
  // A failed attribute starts with the same five fields as the error part of the head: number,
  // identifier, message, arguments and argument count. The offset of the attribute's name comes
  // last.
  f.w(0x10005).w(N).w(136).w(112).w(1).w(130);
  f.w(CU_ERROR_ARG_INT).w(0).w(42).w(0);
  // "C" and "Attr" end at 135, and one zero byte moves the message to 136 as its offset says. Its
  // nine bytes end at 145 and padding brings the record to 152.
  f.s("C", 2).s("Attr", 5).z(1).s(msg, sizeof msg).pad();
  ASSERT_EQ(f.b.size(), 152u);
  RspBlock b(sizeof(vq_set_rsp_t), 1);
  auto &r = *static_cast<vq_set_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_set, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  ASSERT_EQ(r.vq_error_attr_count, 1u);
  EXPECT_EQ(r.vq_error_attrs[0].vq_error.vq_errnum, 0x10005u);
  // The attribute's message is formatted with the attribute's own argument array, not with the one
  // the head could carry.
  EXPECT_STREQ(r.vq_error_attrs[0].vq_error.vq_error_msg, "bad 42");
  EXPECT_STREQ(r.vq_error_attrs[0].vq_at_name, "Attr");
}

TEST_P(Replies, ActionOutputsAreStructuredData) {
  Order o = GetParam();
  // Two outputs at 88 {area offset, length}; node name (class action) and class name at 104.
  Fx area(o);
  // A structured value is a block with an eight-byte head holding the element count, then 16 bytes
  // per element: type, a zero word and the value. This one is 24 bytes long.
  area.w(1).w(0).w(VN_INT32).w(0).w(uint32_t(-5)).w(0);
  // The text offset 24 counts from this block, although the block itself starts at area byte 24. A
  // decoder counting from the area would read the block's own head as the text.
  area.w(1).w(0).w(VN_CHAR_PTR).w(0).w(24).w(0).s("ok", 3).pad();
  Fx f = head(o, {.len = 112 + uint32_t(area.b.size()), .code = 0x0400003d, .doff = 112,
                  .dlen = uint32_t(area.b.size())});
  // After the two names and the count come two cells, (0, 24) and (24, 32). Together they cover
  // the 56 bytes of the area exactly.
  handle(f).w(104).w(106).w(2).w(0).w(24).w(24).w(32);
  f.s("C", 2).s("node1", 6).pad();
  f.b.insert(f.b.end(), area.b.begin(), area.b.end());
  RspBlock b(sizeof(vq_class_action_rsp_3_t), 1);
  auto &r = *static_cast<vq_class_action_rsp_3_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_class_action, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_STREQ(r.vq_node_name, "node1");
  ASSERT_EQ(r.vq_sd_count, 2u);
  EXPECT_EQ(r.vq_sd_list[0]->elements[0].value.val_int32, -5);
  EXPECT_STREQ(r.vq_sd_list[1]->elements[0].value.ptr_char, "ok");
  // This head names no extension, so the peer domain stays null even though the response type has
  // room for it.
  EXPECT_EQ(r.vq_peer_domain_name, nullptr);
}

TEST_P(Replies, GetAclCarriesItsBytes) {
  Order o = GetParam();
  Fx f = head(o, {.len = 128, .code = 0x04000041});
  // Here the peer domain has a fixed field, the third offset, and needs no extension. The last
  // four words are the ACL's type, flags, offset and length.
  handle(f).w(112).w(114).w(117).z(8).w(3).w(1).w(120).w(4);
  // The ACL bytes carry no NUL. Their end is known from the length field alone, which is why the
  // result is compared with memcmp.
  f.s("C", 2).s("n1", 3).s("PD", 3).s("\x01\x02\x03\x04", 4).pad();
  RspBlock b(sizeof(vq_class_get_acl_rsp_t), 1);
  auto &r = *static_cast<vq_class_get_acl_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_class_get_acl, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_STREQ(r.vq_node_name, "n1");
  EXPECT_STREQ(r.vq_peer_domain_name, "PD");
  EXPECT_EQ(r.vq_acl.vq_type, VQ_ACL_TYPE_CLASS);
  EXPECT_EQ(r.vq_acl.vq_flags, VQ_ACL_USE_RESOURCE_SHARED);
  ASSERT_EQ(r.vq_acl.vq_length, 4u);
  EXPECT_EQ(std::memcmp(r.vq_acl.vq_value, "\x01\x02\x03\x04", 4), 0);
}

TEST_P(Replies, EventWithTimestampAndAttributes) {
  Order o = GetParam();
  // One attribute (the registered one) at 104; class name at 128; node name absent (0).
  Fx f = head(o, {.len = 136, .code = 0x20000030, .flags = 0, .reg = 12});
  // An event has its flags word in front of the handle, so the fields behind the handle lie four
  // bytes later than in the query replies.
  f.w(0x200);
  handle(f).w(128).w(0);
  vn::Writer ts(o);
  // A negative number of seconds shows that the timestamp is read as a signed 64-bit value and its
  // sign survives in both byte orders.
  ts.i64(-3);
  f.s(reinterpret_cast<const char *>(ts.data().data()), 8).w(250).w(1);
  f.w(130).w(7).w(VN_INT64).w(0);
  vn::Writer v(o);
  v.i64(1234567890123ll);
  // A 64-bit number fills the whole value cell, so its two halves follow the record's byte order.
  // Compare the error argument above, which is low word first in either order.
  f.s(reinterpret_cast<const char *>(v.data().data()), 8);
  f.s("C", 2).s("X", 2).pad();
  RspBlock b(sizeof(vq_event_2_t), 1);
  auto &r = *static_cast<vq_event_2_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_event, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_EQ(r.vq_reg_id, 12u);
  EXPECT_EQ(r.vq_event_flags, 0x200u);
  EXPECT_EQ(r.vq_timestamp.vq_sec, -3);
  EXPECT_EQ(r.vq_timestamp.vq_usec, 250u);
  EXPECT_EQ(r.vq_node_name, nullptr);
  ASSERT_EQ(r.vq_attr_count, 1u);
  EXPECT_STREQ(r.vq_attrs[0].vq_at_name, "X");
  EXPECT_EQ(r.vq_attrs[0].vq_at_value.val_int64, 1234567890123ll);
}

TEST_P(Replies, QueryEventAndRegistration) {
  Order o = GetParam();
  Fx q = head(o, {.len = 64, .code = 0x02000032, .reg = 5});
  // The status is the first word after the head. The registration number comes from the head's own
  // field.
  q.w(3).w(0);
  RspBlock b(sizeof(vq_query_event_rsp_t), 1);
  auto &r = *static_cast<vq_query_event_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_query_event, q.b, o, b, r));
  EXPECT_EQ(r.vq_reg_id, 5u);
  EXPECT_EQ(r.vq_status, 3u);
  // This reply is the 56-byte head and nothing more, so everything the decoder returns has to come
  // from there.
  Fx g = head(o, {.len = 56, .code = 0x48000003, .reg = 9, .err = 0x30026});
  RspBlock b2(sizeof(vq_reg_event_rsp_t), 1);
  auto &g2 = *static_cast<vq_reg_event_rsp_t *>(b2.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_reg_event, g.b, o, b2, g2));
  EXPECT_EQ(g2.vq_reg_id, 9u);
  EXPECT_EQ(g2.vq_error.vq_errnum, 0x30026u);
}

TEST_P(Replies, HandleRepliesOfUndefineAndOnline) {
  Order o = GetParam();
  Fx u = head(o, {.len = 112, .code = 0x1b});
  // The undefine reply starts with a blank handle and a name offset, and its real handle lies at
  // 80. The online reply below has its handle at 56, directly after the head.
  u.h(0).h(0).z(16).w(104);
  handle(u, 0x99).w(0).s("C", 2).pad();
  Fx on = head(o, {.len = 80, .code = 0x80000035});
  handle(on, 0x77).w(0);
  // Both layouts go through the same decoder. The differing last words, 0x99 and 0x77, prove that
  // it picked the right handle, since reading undefine at 56 would give zero.
  for (auto [rec, last] : {std::pair{&u, 0x99u}, std::pair{&on, 0x77u}}) {
    RspBlock b(sizeof(vq_rsrc_hndl_rsp_t), 1);
    auto &r = *static_cast<vq_rsrc_hndl_rsp_t *>(b.entry(0));
    ASSERT_TRUE(dec(vq::wire::decode_rsrc_hndl, rec->b, o, b, r));
    EXPECT_EQ(r.vq_rsrc_hndl.id[3], last);
  }
}

TEST_P(Replies, ClassDefinitionWithManagers) {
  Order o = GetParam();
  // 116: one manager entry; strings from 128: class, display, description, locator, manager.
  Fx f = head(o, {.len = 160, .code = 0x10});
  // The class number is a 16-bit half and not a word. Read as a word it would be 17 in
  // little-endian order and a much larger number in big-endian order.
  f.w(0x2006).w(128).h(17).h(0).w(130).w(N).w(137);
  // Seven counters with different values, so a decoder that mixes up two positions can be noticed.
  // The error count is the last of them, hence the 7 expected below.
  for (uint32_t c : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) f.w(c);
  f.w(0).w(1).w(150).w(10).w(20);
  // The locator ends at 145 and five zero bytes move the manager's name to 150. The gap shows that
  // names are found through their offsets and not by reading on from the one before.
  f.s("C", 2).s("Disp C", 7).s("NodeIDs", 8).z(5).s("RMd", 4).pad();
  ASSERT_EQ(f.b.size(), 160u);
  RspBlock b(sizeof(vq_qdef_rsrc_class_rsp_t), 1);
  auto &r = *static_cast<vq_qdef_rsrc_class_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_qdef_class, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_EQ(r.vq_properties, 0x2006u);
  EXPECT_EQ(r.vq_class_id, 17u);
  EXPECT_STREQ(r.vq_display_name, "Disp C");
  EXPECT_EQ(r.vq_description, nullptr);
  EXPECT_STREQ(r.vq_locator, "NodeIDs");
  EXPECT_EQ(r.vq_error_count, 7u);
  ASSERT_EQ(r.vq_rsrc_mgr_count, 1u);
  EXPECT_STREQ(r.vq_rsrc_mgrs[0].vq_name, "RMd");
  EXPECT_EQ(r.vq_rsrc_mgrs[0].vq_last_key, 20u);
}

TEST_P(Replies, PersistentAttributeDefinitionWithStringDefault) {
  Order o = GetParam();
  // Default value in the data area at 104; varieties at 112; names behind.
  Fx f = head(o, {.len = 128, .code = 0x11, .doff = 104, .dlen = 4});
  // The last two words are the default value's cell, offset 0 and length 4 in the data area. The
  // type before them, VN_CHAR_PTR, decides that the cell is an offset and not a number.
  f.w(0x4).w(120).w(122).w(N).w(N).w(3).w(0).w(VN_CHAR_PTR).w(112).w(1).w(0).w(4);
  // The area covers just the four bytes of "def". The zeros behind it belong to no field and bring
  // the variety pair to 112.
  f.s("def", 4).z(4).w(1).w(2).s("A", 2).s("Ad", 3).pad();
  RspBlock b(sizeof(vq_qdef_pattr_rsp_t), 1);
  auto &r = *static_cast<vq_qdef_pattr_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_qdef_pattr, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_STREQ(r.vq_program_name, "A");
  EXPECT_STREQ(r.vq_display_name, "Ad");
  EXPECT_EQ(r.vq_attr_id, 3);
  EXPECT_STREQ(r.vq_default_value.ptr_char, "def");
  ASSERT_EQ(r.vq_variety_count, 1u);
  EXPECT_EQ(r.vq_varieties[0].vq_high, 2);
}

TEST_P(Replies, ActionDefinitions) {
  Order o = GetParam();
  Fx f = head(o, {.len = 120, .code = 0x16});
  f.h(17).h(0).w(1);
  // One action is ten words, 40 bytes, so entries starting at 64 end at 104, where the names
  // begin.
  f.w(0x1).w(104).w(N).w(N).w(111).w(0x7FFFFFFE).w(N).w(0).w(60).w(0x80);
  // The prompt starts at 111, an odd offset, so strings must be read without expecting any
  // alignment.
  f.s("Reset", 6).z(1).s("Sure?", 6).pad();
  RspBlock b(sizeof(vq_qdef_actions_rsp_t), 1);
  auto &r = *static_cast<vq_qdef_actions_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_qdef_actions, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_EQ(r.vq_class_id, 17u);
  ASSERT_EQ(r.vq_action_count, 1u);
  EXPECT_STREQ(r.vq_actions[0].vq_action_name, "Reset");
  EXPECT_STREQ(r.vq_actions[0].vq_confirm_prompt, "Sure?");
  EXPECT_EQ(r.vq_actions[0].vq_action_id, 0x7FFFFFFE);
  EXPECT_EQ(r.vq_actions[0].vq_timeout, 60u);
  EXPECT_EQ(r.vq_actions[0].vq_permissions, 0x80u);
}

TEST_P(Replies, DynamicAttributeDefinition) {
  Order o = GetParam();
  Fx f = head(o, {.len = 168, .code = 0x12});
  f.w(0).w(152).w(N).w(N).w(N).w(4).w(0).w(VN_INT32).w(2).w(N).w(0).w(0);
  // The first three pairs are value cells at 104, 112 and 120. The initial value comes from the
  // first and the maximum from the third; the offsets of the expressions and other names follow
  // from 128.
  f.w(5).w(0).w(0).w(0).w(100).w(0).w(154).w(N).w(159).w(N).w(N).w(0);
  f.s("D", 2).s("D>90", 5).s("D<80", 5).pad();
  RspBlock b(sizeof(vq_qdef_dattr_rsp_t), 1);
  auto &r = *static_cast<vq_qdef_dattr_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_qdef_dattr, f.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_STREQ(r.vq_program_name, "D");
  EXPECT_EQ(r.vq_variable_type, 2u);
  EXPECT_EQ(r.vq_init_value.val_int32, 5);
  EXPECT_EQ(r.vq_max_value.val_int32, 100);
  EXPECT_STREQ(r.vq_expression, "D>90");
  EXPECT_STREQ(r.vq_rearm_expression, "D<80");
  EXPECT_EQ(r.vq_gxr_name, nullptr);
}

TEST_P(Replies, StructuredDataAndValidValueDefinitions) {
  Order o = GetParam();
  Fx sd = head(o, {.len = 104, .code = 0x14});
  // An element entry is five words, 20 bytes, so the single one runs from 76 to 96. The strings
  // follow at once: the name of the definition at 96, the element's at 100.
  sd.w(7).w(96).w(4).w(0).w(1).w(100).w(N).w(N).w(VN_UINT32).w(0).s("act", 4).s("f1", 3).pad();
  RspBlock b(sizeof(vq_qdef_sd_rsp_t), 1);
  auto &r = *static_cast<vq_qdef_sd_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_qdef_sd, sd.b, o, b, r)) << r.vq_error.vq_error_msg;
  EXPECT_EQ(r.vq_id, 7);
  EXPECT_EQ(r.vq_usage, VQ_SD_USAGE_ACTION_INPUT);
  ASSERT_EQ(r.vq_element_count, 1u);
  EXPECT_STREQ(r.vq_elements[0].vq_element_name, "f1");
  EXPECT_EQ(r.vq_elements[0].vq_element_data_type, VN_UINT32);

  Fx vv = head(o, {.len = 128, .code = 0x15, .doff = 120, .dlen = 4});
  vv.w(3).w(1).w(VN_CHAR_PTR).w(N).w(0).w(1);
  // One valid value starts with two cells, low and high. The low cell (0, 4) names "up1" in the
  // data area, while the description offset 112 counts from the start of the record.
  vv.w(0).w(4).w(0).w(0).w(112).w(0).w(VN_CHAR_PTR).w(0).s("Up", 3).z(5).s("up1", 4).pad();
  RspBlock b2(sizeof(vq_qdef_valid_vals_rsp_t), 1);
  auto &v = *static_cast<vq_qdef_valid_vals_rsp_t *>(b2.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_qdef_vv, vv.b, o, b2, v)) << v.vq_error.vq_error_msg;
  ASSERT_EQ(v.vq_value_count, 1u);
  EXPECT_STREQ(v.vq_values[0].vq_low_value.ptr_char, "up1");
  EXPECT_STREQ(v.vq_values[0].vq_description, "Up");
}

TEST_P(Replies, DefineRefreshAndClassSetAcl) {
  Order o = GetParam();
  Fx d = head(o, {.len = 112, .code = 0x1a});
  handle(d).w(104);
  // A define reply holds two handles, told apart by their last words. The one expected below is
  // the second, at 80, and not the one right behind the head.
  handle(d, 0x55).w(0).s("C", 2).pad();
  RspBlock b(sizeof(vq_define_rsrc_rsp_t), 1);
  auto &r = *static_cast<vq_define_rsrc_rsp_t *>(b.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_define, d.b, o, b, r));
  EXPECT_STREQ(r.vq_class_name, "C");
  EXPECT_EQ(r.vq_rsrc_hndl.id[3], 0x55u);

  Fx f = head(o, {.len = 88, .code = 0x1c});
  handle(f).w(80).s("C", 2).pad();
  RspBlock b2(sizeof(vq_class_rsp_t), 1);
  auto &c = *static_cast<vq_class_rsp_t *>(b2.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_class, f.b, o, b2, c));
  EXPECT_STREQ(c.vq_class_name, "C");

  Fx a = head(o, {.len = 104, .code = 0x04000044});
  // The same three name offsets as in the get reply, but eight zero bytes follow and no ACL, so
  // the strings can start at 96.
  handle(a).w(96).w(98).w(101).z(8).s("C", 2).s("n1", 3).s("PD", 3).pad();
  RspBlock b3(sizeof(vq_class_set_acl_rsp_t), 1);
  auto &s = *static_cast<vq_class_set_acl_rsp_t *>(b3.entry(0));
  ASSERT_TRUE(dec(vq::wire::decode_class_set_acl, a.b, o, b3, s));
  EXPECT_STREQ(s.vq_node_name, "n1");
  EXPECT_STREQ(s.vq_peer_domain_name, "PD");
}

// Runs each TEST_P of this fixture once per byte order. The one near the end of the file is
// included although it comes later, because googletest joins tests and instantiations when the
// program starts.
INSTANTIATE_TEST_SUITE_P(BothOrders, Replies, ::testing::Values(Order::little, Order::big),
                         [](const auto &i) { return i.param == Order::little ? "little" : "big"; });

// Damaged records: each one field pointing outside what the record holds.
TEST(DamagedReplies, BecomeMalformedEntries) {
  const Order o = Order::little;
  // Builds a fresh record per call, so patches do not add up across cases. Its one entry spans 88
  // to 112, the name lies at 112 and the data area at 120 with eight bytes.
  auto good_query = [&] {
    Fx f = head(o, {.len = 128, .code = 0x8800000a, .doff = 120, .dlen = 8});
    handle(f).w(N).w(0).w(1);
    f.w(112).w(1).w(VN_CHAR_PTR).w(0).w(0).w(3).s("A", 2).z(6).s("on", 3).z(5);
    return f;
  };
  auto query = [](const Bytes &r, RspBlock &b) {
    auto &e = *static_cast<vq_query_rsp_t *>(b.entry(0));
    return vq::wire::decode_query(r.data(), r.size(), Order::little, b, e);
  };
  struct Case {
    const char *name;
    Bytes rec;
    const char *why;
  };
  std::vector<Case> cases;
  // A null reason marks the record that must decode. It shows that the others fail because of
  // their patch and not because of a slip in the base record.
  cases.push_back({"good record", good_query().b, nullptr});
  cases.push_back({"shorter than a head", Bytes(40, 0), "shorter than its head"});
  cases.push_back({"length above the bytes", good_query().at(0, 136).b, "length does not fit"});
  cases.push_back({"length below the head", good_query().at(0, 48).b, "length does not fit"});
  // Two entries would need 88 + 48 = 136 bytes, and the record has 128.
  cases.push_back({"count beyond the record", good_query().at(84, 2).b, "count beyond"});
  // This many entries of 24 bytes exceed what 32 bits can hold, so the check must not rest on a
  // 32-bit product that wraps round to a small size.
  cases.push_back({"huge count", good_query().at(84, 0x10000000).b, "count beyond"});
  cases.push_back({"name offset beyond", good_query().at(88, 500).b, "string offset beyond"});
  cases.push_back({"data area beyond", good_query().at(24, 64).b, "data area beyond"});
  // The cell keeps its length of 3, so offset 6 would end at 9 in an area of 8 bytes. The offset
  // alone is still inside, so offset and length must be checked together.
  cases.push_back({"value beyond the data area", good_query().at(104, 6).b, "beyond the data area"});
  cases.push_back({"unknown attribute type", good_query().at(96, 77).b, "unknown attribute type"});
  cases.push_back({"arguments without array", good_query().at(48, 2).b, "without their array"});
  // The array offset 112 is inside the record, but two arguments of 16 bytes would end at 144.
  cases.push_back({"argument array beyond", good_query().at(44, 112).at(48, 2).b, "count beyond"});
  // Offset 128 is one past the last byte, the first value that has to be refused.
  cases.push_back({"message offset beyond", good_query().at(40, 128).b, "string offset beyond"});
  // The offset is good here, but the last four bytes are all letters, so the search for the NUL
  // has to stop at the end of the record.
  cases.push_back({"string without its end", good_query().at(40, 124).at(124, 0x41414141).b, "without its end"});
  for (auto &c : cases) {
    RspBlock b(sizeof(vq_query_rsp_t), 1);
    auto &e = *static_cast<vq_query_rsp_t *>(b.entry(0));
    bool ok = query(c.rec, b);
    if (!c.why) {
      EXPECT_TRUE(ok) << c.name << ": " << (e.vq_error.vq_error_msg ? e.vq_error.vq_error_msg : "");
      EXPECT_STREQ(e.vq_attrs[0].vq_at_value.ptr_char, "on");
      continue;
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(e.vq_error.vq_errnum, 52u) << c.name;
    ASSERT_NE(e.vq_error.vq_error_msg, nullptr) << c.name;
    // Finding the prefix at position 0 means that the text starts with it. The reason is then
    // looked for anywhere in the text, so more detail around it does no harm.
    EXPECT_EQ(std::string(e.vq_error.vq_error_msg).rfind("malformed reply: ", 0), 0u) << c.name;
    EXPECT_NE(std::string(e.vq_error.vq_error_msg).find(c.why), std::string::npos)
        << c.name << ": " << e.vq_error.vq_error_msg;
    // A failed decode must not leave a count behind, or a caller walking the attributes would
    // touch entries that were never filled.
    EXPECT_EQ(e.vq_attr_count, 0u) << c.name;
  }
}

// Every entry naming the same long string would copy it once per entry.
TEST(DamagedReplies, SharedStringsCannotMultiply) {
  const Order o = Order::little;
  // The entries end at 88 + 24 * 1000 = 24088, where the name starts, and the whole record is
  // 44096 bytes. Copying 20001 bytes per entry would make some 20 MB of it.
  const uint32_t n = 1000, name_at = 88 + 24 * n, name_len = 20000;
  uint32_t len = (name_at + name_len + 1 + 7) & ~7u;
  Fx f = head(o, {.len = len, .code = 0x8800000a});
  handle(f).w(N).w(0).w(n);
  for (uint32_t i = 0; i < n; ++i) f.w(name_at).w(i).w(VN_UINT32).w(0).w(i).w(0);
  f.b.resize(name_at, 0);
  f.b.insert(f.b.end(), name_len, 'a');
  // Filling up with zeros also gives the name its NUL. Every offset in this record is therefore
  // good, and the total size of the copies is what gets it refused.
  f.b.resize(len, 0);
  RspBlock b(sizeof(vq_query_rsp_t), 1);
  auto &r = *static_cast<vq_query_rsp_t *>(b.entry(0));
  EXPECT_FALSE(vq::wire::decode_query(f.b.data(), f.b.size(), o, b, r));
  EXPECT_EQ(r.vq_error.vq_errnum, 52u);
  EXPECT_NE(std::string(r.vq_error.vq_error_msg).find("expands too far"), std::string::npos);
}

TEST(DamagedReplies, OtherKindsCheckTheirOwnFields) {
  const Order o = Order::little;
  struct Case {
    const char *name;
    Bytes rec;
    std::function<bool(const Bytes &, RspBlock &)> run;
  };
  auto enumerate = [](const Bytes &r, RspBlock &b) {
    return vq::wire::decode_enumerate(r.data(), r.size(), Order::little, b,
                                      *static_cast<vq_enumerate_rsp_t *>(b.entry(0)));
  };
  auto action = [](const Bytes &r, RspBlock &b) {
    return vq::wire::decode_action(r.data(), r.size(), Order::little, b,
                                   *static_cast<vq_action_rsp_t *>(b.entry(0)));
  };
  auto get_acl = [](const Bytes &r, RspBlock &b) {
    return vq::wire::decode_get_acl(r.data(), r.size(), Order::little, b,
                                    *static_cast<vq_get_acl_rsp_t *>(b.entry(0)));
  };
  auto class_query = [](const Bytes &r, RspBlock &b) {
    return vq::wire::decode_class_query(r.data(), r.size(), Order::little, b,
                                        *static_cast<vq_class_query_rsp_3_t *>(b.entry(0)));
  };
  auto qdef_sd = [](const Bytes &r, RspBlock &b) {
    return vq::wire::decode_qdef_sd(r.data(), r.size(), Order::little, b,
                                    *static_cast<vq_qdef_sd_rsp_t *>(b.entry(0)));
  };
  std::vector<Case> cases;
  {
    Fx f = head(o, {.len = 104, .code = 0x9});
    // The patched count of two needs 84 + 40 = 124 bytes, while the record has 104.
    handle(f).w(N).w(1);
    handle(f).pad();
    cases.push_back({"enumerate: handle count beyond", Bytes(f.at(80, 2).b), enumerate});
    cases.push_back({"enumerate: record shorter than its fixed part", Bytes(f.b.begin(), f.b.begin() + 80), enumerate});
  }
  {
    Fx f = head(o, {.len = 96, .code = 0x80000033, .doff = 96, .dlen = 0});
    // The cell asks for 24 bytes from offset 0 of an area that is empty, though the cell itself
    // lies inside the record.
    handle(f).w(N).w(N).w(1).w(0).w(24);
    cases.push_back({"action: output beyond the data area", f.b, action});
  }
  {
    Fx f = head(o, {.len = 112, .code = 0x40});
    // The last two words are the ACL's offset and length: 100 + 64 = 164, in a record of 112
    // bytes.
    handle(f).w(N).w(N).w(N).z(8).w(0).w(0).w(100).w(64);
    cases.push_back({"get ACL: bytes beyond the record", f.b, get_acl});
  }
  {
    // The extension starts inside the record at 92, but its 16 bytes would end at 108 and the
    // record ends at 96.
    Fx f = head(o, {.len = 96, .code = 0x0400003a, .flags = 0x9, .ext = 92});
    handle(f).w(N).w(0).w(0).z(8);
    cases.push_back({"class query: extension beyond", f.b, class_query});
  }
  {
    Fx f = head(o, {.len = 80, .code = 0x14});
    // The fifth word is the element count. Three elements of 20 bytes from 76 would end at 136,
    // past the 80 bytes there are.
    f.w(1).w(N).w(1).w(0).w(3).w(0);
    cases.push_back({"structured data: elements beyond", f.b, qdef_sd});
  }
  for (auto &c : cases) {
    // One entry size serves all the decoders here, so it must be at least as large as the largest
    // response type among them.
    RspBlock b(256, 1);
    EXPECT_FALSE(c.run(c.rec, b)) << c.name;
    // Reads the error without knowing the response type. This relies on the error being the first
    // member of each response type used here.
    auto *err = static_cast<vq_errnum_t *>(b.entry(0));
    EXPECT_EQ(err->vq_errnum, 52u) << c.name;
  }
}

// Records of one query by handle (one per manager answer) become one response.
TEST(ResponseBlocks, QueryByHandleMergesItsRecords) {
  const Order o = Order::little;
  // Identifier and value go together, the value being ten times the identifier, so a merge that
  // moved one without the other would show.
  auto rec = [&](uint32_t err, uint32_t id) {
    Fx f = head(o, {.len = 120, .code = 0x8000000c, .err = err});
    handle(f).w(N).w(0).w(1);
    f.w(112).w(id).w(VN_UINT32).w(0).w(id * 10).w(0).s("A", 2).pad();
    return f.b;
  };
  // The first record has no error and the next two have different ones. The merged response keeps
  // 0x40003, the first that is not zero, and still takes the attributes of all three.
  std::vector<Bytes> recs = {rec(0, 1), rec(0x40003, 2), rec(0x40004, 3)};
  RspBlock b(sizeof(vq_query_rsp_t), 3);
  auto *e = static_cast<vq_query_rsp_t *>(b.entry(0));
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(vq::wire::decode_query(recs[i].data(), recs[i].size(), o, b, e[i]));
  // The result is gathered in the first entry, with the attributes in the order of the records.
  // The block is passed along because the joined list has to be stored somewhere that lives as
  // long as the entries.
  ASSERT_TRUE(vq::wire::merge_query(b, e, 3));
  ASSERT_EQ(e[0].vq_attr_count, 3u);
  EXPECT_EQ(e[0].vq_attrs[2].vq_at_id, 3);
  EXPECT_EQ(e[0].vq_attrs[1].vq_at_value.val_uint32, 20u);
  EXPECT_EQ(e[0].vq_error.vq_errnum, 0x40003u);

  vq_query_event_rsp_t q[3] = {};
  // These values tell a sum from other ways of joining: 2 + 3 + 4 is 9, while OR would give 7 and
  // the maximum is 4. The error of the third entry has to reach the first.
  q[0].vq_status = 2, q[1].vq_status = 3, q[2].vq_status = 4;
  q[2].vq_error.vq_errnum = 0x30027;
  vq::wire::merge_query_event(q, 3);
  EXPECT_EQ(q[0].vq_status, 9u);
  EXPECT_EQ(q[0].vq_error.vq_errnum, 0x30027u);
}

// A block grown record by record moves its entries, not the data they point to; it is cut to
// its count at the end and freed whole.
TEST(ResponseBlocks, GrowingKeepsWhatEntriesPointTo) {
  const Order o = Order::little;
  Fx f = head(o, {.len = 120, .code = 0x8000000c});
  handle(f).w(N).w(0).w(1);
  f.w(112).w(7).w(VN_UINT32).w(0).w(70).w(0).s("A", 2).pad();
  auto *b = new RspBlock(sizeof(vq_query_rsp_t), 1);
  const uint32_t n = 3000;
  for (uint32_t i = 0, room = 1; i < n; ++i) {
    if (i == room) {
      // Room doubles from 1 to 4096 on the way to 3000 entries, so the early entries move many
      // times.
      ASSERT_TRUE(b->resize(room *= 2));
    }
    // The entry is fetched anew on each round, since a pointer taken before a resize may no longer
    // be good after it.
    auto *e = static_cast<vq_query_rsp_t *>(b->entry(i));
    EXPECT_EQ(e->vq_attr_count, 0u) << "an added entry is zeroed";
    ASSERT_TRUE(vq::wire::decode_query(f.b.data(), f.b.size(), o, *b, *e));
  }
  // Another name at the same place is a name of its own.
  Fx g = head(o, {.len = 120, .code = 0x8000000c});
  handle(g).w(N).w(0).w(1);
  g.w(112).w(8).w(VN_UINT32).w(0).w(80).w(0).s("B", 2).pad();
  // Cuts the room from 4096 down to 3001 entries. The last one, at index n, is still free and
  // takes the second record.
  ASSERT_TRUE(b->resize(n + 1));
  ASSERT_TRUE(vq::wire::decode_query(g.b.data(), g.b.size(), o, *b, *static_cast<vq_query_rsp_t *>(b->entry(n))));
  // release() hands the entries over to the caller, so they outlive the block object deleted next
  // and must be given back through vq_free_response_1.
  auto *e = static_cast<vq_query_rsp_t *>(b->release());
  delete b;
  // Looks at entries 0, 999, 1998 and 2997, which were filled at different stages of the growth.
  for (uint32_t i = 0; i < n; i += 999) {
    ASSERT_EQ(e[i].vq_attr_count, 1u);
    EXPECT_EQ(e[i].vq_attrs[0].vq_at_id, 7);
    EXPECT_EQ(e[i].vq_attrs[0].vq_at_value.val_uint32, 70u);
    EXPECT_STREQ(e[i].vq_attrs[0].vq_at_name, "A");
  }
  EXPECT_STREQ(e[n].vq_attrs[0].vq_at_name, "B");
  EXPECT_STREQ(e[n - 1].vq_attrs[0].vq_at_name, "A");
  EXPECT_EQ(vq_free_response_1(e), 0);
}

TEST(ResponseBlocks, FreeTakesOnlyBlocks) {
  EXPECT_EQ(vq_free_response_1(nullptr), 0);
  auto *b = new RspBlock(sizeof(vq_enumerate_rsp_t), 3);
  auto *e = static_cast<vq_enumerate_rsp_t *>(b->entry(1));
  // Spread over several chunks, one of them larger than a chunk.
  for (int i = 0; i < 50; ++i) ASSERT_NE(b->copy("some text of a class name"), nullptr);
  // One request of 100000 bytes must be met as well, next to the many small copies of 26 bytes
  // each.
  ASSERT_NE(b->get(100000), nullptr);
  void *first = b->release();
  delete b;
  int local = 0;
  EXPECT_NE(vq_free_response_1(&local), 0);  // a foreign pointer
  EXPECT_NE(vq_free_response_1(e), 0);       // an inner entry
  EXPECT_EQ(vq_free_response_1(first), 0);
  // The pointer no longer names live memory here, so the refusal has to come from the address
  // alone, without reading what it points to.
  EXPECT_NE(vq_free_response_1(first), 0);  // a second free
}

}  // namespace

namespace {

// An action answer of these values (null: a null value), built by the value encoder.
struct ActionRec {
  Bytes rec;
  uint32_t area_at = 0;              // where the data area starts in rec
  std::vector<uint32_t> value_at;    // where each value's block starts in rec (0 for a null one)
};
// Each value goes into the area and leaves an eight-byte cell with its offset and length. Cells
// are gathered apart because they come before the area in the record, while the head needs the
// area's final size.
ActionRec action_rec(Order o, const std::vector<const vn_structured_data_t *> &values) {
  vn::Writer area(o);
  std::vector<uint8_t> cells;
  for (const vn_structured_data_t *sd : values) {
    uint8_t cell[8];
    vn_value_t v{};
    v.ptr_sd = const_cast<vn_structured_data_t *>(sd);
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(vn::pval::encode(area, VN_SD_PTR, v, cell));
    cells.insert(cells.end(), cell, cell + 8);
  }
  // The data area starts right behind the cells: two values put it at 88 + 16 = 104.
  const uint32_t k = uint32_t(values.size()), at = 88 + 8 * k;
  Fx f = head(o, {.len = at + uint32_t(area.size()), .code = 0x80000033, .doff = at, .dlen = uint32_t(area.size())});
  handle(f).w(N).w(N).w(k);
  f.b.insert(f.b.end(), cells.begin(), cells.end());
  f.b.insert(f.b.end(), area.data().begin(), area.data().end());
  ActionRec r{f.b, at, {}};
  for (uint32_t i = 0; i < k; ++i) {
    // Cell offsets count from the area, so the area's start is added to get a position that tests
    // can patch. Zero can stand for a null value because a real block cannot start before byte 88.
    uint32_t off = vn::load_u32(r.rec.data() + 88 + 8 * i, o);
    r.value_at.push_back(off == N ? 0 : at + off);
  }
  return r;
}

// A value as text, element by element, to compare what the view gave with what decode_action made.
std::string shown(const vn_structured_data_element_t *els, uint32_t n) {
  // A null value gives "null", but a value with no elements gives an empty string, so a mix-up of
  // the two shows in the comparison.
  if (!els) return "null";
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    s += std::to_string(els[i].data_type) + "=";
    // A null text is shown as "-" and an empty one as two quotes, which keeps these apart too.
    if (els[i].data_type == VN_CHAR_PTR) s += els[i].value.ptr_char ? "'" + std::string(els[i].value.ptr_char) + "'" : "-";
    else s += std::to_string(els[i].value.val_uint64);
    s += ";";
  }
  return s;
}

struct Viewed {
  std::vector<std::string> values;
  const uint8_t *from = nullptr, *to = nullptr;  // the texts lie in [from, to)
  bool inside = true;
  bool measured = true;  // every text's length as given, 0 for every other element
};
// The callback run for each value. It turns the elements into strings of its own during the call
// and keeps none of the pointers it is given.
void take_value(void *arg, const vn_structured_data_element_t *els, const uint32_t *lens, uint32_t n) {
  auto &v = *static_cast<Viewed *>(arg);
  v.values.push_back(shown(els, n));
  if (n && !lens) v.measured = false;
  for (uint32_t i = 0; els && lens && i < n; ++i) {
    const auto *p = reinterpret_cast<const uint8_t *>(els[i].value.ptr_char);
    const bool text = els[i].data_type == VN_CHAR_PTR && p;
    // The text's NUL must lie before the end of the record too, so a text that runs on into other
    // memory is not taken as inside.
    if (text) v.inside &= p >= v.from && p + std::strlen(els[i].value.ptr_char) < v.to;
    // The length given counts the NUL: "Bench" has 6. A null text has 0, the same as a number.
    v.measured &= lens[i] == (text ? std::strlen(els[i].value.ptr_char) + 1 : 0);
  }
}

// The view of a record, checked against decode_action: read in place only when decode_action
// decodes it without error, and then with the same values. Returns whether it was read.
bool viewed_as_decoded(const Bytes &rec, Order o, const char *name) {
  Viewed v;
  v.from = rec.data();
  v.to = rec.data() + rec.size();
  const bool read = vq::wire::view_action(rec.data(), rec.size(), o, take_value, &v);
  RspBlock b(sizeof(vq_action_rsp_t), 1);
  auto &r = *static_cast<vq_action_rsp_t *>(b.entry(0));
  const bool ok = vq::wire::decode_action(rec.data(), rec.size(), o, b, r);
  // A refusal ends the check here, whatever decode_action said. The view may decline a record that
  // decodes, such as an error answer or a nested value.
  if (!read) return false;
  EXPECT_TRUE(ok && r.vq_error.vq_errnum == 0) << name;
  std::vector<std::string> want;
  for (uint32_t i = 0; i < r.vq_sd_count; ++i) {
    const vn_structured_data_t *sd = r.vq_sd_list[i];
    want.push_back(sd ? shown(sd->elements, sd->element_count) : "null");
  }
  EXPECT_EQ(v.values, want) << name;
  EXPECT_TRUE(v.inside) << name << ": a text outside the record";
  EXPECT_TRUE(v.measured) << name << ": a text's length not as given";
  return true;
}

// Values of numbers and texts, as a listing's records are.
struct Sd {
  // Keeps the elements and the memory of the built value together. The pointer from sd() is good
  // while this object lives and until sd() is called again.
  explicit Sd(std::vector<vn_structured_data_element_t> e = {}) : el(std::move(e)) {}
  std::vector<vn_structured_data_element_t> el;
  std::vector<uint64_t> mem;
  vn_structured_data_t *sd() {
    // Room for an eight-byte head and 16 bytes per element, so seven elements take 15 words. Using
    // 64-bit words also gives the storage the alignment the elements need.
    mem.assign(1 + 2 * el.size(), 0);
    auto *s = reinterpret_cast<vn_structured_data_t *>(mem.data());
    s->element_count = uint32_t(el.size());
    for (size_t i = 0; i < el.size(); ++i) s->elements[i] = el[i];
    return s;
  }
};
vn_structured_data_element_t num(vn_data_type_t t, uint64_t v) {
  vn_structured_data_element_t e{};
  e.data_type = t;
  e.value.val_uint64 = v;
  return e;
}
vn_structured_data_element_t text(const char *s) {
  vn_structured_data_element_t e{};
  e.data_type = VN_CHAR_PTR;
  e.value.ptr_char = const_cast<char *>(s);
  return e;
}

}  // namespace

TEST_P(Replies, ActionValuesAreReadWhereTheyLie) {
  const Order o = GetParam();
  const std::string long_text(300, 'q');
  Sd a{{num(VN_INT64, 0x1122334455667788ull), text("Bench"), num(VN_UINT32, 7), text("%s ended with %d"),
        text("user1"), num(VN_INT32, 0xFFFFFFFFu), text(nullptr)}};
  Sd b{{num(VN_INT64, 9), text("Bench"), num(VN_UINT32, 8), text("%s ended with %e"), text("user1"),
        num(VN_FLOAT64, 0x4000000000000000ull), text("")}};
  Sd c{{num(VN_INT64, 10), text("Bencx"), num(VN_UINT64, 1), text(long_text.c_str()), text("user10"),
        num(VN_FLOAT32, 0x3f800000u), text("")}};
  Sd none;
  Sd nested{{num(VN_INT32, 1), text("x")}};
  vn_structured_data_t *na = a.sd(), *nb = b.sd(), *nc = c.sd(), *nn = none.sd();
  // A value the view does not read: one holding a structured value.
  Sd holder{{num(VN_INT32, 1)}};
  holder.el.push_back({});
  holder.el.back().data_type = VN_SD_PTR;
  holder.el.back().value.ptr_sd = nested.sd();
  vn_structured_data_t *nh = holder.sd();

  // Mixes changed types and texts, a null value, an empty one and the same value twice in a row,
  // so that whatever is carried from one value to the next meets each of these.
  const ActionRec good = action_rec(o, {na, nb, nullptr, nc, nn, na, na});
  EXPECT_TRUE(viewed_as_decoded(good.rec, o, "good"));
  EXPECT_TRUE(viewed_as_decoded(action_rec(o, {}).rec, o, "no values"));
  // A text ending its block: the last value's block cut right behind its last text's NUL.
  {
    ActionRec r = action_rec(o, {na, nb});
    // Element 6 is the last text, and its offset is in the value word of that element, eight bytes
    // in. The text is empty, so one byte more than its offset covers it with its NUL.
    const uint32_t v = r.value_at[1], off = vn::load_u32(r.rec.data() + v + 8 + 16 * 6 + 8, o);
    Fx f(o);
    f.b = r.rec;
    // Cells start at 88 and take eight bytes, so this is the length word of the second one.
    f.at(88 + 8 + 4, off + 1);
    EXPECT_TRUE(viewed_as_decoded(f.b, o, "text at the block's end"));
  }

  struct Case {
    const char *name;
    std::function<Bytes()> rec;
  };
  // Patches one word in a copy of the record, so the original stays whole for the next case.
  auto with = [&](const ActionRec &r, size_t off, uint32_t v) {
    Fx f(o);
    f.b = r.rec;
    f.at(off, v);
    return f.b;
  };
  // Most cases below damage the second value, so the fault is met after a good value has been
  // passed. The last one damages the first value.
  const ActionRec two = action_rec(o, {na, nb});
  const uint32_t v0 = two.value_at[0], v1 = two.value_at[1];
  const Case cases[] = {
      {"an error answer", [&] { return with(two, 32, 0x40005); }},
      {"a value of other kinds", [&] { return action_rec(o, {na, nh, nb}).rec; }},
      {"record length above its bytes", [&] { return with(two, 0, uint32_t(two.rec.size() + 8)); }},
      {"shorter than its fixed part", [&] { return Bytes(two.rec.begin(), two.rec.begin() + 80); }},
      {"value count beyond the record", [&] { return with(two, 84, 0x10000000); }},
      {"data area beyond the record", [&] { return with(two, 24, uint32_t(two.rec.size())); }},
      {"cell beyond the data area", [&] { return with(two, 88 + 8, uint32_t(two.rec.size())); }},
      {"cell length beyond the data area", [&] { return with(two, 88 + 12, 0x7FFFFFF0); }},
      {"cell cut below a head", [&] { return with(two, 88 + 12, 4); }},
      {"element count beyond its block", [&] { return with(two, v1, 1000); }},
      {"unknown element type", [&] { return with(two, v1 + 8 + 16 * 2, 77); }},
      {"text of another kind", [&] { return with(two, v1 + 8 + 16 * 1, VN_BINARY_PTR); }},
      {"text offset beyond its block", [&] { return with(two, v1 + 8 + 16 * 1 + 8, 4096); }},
      {"text without its end", [&] {
         Fx f(o);
         f.b = two.rec;
         // Overwrites everything in the block behind its seven elements, which removes every NUL
         // there. The search for an end must stop at the block's length.
         const uint32_t len = vn::load_u32(f.b.data() + 88 + 12, o);
         for (uint32_t i = v1 + 8 + 16 * 7; i < v1 + len; ++i) f.b[i] = 'x';
         return f.b;
       }},
      {"first value damaged", [&] { return with(two, v0 + 8 + 16 * 3, 77); }},
  };
  for (const Case &c : cases) {
    Bytes rec = c.rec();
    EXPECT_FALSE(viewed_as_decoded(rec, o, c.name)) << c.name;
  }

  // Values of the shape of the value before (every text there), each read by that shape; a
  // change in the third value of three, read or refused as decode_action reads or refuses it.
  {
    Sd s1{{num(VN_INT64, 1), text("Bench"), num(VN_UINT32, 0), text("%s ended with %d"), text("user1"),
           num(VN_INT32, 5), text("tail")}};
    Sd s2{{num(VN_INT64, 2), text("Bench"), num(VN_UINT32, 1), text("%s ended with %d"), text("user22"),
           num(VN_INT32, 0xFFFFFFFFu), text("tails")}};
    Sd s3{{num(VN_INT64, 3), text("Bencx"), num(VN_UINT32, 2), text("%s ended with %d"), text("user22"),
           num(VN_INT32, 7), text("tails")}};
    const ActionRec three = action_rec(o, {s1.sd(), s2.sd(), s3.sd()});
    const uint32_t v2 = three.value_at[2];
    // Position of an element in the third value: an eight-byte head, then 16 bytes each, with the
    // type first and the value word at +8.
    auto el = [&](uint32_t e) { return v2 + 8 + 16 * e; };
    struct Shaped {
      const char *name;
      std::function<Bytes()> rec;
      bool read;
    };
    // The flag says whether the view must read the changed record. A change that still makes a
    // good value has to be read with the new types and texts, not with those of the value before.
    const Shaped shaped[] = {
        {"as made", [&] { return three.rec; }, true},
        {"a number of another type", [&] { return with(three, el(2), VN_UINT64); }, true},
        {"a number of no bits", [&] { return with(three, el(2), VN_UNKNOWN); }, true},
        {"a text turned number", [&] { return with(three, el(4), VN_INT32); }, true},
        {"a missing text", [&] { return with(three, el(4) + 8, 0); }, true},
        {"fewer elements", [&] { return with(three, v2, 5); }, true},
        {"a number of unknown type", [&] { return with(three, el(2), 77); }, false},
        {"a text of unknown type", [&] { return with(three, el(4), 77); }, false},
        {"a text of another kind", [&] { return with(three, el(1), VN_BINARY_PTR); }, false},
        {"a text offset beyond its block", [&] { return with(three, el(4) + 8, 4096); }, false},
        {"a text offset at its block's end",
         [&] { return with(three, el(6) + 8, vn::load_u32(three.rec.data() + 88 + 8 * 2 + 4, o)); }, false},
        {"an element count beyond its block", [&] { return with(three, v2, 1000); }, false},
        {"a repeated text without its end", [&] {
           // The block cut inside its last text, the one before's: the bytes after it are the same.
           Fx f(o);
           f.b = three.rec;
           // "tails" takes six bytes with its NUL, and a length of at + 3 leaves "tai". Equality
           // with the text before must not stand in for the check against the block's own length.
           const uint32_t at = vn::load_u32(f.b.data() + el(6) + 8, o);
           f.at(88 + 8 * 2 + 4, at + 3);
           return f.b;
         }, false},
        {"the last text without its end", [&] {
           Fx f(o);
           f.b = three.rec;
           const uint32_t len = vn::load_u32(f.b.data() + 88 + 8 * 2 + 4, o);
           const uint32_t at = vn::load_u32(f.b.data() + el(6) + 8, o);
           for (uint32_t i = v2 + at; i < v2 + len; ++i) f.b[i] = 'x';
           return f.b;
         }, false},
    };
    for (const Shaped &c : shaped) {
      Bytes rec = c.rec();
      EXPECT_EQ(viewed_as_decoded(rec, o, c.name), c.read) << c.name;
    }
    // The last text ending its block exactly, in a value read by its shape.
    {
      Fx f(o);
      f.b = three.rec;
      const uint32_t at = vn::load_u32(f.b.data() + el(6) + 8, o);
      // The six bytes of "tails" with its NUL end exactly at the new length, the smallest block
      // that is still good.
      f.at(88 + 8 * 2 + 4, at + 6);
      EXPECT_TRUE(viewed_as_decoded(f.b, o, "a shaped text at its block's end"));
    }
  }

  // Two long texts by turns: every copy counts against the record's budget, which the view
  // keeps too; the same value over and over shares its copy and fits.
  {
    std::string big(20000, 'a'), other(20000, 'b');
    Sd x{{text(big.c_str())}}, y{{text(other.c_str())}};
    vn_structured_data_t *sx = x.sd(), *sy = y.sd();
    ActionRec one = action_rec(o, {sx, sy});
    // 1000 cells naming the two blocks by turns, or the first one only.
    for (bool turns : {true, false}) {
      Fx f(o);
      f.b.assign(one.rec.begin(), one.rec.begin() + 88);
      const uint32_t k = 1000, at = 88 + 8 * k;
      // The count and the area offset change with the 1000 cells, to 8088 for the area. The area's
      // length stays as it was, since its bytes are copied unchanged.
      f.at(84, k).at(20, at);
      for (uint32_t i = 0; i < k; ++i) {
        const uint32_t which = turns ? i % 2 : 0;
        // Cells can be repeated as they are because their offsets count from the area and not from
        // the record.
        f.w(vn::load_u32(one.rec.data() + 88 + 8 * which, o)).w(vn::load_u32(one.rec.data() + 92 + 8 * which, o));
      }
      f.b.insert(f.b.end(), one.rec.begin() + one.area_at, one.rec.end());
      // The total length can be set last, when the cells and the area are in place.
      f.at(0, uint32_t(f.b.size()));
      const bool read = viewed_as_decoded(f.b, o, turns ? "texts by turns" : "one text");
      // By turns, each value differs from the one before, and 1000 texts of 20001 bytes come to
      // about 20 MB, from a record of about 48 KB. Repeating one block gives the same cell count
      // and record size but has to pass.
      EXPECT_EQ(read, !turns);
      if (turns) {
        RspBlock b(sizeof(vq_action_rsp_t), 1);
        auto &r = *static_cast<vq_action_rsp_t *>(b.entry(0));
        // Asked for directly, because viewed_as_decoded does not compare the two after a refusal.
        // Both have to refuse this record.
        EXPECT_FALSE(vq::wire::decode_action(f.b.data(), f.b.size(), o, b, r));
      }
    }
  }
}
