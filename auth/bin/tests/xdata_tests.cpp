// Daemon messages: wire fixtures of the header, and the framed receive and send with their
// limits, driven through a socketpair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cas.h"
#include "vn/bytes.h"
#include "cas_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds hand-built bytes to the daemon's message functions and compares what comes out byte for
// byte. The header tests work on buffers in memory; the transport tests use a Pair, where the test
// plays the peer on end a and the daemon function runs on end b. A second thread does the writing
// where the peer must act while the receive is in progress, and it is joined before the Pair
// closes its descriptors. The last test needs no socket and checks the linked-list helpers.
Bytes be32(std::initializer_list<uint32_t> words) {
  vn::Writer w;
  for (uint32_t x : words) w.u32(x);
  return w.take();
}

struct Pair {
  int a = -1, b = -1;
  Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, &a); }
  // A test that closes an end itself sets it to -1, so the same descriptor number is not closed a
  // second time here.
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // Blocks until the socket has taken all the bytes, so a frame larger than the socket's buffer
  // must be put from a thread while the other end reads.
  void put(const Bytes &x) { ASSERT_EQ(write(a, x.data(), x.size()), static_cast<ssize_t>(x.size())); }
};

TEST(Xdata, UnmarshalFixtures) {
  struct Case {
    const char *name;
    Bytes frame;
    int rc;
    int msg;
    int32_t payload;
  };
  // Nine words make the 36-byte header, and the last word is the payload length.
  Bytes hdr = be32({CAS_C_XDATA_MAGIC, 1, 0x68626173, 0x61637163, 7, 0xa, 0xb, 0xc, 0});
  Bytes with3 = be32({CAS_C_XDATA_MAGIC, 1, 0, 0, 0, 0, 0, 0, 3});
  with3.insert(with3.end(), {1, 2, 3});
  Bytes announces_more = be32({CAS_C_XDATA_MAGIC, 1, 0, 0, 0, 0, 0, 0, 4});
  announces_more.insert(announces_more.end(), {1, 2, 3});
  // In 32-bit arithmetic 36 + 0xffffffff wraps to 35, and as a signed number the length is -1;
  // either could slip past a careless bounds check.
  Bytes announces_huge = be32({CAS_C_XDATA_MAGIC, 1, 0, 0, 0, 0, 0, 0, 0xffffffff});
  Bytes short35(hdr.begin(), hdr.begin() + 35);
  const Case cases[] = {
      {"header only", hdr, 0, 0, 0},
      {"three payload bytes", with3, 0, 0, 3},
      {"35 bytes", short35, 7, CAS_M_2649_011, 0},
      {"payload length beyond the frame", announces_more, 7, CAS_M_2649_011, 0},
      {"payload length 2^32-1", announces_huge, 7, CAS_M_2649_011, 0},
      {"empty frame", {}, 4, CAS_M_2649_005, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sec_buffer_s in{static_cast<int32_t>(c.frame.size()), c.frame.empty() ? nullptr : const_cast<uint8_t *>(c.frame.data())};
    cas_xdata_s m;
    // Filled with junk so that the null payload expected after a failure must have been written by
    // the call.
    std::memset(&m, 0x55, sizeof m);
    EXPECT_EQ(cas__unmarshal_xdata(&in, &m), c.rc);
    if (c.rc) {
      EXPECT_EQ(last_msg_num(), c.msg);
      EXPECT_EQ(m.payload.value, nullptr);
      continue;
    }
    EXPECT_EQ(m.payload.length, c.payload);
    EXPECT_EQ(m.payload.value == nullptr, c.payload == 0);
    // Marshalling the parsed message again must give back the same frame, which also covers the
    // header words not compared singly.
    sec_buffer_s out{0, nullptr};
    ASSERT_EQ(cas__marshal_xdata(&m, &out), 0);
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(out.value), static_cast<uint8_t *>(out.value) + out.length), c.frame);
    cas__release_buffer(&out);
    cas__release_xdata(&m);
  }
}

TEST(Xdata, BusyReplyIsTheFortyBytesOfTheWorkedExample) {
  Pair p;
  ASSERT_EQ(cas__send_busy_reply(p.b), 0);
  uint8_t got[64];
  ssize_t n = read(p.a, got, sizeof got);
  Bytes want = {0, 0, 0, 0x24, 0x6b, 0x65, 0x6c, 0x6f, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6d};
  // The 24 bytes above run through the status word, 0x6d or 109; zeros fill the rest up to 4
  // length bytes plus the 36 of the header.
  want.resize(40, 0);
  EXPECT_EQ(Bytes(got, got + n), want);
}

