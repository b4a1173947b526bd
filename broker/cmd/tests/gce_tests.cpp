// Replies of commands that fail after routing, built from their tracking blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_testkit.h"
#include "kvqd_env.h"
#include "kvqd_acl.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_vqpge.h"

using namespace cmdtest;

namespace {

uint32_t w(const std::vector<uint8_t> &b, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

class ClassErrors : public ::testing::Test {
 protected:
  Session s{22, LCCB_F_SCOPE_LOCAL};
  // Owned by the fixture and freed in TearDown. A test that frees it early must make a new block
  // or set the pointer to null, or it would be freed twice.
  cmd_trkng_blk_t *ctb = nullptr;
  void SetUp() override {
    install_classes(standard_classes());
    reset_recording();
    // Gives the class a recognisable handle, so a test can tell it from the invalid handle in a
    // reply.
    vqp_class(C_FS)->class_rh = {C_FS, {0xc1, 0xc2, 0xc3, 0xc4}};
  }
  void TearDown() override {
    EXPECT_EQ(overruns, 0);
    if (ctb) free_block(ctb);
    clear_classes();
  }
  // A block of one command of the given code for the standard file-system class.
  void block(uint16_t code, uint32_t flags = 0, uint8_t version = 22) {
    // Overwrites the pointer without freeing the earlier block, so a test that needs a second
    // block frees the first one before it calls this.
    ctb = alloc_ctb(1, nullptr, 0, nullptr, flags, "C");
    ctb->session = &s.lc;
    ctb->class_id = C_FS;
    ctb->version = version;
    ctb->targets[0].cmd_code = code;
    ctb->targets[0].reply_id = 0x1234;
  }
  // Completes the response first, since that is what brings the reply into the recording, and then
  // returns the newest entry. The result refers into the recording, so the tests finish with it
  // before they ask for the next.
  const Reply &last() {
    vqp_complete_response(&s.lc);
    return replies.back();
  }
};

// Code 38 is 0x26, yet the reply to this version 16 block must carry 0x35 in its low byte.
TEST_F(ClassErrors, ControlCommandsAnswerWithTheCurrentCodeWord) {
  block(38, 0, 16);
  vn_resource_handle_t rh{C_FS, {1, 2, 3, 4}};
  ASSERT_NE(vqpgce_online(ctb, 0, 1, &rh, 0x40001, nullptr, nullptr, 0, 0), nullptr);
  const Reply &r = last();
  EXPECT_EQ(r.code_word, 0x80000035u);
  EXPECT_EQ(r.cmd_id, 0x1234u);
  EXPECT_EQ(r.rsp_size, 80u);
  // The handle fills bytes 56 to 75, one class word and four id words, and the last word at 76
  // brings the size to 80.
  EXPECT_EQ(std::memcmp(r.bytes.data() + 56, &rh, 20), 0);
  EXPECT_EQ(w(r.bytes, 76), 0u);
}

// Both calls pass a null handle. With flag 0x8 the reply takes the handle stored for the class;
// without it the reply carries the invalid handle.
TEST_F(ClassErrors, QueryCarriesTheClassHandleOnlyAtClassLevel) {
  block(14, 0x8);
  ASSERT_NE(vqpgce_query_attrs(ctb, 0, 1, nullptr, 0x40002, nullptr, nullptr, 0, 0), nullptr);
  const Reply &a = last();
  EXPECT_EQ(a.code_word, 0x0400000eu);
  EXPECT_EQ(w(a.bytes, 56), C_FS);
  EXPECT_EQ(w(a.bytes, 60), 0xc1u);
  EXPECT_EQ(w(a.bytes, 76), 112u);
  // The name has 13 characters, so 112 + 14 = 126, which rounds up to 128.
  EXPECT_EQ(a.rsp_size, 128u);  // 112 + "IW.FileSystem" and its NUL, rounded up
  EXPECT_STREQ(reinterpret_cast<const char *>(a.bytes.data() + 112), "IW.FileSystem");
  EXPECT_EQ(w(a.bytes, 88), 0xffffffffu);
  free_block(ctb);
  block(10);
  vqpgce_query_attrs(ctb, 0, 1, nullptr, 0x40002, nullptr, nullptr, 0, 0);
  const Reply &b = last();
  EXPECT_EQ(std::memcmp(b.bytes.data() + 56, &invalid_resource_handle, 20), 0);
}

TEST_F(ClassErrors, AclResults) {
  char host[] = "<host>";
  char *saved_sub = pd_name_sub;
  char saved_cluster[64];
  std::memcpy(saved_cluster, cluster_name, sizeof saved_cluster);
  std::strcpy(cluster_name, "IW");
  pd_name_sub = host;
  s.lc.node_name = "host";
  block(64);
  // The daemon's empty ACL reports length 0 and the no-ACL flag 0.
  std::vector<uint8_t> empty(acl_empty_acl, acl_empty_acl + 4);
  // The empty ACL starts with a four-byte length, and elen is the number of bytes that follow it.
  // The expected flag at offset 100 depends on that length.
  uint32_t elen;
  std::memcpy(&elen, acl_empty_acl, 4);
  empty.insert(empty.end(), acl_empty_acl + 4, acl_empty_acl + 4 + elen);
  vqpgce_get_acl_comm(ctb, 0, 1, nullptr, 0, nullptr, nullptr, 0, 0, 1, 0, empty.data());
  const Reply &a = last();
  EXPECT_EQ(w(a.bytes, 108), 0u);
  EXPECT_EQ(w(a.bytes, 100), elen == 0 ? 1u : 0u);
  // Offsets 80 and 84 hold the places of the names within the reply, not the names themselves. The
  // second name is the text of pd_name_sub, although cluster_name holds "IW".
  EXPECT_STREQ(reinterpret_cast<const char *>(a.bytes.data() + w(a.bytes, 80)), "host");
  EXPECT_STREQ(reinterpret_cast<const char *>(a.bytes.data() + w(a.bytes, 84)), "<host>");
  // An ACL of its own: its bytes follow, with their offset and length.
  uint8_t acl[4 + 6] = {6, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f'};
  vqpgce_get_acl_comm(ctb, 0, 1, nullptr, 0, nullptr, nullptr, 0, 0, 1, 2, acl);
  const Reply &b = last();
  EXPECT_EQ(w(b.bytes, 96), 2u);
  EXPECT_EQ(w(b.bytes, 100), 0u);
  EXPECT_EQ(w(b.bytes, 108), 6u);
  EXPECT_EQ(std::memcmp(b.bytes.data() + w(b.bytes, 104), "abcdef", 6), 0);
  // Without a result: no names.
  vqpgce_set_acl(ctb, 0, 1, nullptr, 0x40003, nullptr, nullptr, 0, 0);
  const Reply &c = last();
  EXPECT_EQ(w(c.bytes, 80), 0xffffffffu);
  EXPECT_EQ(w(c.bytes, 76), 96u);
  // The checks above are all EXPECT, so a failure still gets here. An ASSERT would leave the
  // function early, with pd_name_sub pointing at a local array that is gone.
  std::memcpy(cluster_name, saved_cluster, sizeof saved_cluster);
  pd_name_sub = saved_sub;
  s.lc.node_name = nullptr;
}

// The error passed in must reach the reply unchanged, and the word at 56 must be zero because
// there is no event to send.
TEST_F(ClassErrors, QueryEventWithoutARegistrationSendsNoEvent) {
  block(50);
  ASSERT_NE(vqpgce_qevent(ctb, 0, 1, nullptr, 0x40007, nullptr, nullptr, 0, 0), nullptr);
  const Reply &r = last();
  EXPECT_EQ(r.code_word, 0x02000032u);
  EXPECT_EQ(r.error, 0x40007u);
  EXPECT_EQ(w(r.bytes, 56), 0u);
}

TEST_F(ClassErrors, AClosedSessionGetsNoReply) {
  block(9, 0x8);
  // With no session there is nobody to answer: the routine must return null and record nothing.
  ctb->session = nullptr;
  EXPECT_EQ(vqpgce_enumerate(ctb, 0, 1, nullptr, 0x40001, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_TRUE(replies.empty());
}

TEST_F(ClassErrors, EveryFamilyWritesInsideItsReply) {
  // Each routine through the table, with its own code; nothing may be written past the size
  // it asked for (the kit's overruns, and a VN_SANITIZE=address build past the record).
  for (uint32_t code = 1; code < CMD_VGF_ROWS; ++code) {
    // Codes without a reply routine leave gaps in the table and are skipped.
    if (!cmd_vgf_funcs[code].class_error_reply) continue;
    block(static_cast<uint16_t>(code), 0x8);
    vn_resource_handle_t rh = vqp_class(C_FS)->class_rh;
    ASSERT_NE(cmd_vgf_funcs[code].class_error_reply(ctb, 0, 1, &rh, 0x40001, nullptr, nullptr, 0, 0),
              nullptr) << code;
    const Reply &r = last();
    EXPECT_EQ(r.rsp_size % 8, 0u) << code;
    EXPECT_EQ(r.cmd_id, 0x1234u);
    free_block(ctb);
    // Cleared after the free so that TearDown does not free the last block again. If the ASSERT
    // above ends the test early, the pointer is still set and TearDown frees the block.
    ctb = nullptr;
  }
}

}  // namespace