TEST(Xdata, ReceiveReassemblesPiecesAndKeepsItsLimits) {
  {  // a length that arrives as 1 byte and then 3
    Pair p;
    // The pause makes the receiver meet an incomplete length word. The second piece completes it
    // to 2 and brings both payload bytes.
    std::thread t([&] {
      p.put({0});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      p.put({0, 0, 2, 9, 8});
    });
    sec_buffer_s b{};
    EXPECT_EQ(_cas__receive_data(p.b, 5, &b), 0);
    t.join();
    ASSERT_EQ(b.length, 2);
    EXPECT_EQ(static_cast<uint8_t *>(b.value)[0], 9);
    cas__release_buffer(&b);
  }
  {  // a frame length of 0 is an empty buffer
    Pair p;
    p.put({0, 0, 0, 0});
    sec_buffer_s b{};
    EXPECT_EQ(_cas__receive_data(p.b, 5, &b), 0);
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(b.value, nullptr);
    sec_buffer_s in = b;
    cas_xdata_s m;
    EXPECT_EQ(cas__unmarshal_xdata(&in, &m), 4);
  }
  {  // the peer closes before writing
    Pair p;
    close(p.a);
    p.a = -1;
    sec_buffer_s b{};
    EXPECT_EQ(_cas__receive_data(p.b, 5, &b), 10);
    EXPECT_EQ(last_msg_num(), CAS_M_2649_010);
  }
  {  // 2^31 announced: refused before anything is allocated
    Pair p;
    // As a signed 32-bit number this length is negative. No body follows, so the refusal has to
    // come from the length word alone.
    p.put({0x80, 0, 0, 0});
    sec_buffer_s b{};
    EXPECT_EQ(_cas__receive_data(p.b, 5, &b), 7);
    EXPECT_EQ(last_msg_num(), CAS_M_2649_011);
    EXPECT_EQ(b.value, nullptr);
  }
  {  // one byte above the frame limit is refused, the limit itself is read
    for (uint32_t n : {static_cast<uint32_t>(CAS_C_MAX_FRAME) + 1, static_cast<uint32_t>(CAS_C_MAX_FRAME)}) {
      Pair p;
      Bytes f = be32({n});
      std::thread t([&] {
        p.put(f);
        // Only the accepted length gets a body; the refused one must fail without waiting for it.
        if (n == CAS_C_MAX_FRAME) p.put(Bytes(n, 7));
      });
      sec_buffer_s b{};
      EXPECT_EQ(_cas__receive_data(p.b, 5, &b), n == CAS_C_MAX_FRAME ? 0 : 7) << n;
      t.join();
      cas__release_buffer(&b);
    }
  }
}

TEST(Xdata, SilentAndTricklingPeersEndAtTheDeadline) {
  {  // nothing written for the whole limit
    Pair p;
    auto t0 = std::chrono::steady_clock::now();
    sec_buffer_s b{};
    EXPECT_EQ(_cas__receive_data(p.b, 1, &b), 102);
    EXPECT_EQ(last_msg_num(), CAS_M_2649_008);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1800));
  }
  {  // a byte every 300 ms never restarts the 2-second limit
    Pair p;
    // At one byte per 300 ms about 6 of the 100 announced bytes arrive within 2 seconds, and the
    // loop sends at most 20, so the frame cannot complete.
    p.put({0, 0, 0, 100});
    bool stop = false;
    std::thread t([&] {
      for (int i = 0; i < 20 && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (write(p.a, "x", 1) != 1) break;
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    sec_buffer_s b{};
    EXPECT_EQ(_cas__receive_data(p.b, 2, &b), 102);
    // Taken before the join, which can last another 300 ms while the writer finishes its sleep.
    auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    t.join();
    EXPECT_LT(took, std::chrono::milliseconds(2800));
    EXPECT_EQ(b.value, nullptr);
  }
}

TEST(Xdata, SendWritesLengthThenBytesAndFailsOnAClosedPeer) {
  Pair p;
  uint8_t data[5] = {1, 2, 3, 4, 5};
  sec_buffer_s b{5, data};
  ASSERT_EQ(_cas__send_data(p.b, 5, &b), 0);
  uint8_t got[16];
  EXPECT_EQ(read(p.a, got, sizeof got), 9);
  EXPECT_EQ(Bytes(got, got + 9), (Bytes{0, 0, 0, 5, 1, 2, 3, 4, 5}));
  close(p.a);
  p.a = -1;
  // The first send after the peer has closed must come back as an error code, since SIGPIPE's
  // default action would kill the whole test program.
  EXPECT_EQ(_cas__send_data(p.b, 5, &b), 10);  // no SIGPIPE ends the process
}

TEST(Xdata, ListsLinkAndUnlinkAnywhere) {
  struct E {
    E *prev, *next;
    int v;
  } e[3] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 1}, {nullptr, nullptr, 2}};
  E *head = nullptr;
  // Each element goes in at the head, so adding 0, 1, 2 reads back as 210.
  for (auto &x : e) cas__add_elem_to_dllist(&x, &head);
  auto order = [&] {
    std::string s;
    for (E *x = head; x; x = x->next) s += static_cast<char>('0' + x->v);
    return s;
  };
  EXPECT_EQ(order(), "210");
  cas__rem_elem_from_dllist(&e[1], &head);
  EXPECT_EQ(order(), "20");
  // Removing the first element must also move head on to e[0].
  cas__rem_elem_from_dllist(&e[2], &head);
  EXPECT_EQ(order(), "0");
  cas__insert_elem_before_dllist(&e[1], &head);
  EXPECT_EQ(order(), "10");
  // order() follows only the next links. This element once stood behind e[2], so a stale prev
  // would show up only here.
  EXPECT_EQ(e[1].prev, nullptr);
}

}  // namespace
