// Unit tests of the session modules: search tree, message buffers and framed I/O, header
// and layout checks, error descriptors and reply completion, scopes, the stale-socket check.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_intake.h"
#include "kvqd_loop.h"
#include "kvqd_rstree.h"
#include "kvqd_secthr.h"
#include "kvqd_session.h"
#include "kvqd_sock.h"
#include "kvqd_utils.h"
#include "kvqd_vqputils.h"
#include "vn/cu_error.h"
#include "vn/cu_types.h"
#include "vn/pmsg.h"

// Drives the session modules from inside one process, mostly over socket pairs whose far end the
// test plays itself. Small builders make streams and request messages, feed and Established turn
// them into connections, and the tests then compare return codes, log text and bytes with values
// worked out by hand. The modules keep global state, such as counters, flags, the response queue
// and the pending byte count, so tests compare counter differences and put back the settings and
// queues they change. A connection can vanish during a call, so it is looked up again by index and
// unique number instead of being held.
void install_signal_pipe(void);

namespace {

// The handler tables and the signal pipe belong to the whole process. Tests that need them call
// this first, so a test run alone through a filter works as well as the full set; later calls
// return at once.
void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  init_handler_tables();
  install_signal_pipe();
}

// Runs fn with the daemon's standard error in a file; returns what was written.
std::string captured(const std::function<void()> &fn) {
  char path[] = "/tmp/vn_sess_log_XXXXXX";
  int fd = mkstemp(path);
  // Flushing before the switch and again after fn keeps buffered text on its own side: earlier
  // output goes to the old descriptor, fn's output to the file.
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // Descriptor 2 was a duplicate of fd and shared its file offset, which now stands behind fn's
  // output. Without the seek the read loop would find nothing.
  lseek(fd, 0, SEEK_SET);
  char b[4096];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

// ---- search tree ----------------------------------------------------------------------------

struct Obj {
  // The tree is given a key kind and the object's address but no offset, so the handle is all that
  // the object holds.
  vn_resource_handle_t h;
};

// Counts nodes on the longest path from the root: 0 for an empty tree, 1 for a single node.
int depth(const rsearch_node_t *n) { return n ? 1 + std::max(depth(n->left), depth(n->right)) : 0; }
// Checks the priority half of the tree's invariant: no child has a smaller priority than its
// parent, and equal ones are allowed. Key order is checked separately through rst_array.
bool heap_ok(const rsearch_node_t *n) {
  if (!n) return true;
  if (n->left && n->left->priority < n->priority) return false;
  if (n->right && n->right->priority < n->priority) return false;
  return heap_ok(n->left) && heap_ok(n->right);
}

// Ascending keys would make a plain search tree a list 2000 nodes deep. A depth under 48 shows
// that the priorities rebalance it as it grows.
TEST(RsTree, AscendingInsertStaysShallowAndOrdered) {
  init_once();
  rsearch_tree_t t;
  rst_init(&t, RST_KEY_RH);
  std::vector<Obj> objs(2000);
  for (uint32_t i = 0; i < objs.size(); ++i) {
    objs[i].h = {5, {0, 0, 0, i}};
    // The pointer is passed by address because the tree also answers through it: on a duplicate, a
    // find or a delete it comes back as the object held in the tree.
    void *p = &objs[i];
    ASSERT_EQ(rst_insert(&t, &p), 1);
  }
  EXPECT_EQ(t.count, 2000u);
  EXPECT_LT(depth(t.root), 48);
  EXPECT_TRUE(heap_ok(t.root));
  // Same key as objs[7] at another address. The insert must return 0, leave the count alone and
  // turn p from &dup into &objs[7].
  Obj dup{{5, {0, 0, 0, 7}}};
  void *p = &dup;
  EXPECT_EQ(rst_insert(&t, &p), 0);
  EXPECT_EQ(p, &objs[7]);
  EXPECT_EQ(t.count, 2000u);
  void **arr = nullptr;
  uint32_t n = 0;
  rst_array(&t, &arr, &n);
  ASSERT_EQ(n, 2000u);
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(arr[i], &objs[i]);
  // The array is the caller's to free; the objects it points to still belong to objs.
  std::free(arr);
  Obj key{{5, {0, 0, 0, 1000}}};
  p = &key;
  ASSERT_EQ(rst_delete(&t, &p), 1);
  EXPECT_EQ(p, &objs[1000]);
  // The delete left p at objs[1000], so it is aimed at the probe key again before the lookup that
  // must fail.
  p = &key;
  EXPECT_EQ(rst_find(&t, &p), 0);
  EXPECT_EQ(rst_delete(&t, &p), 0);
  EXPECT_TRUE(heap_ok(t.root));
  int seen = 0;
  // The visit runs in key order and stops at the first nonzero result, which it returns. Keys 0 to
  // 10 are seen, so the callback runs 11 times before 42 comes back.
  EXPECT_EQ(rst_visit_rc(&t, [](void *o, void *a) {
              ++*static_cast<int *>(a);
              return static_cast<Obj *>(o)->h.id[3] == 10 ? 42 : 0;
            }, &seen), 42);
  EXPECT_EQ(seen, 11);
  // For a deleting visit the callback's result is a verdict on each object: 0 keeps it, 1 removes
  // it, and the call returns how many went.
  EXPECT_EQ(rst_visit_delete(&t, [](void *, void *) { return 0; }, nullptr), 0);
  // 1999 objects left, 999 of them even (1000 was deleted).
  EXPECT_EQ(rst_visit_delete(&t, [](void *o, void *) { return static_cast<Obj *>(o)->h.id[3] % 2 == 0 ? 1 : 0; }, nullptr), 999);
  EXPECT_EQ(t.count, 1000u);
  EXPECT_TRUE(heap_ok(t.root));
  EXPECT_EQ(rst_visit_delete(&t, [](void *, void *) { return 1; }, nullptr), 1000);
  EXPECT_EQ(t.root, nullptr);
  p = &key;
  EXPECT_EQ(rst_delete(&t, &p), 0);
}

// A large handle tree answers lookups from its hash index: through growth, deletions (single
// and by visit), duplicates and handles that differ only where the order ignores, every lookup
// agrees with a plain model, and an emptied tree starts over.
TEST(RsTree, IndexAgreesWithTreeThroughGrowthAndRemovals) {
  init_once();
  auto hdr = [](uint16_t lo, uint16_t hi) { return static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16); };
  // Key k: a node handle (second header half counts) for odd k, otherwise not.
  auto handle = [&](uint32_t k, uint16_t noise) -> vn_resource_handle_t {
    // Odd keys have a low half for which the high half is part of the key, so theirs is fixed at k
    // % 7. Even keys put the caller's noise there, and it must not affect any lookup.
    uint16_t lo = (k & 1) ? 0x4005 : 5;
    uint16_t hi = (k & 1) ? static_cast<uint16_t>(k % 7) : noise;
    // Splits k over two id words so that different keys never collide: k = 1000 gives 1000 >> 9 =
    // 1 and 1000 & 0x1FF = 488.
    return {hdr(lo, hi), {k >> 9, 0, k & 0x1FF, 3}};
  };
  const uint32_t keys = 3000;
  std::vector<Obj> objs(keys);
  std::vector<bool> in(keys, false);
  rsearch_tree_t t;
  rst_init(&t, RST_KEY_RH);
  uint32_t seed = 12345, present = 0;
  // A linear congruential generator with a fixed seed repeats the same sequence on every run. The
  // shift drops the low bits, which have short periods in such a generator.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % keys; };
  auto check_all = [&] {
    for (uint32_t k = 0; k < keys; ++k) {
      // Noise 99 usually differs from what the object was inserted with, so an index that hashed
      // the ignored half would miss even keys here.
      Obj probe{handle(k, 99)};
      void *p = &probe;
      int found = rst_find(&t, &p);
      ASSERT_EQ(found, in[k] ? 1 : 0) << k;
      if (found) {
        // The answer has to be the stored object; getting the probe back would mean that p was
        // never set.
        ASSERT_EQ(p, &objs[k]) << k;
      }
    }
    ASSERT_EQ(t.count, present);
  };
  for (int round = 0; round < 4; ++round) {
    for (int op = 0; op < 4000; ++op) {
      uint32_t k = next();
      // Two of three operations insert and the third deletes, so the tree grows over a round while
      // removals stay mixed in.
      if (op % 3 != 2) {
        // This may rewrite the handle of an object that is already in the tree. That is allowed
        // only because the new value compares equal: odd keys get the same handle, even keys
        // change just the ignored half.
        objs[k].h = handle(k, static_cast<uint16_t>(op));
        void *p = &objs[k];
        ASSERT_EQ(rst_insert(&t, &p), in[k] ? 0 : 1) << k;
        if (!in[k]) ++present;
        in[k] = true;
      } else {
        Obj probe{handle(k, 7)};
        void *p = &probe;
        ASSERT_EQ(rst_delete(&t, &p), in[k] ? 1 : 0) << k;
        if (in[k]) --present, in[k] = false;
      }
    }
    check_all();
    // Every third key by visit.
    rst_visit_delete(&t, [](void *o, void *) { return static_cast<Obj *>(o)->h.id[2] % 3 == 0 ? 1 : 0; }, nullptr);
    // The model must apply the visitor's own test, which sees only the low nine bits of k. Key 513
    // is divisible by 3 but has id[2] = 1, so it stays.
    for (uint32_t k = 0; k < keys; ++k)
      if (in[k] && (k & 0x1FF) % 3 == 0) in[k] = false, --present;
    check_all();
    // Emptying the tree in the third round makes the fourth one grow it from nothing, so an index
    // left over from the larger tree would show up as wrong answers.
    if (round == 2) {
      EXPECT_EQ(rst_visit_delete(&t, [](void *, void *) { return 1; }, nullptr), static_cast<int>(present));
      std::fill(in.begin(), in.end(), false);
      present = 0;
      check_all();
    }
  }
  rst_clean(&t);
  EXPECT_EQ(t.root, nullptr);
}

TEST(RsTree, HandleOrderUsesSecondHeaderHalfOnlyForNodeHandles) {
  auto hdr = [](uint16_t lo, uint16_t hi) { return static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16); };
  // The sign is that of a compared with b. The low header half is compared first: (4, 9) sorts
  // before (5, 1) although 0x00090004 is the larger number. The high half decides for 0x4005 but
  // not for 5 or 0x6005. Id words are compared from the first on, so a leading 1 beats 0xFFFFFFFF
  // in the second word.
  struct Case {
    vn_resource_handle_t a, b;
    int sign;
  } cases[] = {
      {{hdr(5, 1), {0, 0, 0, 0}}, {hdr(5, 2), {0, 0, 0, 0}}, 0},
      {{hdr(0x4005, 1), {0, 0, 0, 0}}, {hdr(0x4005, 2), {0, 0, 0, 0}}, -1},
      {{hdr(0x6005, 1), {0, 0, 0, 0}}, {hdr(0x6005, 2), {0, 0, 0, 0}}, 0},
      {{hdr(4, 9), {0, 0, 0, 0}}, {hdr(5, 1), {0, 0, 0, 0}}, -1},
      {{hdr(5, 0), {1, 0, 0, 0}}, {hdr(5, 0), {0, 0xFFFFFFFFu, 0, 0}}, 1},
  };
  for (const auto &c : cases) {
    int r = rst_cmp_handles(&c.a, &c.b);
    // Only the sign of the comparison is promised, so any positive or negative result is reduced
    // to 1 or -1 first.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

// ---- message buffers and framed I/O -------------------------------------------------------

TEST(Xcb, SlotSizesAndGrowth) {
  init_once();
  // With a count of 1 only slot 0 gets a buffer. The count -1 used below gives one to every slot.
  xmit_cb_t *a = alloc_xcb(nullptr, 3, 48, 1, 1);
  EXPECT_EQ(a->slots[0].capacity, 48u);
  EXPECT_EQ(a->slots[1].buf, nullptr);
  EXPECT_EQ(a->slots[2].buf, nullptr);
  xmit_cb_t *b = alloc_xcb(nullptr, 3, 100, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b->slots[i].capacity, 100u);
  // Size 1 is a special request, not one byte: slot 0 gets no buffer and the others get the
  // default 512 bytes.
  xmit_cb_t *c = alloc_xcb(nullptr, 3, 1, -1);
  EXPECT_EQ(c->slots[0].capacity, 0u);
  EXPECT_EQ(c->slots[1].capacity, 512u);
  EXPECT_EQ(c->slots[2].capacity, 512u);
  // Room for one more slot takes a block of 3 slots to 8. The block itself may move, so the result
  // replaces the old pointer, here and for the large one.
  a = realloc_xcb(a, 1);
  EXPECT_EQ(a->slot_count, 8u);
  EXPECT_EQ(a->slots[7].buf, nullptr);
  // A large one grows by half: new slots empty, the old ones kept.
  xmit_cb_t *big = alloc_xcb(nullptr, 400, 16, 0);
  void *first = big->slots[0].buf;
  big = realloc_xcb(big, 1);
  EXPECT_EQ(big->slot_count, 600u);
  EXPECT_EQ(big->slots[0].buf, first);
  EXPECT_EQ(big->slots[599].buf, nullptr);
  EXPECT_EQ(big->slots[599].capacity, 0u);
  free_xcb(big);
  static char foreign[8];
  a->slots[1] = {0, foreign, 8};  // not owned: free_xcb leaves it
  // Read after big was freed, so that the difference covers just the three blocks below. The
  // counter goes up once a block, not once a slot buffer.
  uint32_t freed = daemon_cntrs[51];
  free_xcb(a);
  free_xcb(b);
  free_xcb(c);
  EXPECT_EQ(daemon_cntrs[51] - freed, 3u);
}

// Slots share only the block on offer, only bytes inside it, and only where most of the block
// up to them is shared too: a small piece never keeps a large block alive.
TEST(Xcb, ABlockIsSharedOnlyWhereItIsMostlyForwarded) {
  init_once();
  constexpr uint32_t kLen = 200000;
  auto *outer = static_cast<uint8_t *>(std::malloc(kLen));
  auto *inner = static_cast<uint8_t *>(std::malloc(kLen));
  // Offering a block hands over its ownership and returns a token for whatever was on offer
  // before, here nothing. Withdrawing with that token restores the earlier state, so offers can be
  // nested.
  const uint32_t none = xcb_block_offer(outer, kLen);
  xmit_cb_t *x = alloc_xcb(nullptr, 16, 0);
  uint32_t used = 0;
  // Takes over the slot only when sharing succeeds. Capacity 0 marks bytes that the slot does not
  // own, and storing the slot in x leaves the release to free_xcb.
  auto share = [&](const uint8_t *p, uint32_t len) {
    xcb_slot_t s{};
    if (!xcb_slot_share(&s, p, len)) return false;
    EXPECT_EQ(s.buf, p);
    EXPECT_EQ(s.length, len);
    EXPECT_EQ(s.capacity, 0u);
    x->slots[used++] = s;
    return true;
  };
  // Each answer depends on the shares before it. The first accepted piece ends at 42000 with 40000
  // bytes shared, the next at 92000 with 90000, the last at 115000 with 110000. A piece from
  // 100000 to 130000 would have had only 30000 of 130000. The 1000 byte piece fails on its size
  // alone, since it too covers most of the bytes before its end.
  struct {
    const char *what;
    uint32_t at, len;
    bool shared;
  } cases[] = {
      {"small", 100, 1000, false},
      {"past the end", kLen - 20000, 20001, false},
      {"far in, nothing before it shared", 100000, 30000, false},
      {"near the start", 2000, 40000, true},
      {"next to it", 42000, 50000, true},
      {"a little further on", 95000, 20000, true},
  };
  for (const auto &c : cases) EXPECT_EQ(share(outer + c.at, c.len), c.shared) << c.what;
  // Another block offered meanwhile (a handler reading another stream): only it is shared.
  const uint32_t previous = xcb_block_offer(inner, kLen);
  // By its position this piece would qualify, with 150000 of 155000 bytes shared. It is refused
  // only because inner is now the block on offer.
  EXPECT_FALSE(share(outer + 115000, 40000)) << "not the block on offer";
  EXPECT_TRUE(share(inner, 40000));
  xcb_block_withdraw(previous);
  EXPECT_EQ(xcb_shared_blocks(), 2u);
  // The amount already shared from outer was kept while inner was on offer; otherwise this piece,
  // which starts at 115000, would look far in and be refused.
  EXPECT_TRUE(share(outer + 115000, 40000)) << "the first block is on offer again";
  xcb_block_withdraw(none);
  EXPECT_FALSE(share(outer + 155000, 40000)) << "nothing on offer";
  EXPECT_EQ(xcb_shared_blocks(), 2u) << "both live for their slots";
  // The lambda filled the slots directly, so the used count is set by hand before the block is
  // freed.
  x->slots_used = used;
  free_xcb(x);
  EXPECT_EQ(xcb_shared_blocks(), 0u);
  // A block no slot took goes when it is withdrawn.
  const uint32_t again = xcb_block_offer(std::malloc(64), 64);
  xcb_block_withdraw(again);
  EXPECT_EQ(xcb_shared_blocks(), 0u);
}

TEST(StreamIo, ThreeThousandSlotsTakeThreeWritevCalls) {
  init_once();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  xcb_queue_t q{};
  // The block is put on q at allocation. Filling it by hand means that slots_used and total_length
  // have to be set to match the slot lengths before the write.
  xmit_cb_t *x = alloc_xcb(&q, 3000, 8, -1);
  for (uint32_t i = 0; i < 3000; ++i) {
    std::memset(x->slots[i].buf, static_cast<int>(i & 0xFF), 8);
    x->slots[i].length = 1;
  }
  x->slots_used = 3000;
  x->total_length = 3000;
  uint32_t wv = daemon_cntrs[3], maxd = daemon_cntrs[5];
  EXPECT_EQ(write_stream_soc(sv[0], &q, 0), 0);
  // One writev takes at most 1024 pieces on Linux, so 3000 one-byte slots need 1024 + 1024 + 952,
  // three calls.
  EXPECT_EQ(daemon_cntrs[3] - wv, 3u);
  EXPECT_EQ(daemon_cntrs[5] - maxd, 1u);
  EXPECT_EQ(q.head, nullptr);
  std::vector<uint8_t> got(3000);
  size_t n = 0;
  while (n < 3000) n += static_cast<size_t>(read(sv[1], got.data() + n, 3000 - n));
  for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(got[i], i & 0xFF);
  close(sv[0]);
  close(sv[1]);
}

TEST(StreamIo, PartialWritesResumeInsideTheRightSlot) {
  init_once();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  int small = 4096;
  // A small send buffer on a nonblocking socket makes the kernel accept the 220021 bytes in many
  // short pieces that end at arbitrary points inside slots.
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  xcb_queue_t q{};
  const uint32_t sizes[] = {70001, 3, 150000, 17};
  xmit_cb_t *x = alloc_xcb(&q, 4, 150000, -1);
  uint32_t total = 0, k = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // k runs on across slot borders, so byte i of the whole stream is i * 7 cut to eight bits. A
    // resume at a wrong slot or offset breaks the sequence from there on.
    for (uint32_t j = 0; j < sizes[i]; ++j) static_cast<uint8_t *>(x->slots[i].buf)[j] = static_cast<uint8_t>(k++ * 7);
    x->slots[i].length = sizes[i];
    total += sizes[i];
  }
  x->slots_used = 4;
  x->total_length = total;
  std::vector<uint8_t> got;
  int rc, partial = 0;
  // Result 1 means that bytes are still queued because the socket is full. The blocking read below
  // therefore always finds data.
  while ((rc = write_stream_soc(sv[0], &q, 0)) == 1) {
    ++partial;
    uint8_t b[1500];  // drain a little, so the next write starts mid-slot
    ssize_t n = read(sv[1], b, sizeof b);
    got.insert(got.end(), b, b + n);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_GT(partial, 10);
  // Ends the stream, so that the blocking read loop below finishes with 0 instead of waiting for
  // more bytes.
  shutdown(sv[0], SHUT_WR);
  uint8_t b[65536];
  ssize_t n;
  while ((n = read(sv[1], b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
  ASSERT_EQ(got.size(), total);
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7)) << i;
  close(sv[0]);
  close(sv[1]);
}

// A gather write stops at about a send window's bytes: what lies past it, a stop-after block
// among it, goes in later calls, whole and in order.
TEST(StreamIo, AQueueLongerThanOneGatherGoesWholeUpToItsStopAfterBlock) {
  init_once();
  // want gets the bytes up to and including block end, counted from 0. In the first case that is
  // 11 blocks of 40 slots of 1000 bytes, 440000 bytes, with one block left behind it.
  struct Case {
    const char *what;
    std::vector<std::vector<uint32_t>> blocks;  // slot lengths
    size_t end;                                 // the stop-after block
  } cases[] = {
      {"many small slots, the stop-after block far past one gather",
       std::vector<std::vector<uint32_t>>(12, std::vector<uint32_t>(40, 1000)), 10},
      {"a slot larger than a gather", {{100000}, {600000}, {50}, {70}}, 2},
      {"a gather ends among a block's slots", {{200000, 70000, 30000, 30000}, std::vector<uint32_t>(20, 5000), {1}}, 1},
  };
  for (const auto &c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int big = 1 << 22;  // as much as allowed: a drained socket takes a whole gather
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    xcb_queue_t q{};
    std::vector<uint8_t> want;
    std::vector<xmit_cb_t *> xs;
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      const auto &lens = c.blocks[b];
      // Asking alloc_xcb for size 1 would leave slot 0 without a buffer, and the last block of the
      // third case has a single one-byte slot; the floor of 8 avoids that.
      const uint32_t most = std::max(8u, *std::max_element(lens.begin(), lens.end()));  // 1: no buffer
      xmit_cb_t *x = alloc_xcb(&q, static_cast<uint32_t>(lens.size()), static_cast<int>(most), -1);
      for (uint32_t i = 0; i < lens.size(); ++i) {
        auto *p = static_cast<uint8_t *>(x->slots[i].buf);
        // want.size() stays put while a slot is filled, so j counts from the stream position where
        // the slot begins. Adding b makes equal positions in different blocks differ.
        for (uint32_t j = 0; j < lens[i]; ++j) p[j] = static_cast<uint8_t>((want.size() + j) * 7 + b);
        if (b <= c.end) want.insert(want.end(), p, p + lens[i]);
        x->slots[i].length = lens[i];
        x->total_length += lens[i];
      }
      x->slots_used = static_cast<uint32_t>(lens.size());
      if (b == c.end) x->flags |= XCB_F_END;
      xs.push_back(x);
    }
    std::vector<uint8_t> got;
    auto drain = [&] {
      uint8_t buf[65536];
      ssize_t n;
      while ((n = read(sv[1], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    };
    int rc;
    while ((rc = write_stream_soc(sv[0], &q, 0)) == 1) drain();
    drain();
    // Result 2 says that the stop-after block is fully written, as opposed to 0 for an emptied
    // queue and 1 for bytes still waiting.
    EXPECT_EQ(rc, 2) << c.what;
    EXPECT_EQ(got.size(), want.size()) << c.what;
    EXPECT_TRUE(got == want) << c.what;
    // Blocks up to end have been written and left the queue, so their pointers in xs must not be
    // used any more. Only the block after end may be looked at, and none of its bytes may have
    // gone out.
    ASSERT_EQ(q.head, c.end + 1 < xs.size() ? xs[c.end + 1] : nullptr) << c.what;
    if (q.head) {
      EXPECT_EQ(q.head->bytes_written, 0u) << c.what;
    }
    free_xcb_queue(&q);
    close(sv[0]);
    close(sv[1]);
  }
}

// The first word holds the stream's own length in host order, and the other bytes repeat the low
// byte of their position. total must be at least 4 to hold that word.
std::vector<uint8_t> framed(uint32_t total) {
  std::vector<uint8_t> m(total);
  std::memcpy(m.data(), &total, 4);
  for (uint32_t i = 4; i < total; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

TEST(StreamIo, ReadsResumeAndGrowTheBuffer) {
  init_once();
  struct Case {
    const char *name;
    uint32_t total;
    bool byte_by_byte;
  } cases[] = {{"header only", 32, false}, {"ten thousand", 10001, false}, {"one byte at a time", 300, true}};
  for (const auto &c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    auto m = framed(c.total);
    uint8_t *buf = nullptr;
    uint32_t size = 0, got = 0;
    int zeros = 0, rc = 0;
    if (c.byte_by_byte) {
      for (uint32_t i = 0; i < c.total; ++i) {
        // One write is matched by one read, so a 300 byte message gives 299 results of 0, meaning
        // more is needed, and then a single 1.
        ASSERT_EQ(write(sv[1], &m[i], 1), 1);
        rc = read_stream_soc(sv[0], &buf, &size, &got, 32, nullptr, 10, 0);
        if (rc == 0) ++zeros;
      }
      EXPECT_EQ(zeros, static_cast<int>(c.total) - 1) << c.name;
    } else {
      size_t off = 0;
      while (off < m.size()) {
        ssize_t w = write(sv[1], m.data() + off, m.size() - off);
        if (w > 0) off += static_cast<size_t>(w);
        rc = read_stream_soc(sv[0], &buf, &size, &got, 32, nullptr, 10, 0);
      }
    }
    EXPECT_EQ(rc, 1) << c.name;
    EXPECT_EQ(got, c.total);
    // The buffer starts at 512 bytes and, for a longer message, is sized to the declared length
    // rounded up to a multiple of 4: 10001 becomes 10004.
    EXPECT_EQ(size, c.total <= 512 ? 512u : (c.total + 3) & ~3u) << c.name;
    EXPECT_EQ(std::memcmp(buf, m.data(), c.total), 0);
    std::free(buf);
    close(sv[0]);
    close(sv[1]);
  }
  // End of file in the middle, and a length below what was already read.
  for (uint32_t bad_total : {100u, 16u}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    auto m = framed(100);
    std::memcpy(m.data(), &bad_total, 4);
    // Both variants send 50 bytes and then close. With a length of 100 the end arrives too early;
    // with 16 the length is below the 32 header bytes already read. Each has to end in -1.
    ASSERT_EQ(write(sv[1], m.data(), 50), 50);
    close(sv[1]);
    uint8_t *buf = nullptr;
    uint32_t size = 0, got = 0;
    int rc = 0;
    // The first read may just return 0 after the header, so a few more calls are allowed before
    // the error has to appear.
    for (int i = 0; i < 4 && rc == 0; ++i) rc = read_stream_soc(sv[0], &buf, &size, &got, 32, nullptr, 10, 0);
    EXPECT_EQ(rc, -1) << bad_total;
    std::free(buf);
    close(sv[0]);
  }
}

// What a read-ahead reader handed over, stream by stream; it stops after `stop_after`.
struct Taken {
  std::vector<std::vector<uint8_t>> streams;
  size_t stop_after = SIZE_MAX;
  // The bytes are copied, since p points into the reader's buffer. False comes back on the call
  // that stores stream number stop_after, so that stream is still kept and nothing after it is
  // handed over.
  static bool take(void *arg, const uint8_t *p, uint32_t len) {
    auto *t = static_cast<Taken *>(arg);
    t->streams.emplace_back(p, p + len);
    return t->streams.size() < t->stop_after;
  }
};

TEST(StreamIo, ReadAheadHandsOverEveryWholeStreamInOrderAndKeepsTheRest) {
  init_once();
  // The header is 8 bytes here, so a stream of 8 is a complete one without a body. With writes of
  // 100 bytes, two streams of 72 arrive as 72 + 28 and then 44, and the 28 have to survive until
  // the second read.
  struct Case {
    const char *name;
    std::vector<uint32_t> totals;  // streams written
    size_t chunk;                  // bytes per write (0: all at once)
    size_t stop_after;
    size_t want_taken;
    size_t want_reads;  // calls until the last stream was taken; 0: not counted
  } cases[] = {
      {"one stream, one read", {72}, 0, SIZE_MAX, 1, 1},
      {"three streams in one read", {72, 8, 136}, 0, SIZE_MAX, 3, 1},
      {"the next stream's start kept", {72, 72}, 100, SIZE_MAX, 2, 0},
      {"byte by byte", {40, 16}, 1, SIZE_MAX, 2, 0},
      {"larger than the buffer", {200000, 72}, 0, SIZE_MAX, 2, 0},
      {"large streams in pieces, each followed by a small one", {300000, 40, 1000000, 72}, 50000, SIZE_MAX, 4, 0},
      {"the taker stops: the rest is not handed over", {72, 72, 72}, 0, 1, 1, 1},
  };
  for (const auto &c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::vector<uint8_t> all;
    for (uint32_t t : c.totals) {
      auto m = framed(t);
      all.insert(all.end(), m.begin(), m.end());
    }
    uint8_t *buf = nullptr;
    uint32_t size = 0, got = 0;
    Taken taken;
    taken.stop_after = c.stop_after;
    size_t off = 0, calls = 0;
    int rc = 0;
    // Ends once enough streams are taken, on an error, or on 2, the taker's stop. The cap on calls
    // turns a reader that makes no progress into a failed check instead of a hang.
    while (taken.streams.size() < c.want_taken && rc >= 0 && rc != 2 && calls < 100000) {
      if (off < all.size()) {
        size_t n = c.chunk ? std::min(c.chunk, all.size() - off) : all.size() - off;
        ssize_t w = write(sv[1], all.data() + off, n);
        if (w > 0) off += static_cast<size_t>(w);
      }
      bool drained = false;
      rc = read_streams_ahead(sv[0], &buf, &size, &got, 8, 10, 0, &drained, Taken::take, &taken);
      ++calls;
    }
    ASSERT_EQ(taken.streams.size(), c.want_taken) << c.name;
    if (c.want_reads) {
      EXPECT_EQ(calls, c.want_reads) << c.name;
    }
    for (size_t i = 0; i < taken.streams.size(); ++i) EXPECT_EQ(taken.streams[i], framed(c.totals[i])) << c.name << " " << i;
    // After a stop the reader has released its buffer and cleared the pointer, so the free below
    // gets null. In the other cases the buffer remains for the caller to free.
    if (rc == 2) {
      EXPECT_EQ(buf, nullptr) << c.name << ": what followed went with the stop";
    } else {
      EXPECT_EQ(rc, 1) << c.name;
      EXPECT_EQ(got, 0u) << c.name << ": nothing whole is kept back";
    }
    std::free(buf);
    close(sv[0]);
    close(sv[1]);
  }
  // A length shorter than the header after a good stream, and the end in the middle.
  for (uint32_t bad : {4u, 100u}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    auto good = framed(16), next = framed(100);
    std::memcpy(next.data(), &bad, 4);
    // The sound stream must still be delivered although the bytes behind it are bad: a length of 4
    // is shorter than the 8 byte header, and 100 promises more than the 50 bytes that arrive.
    ASSERT_EQ(write(sv[1], good.data(), good.size()), 16);
    ASSERT_EQ(write(sv[1], next.data(), 50), 50);
    close(sv[1]);
    uint8_t *buf = nullptr;
    uint32_t size = 0, got = 0;
    Taken taken;
    int rc = 0;
    for (int i = 0; i < 4 && rc >= 0; ++i) {
      bool drained = false;
      rc = read_streams_ahead(sv[0], &buf, &size, &got, 8, 10, 0, &drained, Taken::take, &taken);
    }
    EXPECT_EQ(rc, -1) << bad;
    EXPECT_EQ(taken.streams.size(), 1u) << bad;
    std::free(buf);
    close(sv[0]);
  }
}

// ---- header and layout checks through the intake ------------------------------------------

struct Msg {
  std::vector<uint8_t> b;
  void w(size_t off, uint32_t v) {
    // Writing past the end grows the message with zero bytes, so a field can be set before the
    // bytes around it exist.
    if (b.size() < off + 4) b.resize(off + 4);
    std::memcpy(b.data() + off, &v, 4);
  }
};

// One command (start session, negotiating) per message unless told otherwise.
Msg request(uint32_t ncmds = 1, uint8_t version = 22, uint32_t seq = 1) {
  Msg m;
  // Commands start at the first multiple of 8 behind the 28 byte header and one offset a command:
  // 28 + 4 gives 32 for one command, 28 + 8 gives 40 for two.
  uint32_t first = (28 + 4 * ncmds + 7) & ~7u;
  m.b.assign(first, 0);
  m.b[4] = version;
  m.b[5] = vn_pmsg_host_order_code();
  m.b[6] = 1;
  m.w(8, VN_PMSG_MAGIC);
  m.b[12] = 0x44;
  m.b[13] = 0x43;
  m.w(16, seq);
  m.w(20, first);
  m.w(24, ncmds);
  m.w(28, first);
  uint32_t off = first;
  for (uint32_t i = 0; i < ncmds; ++i) {
    // Entry 0 of the offset table, at byte 28, was set above and repeats first. Later entries
    // follow from byte 32 on.
    if (i) m.w(32 + 4 * (i - 1), off);
    // Every command is 96 bytes long and begins with that length, so a message with one command
    // has 32 + 96 = 128 bytes.
    m.w(off, 96);
    m.w(off + 4, 1);
    m.w(off + 8, i + 1);
    m.w(off + 12, 4);
    m.w(off + 32, 0xFFFFFFFFu);
    m.w(off + 40, 0xFFFFFFFFu);
    m.w(off + 68, 0xFFFFFFFFu);
    m.w(off + 92, 0);
    off += 96;
  }
  // The total goes into word 0 last, when the size is final. A test that resizes the message
  // afterwards has to write it again.
  m.w(0, static_cast<uint32_t>(m.b.size()));
  return m;
}

// Feeds one message into a new connection; returns the log and whether it is still open.
std::string feed(const Msg &m, bool remote, bool *open) {
  init_once();
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string log = captured([&] {
    // The connection takes over sv[0], so this function closes only sv[1].
    log_conn_cb_t *lc = common_accept(sv[0], 'U');
    if (remote) {
      lc->flags |= LCCB_F_REMOTE;
      ++remote_client_count;
    }
    // The read below may close the connection and free lc. Index and unique number are saved
    // first, and each later use looks the connection up anew; the unique number tells it from a
    // later one in the same index slot.
    uint32_t idx = lc->index, uq = lc->unique;
    EXPECT_EQ(write(sv[1], m.b.data(), m.b.size()), static_cast<ssize_t>(m.b.size()));
    cci_read_client_soc(reinterpret_cast<uintptr_t>(lc));
    lc = cci_find_conn(idx, uq);
    *open = lc && !(lc->flags & LCCB_F_CLOSE_AFTER);
    // Does the loop's reply step by hand: the chain is taken off the global queue before it is
    // sent. Sending can close the connection too, hence the third lookup.
    void *chain = response_queue.head;
    response_queue.head = response_queue.tail = nullptr;
    if (chain) cci_send_rsp(chain);
    if ((lc = cci_find_conn(idx, uq))) close_client_conn(lc);
  });
  close(sv[1]);
  return log;
}

TEST(Intake, HeaderAndLayoutFaultsGiveTheirMasks) {
  // Each fault sets its own bit and several add up: a bad version, 0x1, with a bad magic, 0x2,
  // gives 0x3. A remote connection adds 0x8000. A new connection expects sequence 1, and a first
  // message with 2 is refused at version 19 but accepted at 18. In the gap case the second command
  // starts at 144 although the first ends at 136.
  struct Case {
    const char *name;
    std::function<void(Msg &)> spoil;
    uint32_t ncmds;
    int mask;  // 0: accepted
    bool remote = false;
  } cases[] = {
      {"good", [](Msg &) {}, 1, 0},
      {"version 23", [](Msg &m) { m.b[4] = 23; }, 1, 0x1},
      {"version 15", [](Msg &m) { m.b[4] = 15; }, 1, 0x1},
      {"magic", [](Msg &m) { m.w(8, 0x4B565151); }, 1, 0x2},
      {"reply kind", [](Msg &m) { m.b[12] = 0x53; m.b[13] = 0x52; }, 1, 0x4},
      {"byte 6", [](Msg &m) { m.b[6] = 2; }, 1, 0x800},
      {"zero commands", [](Msg &m) { m.w(24, 0); }, 1, 0x8},
      {"first below table", [](Msg &m) { m.w(20, 24); m.w(28, 24); }, 1, 0x200},
      {"offset 0 differs", [](Msg &m) { m.w(28, 40); }, 1, 0x10},
      {"beyond total", [](Msg &m) { m.w(20, 112); m.w(28, 112); }, 1, 0x400},
      {"several", [](Msg &m) { m.b[4] = 30; m.w(8, 0); }, 1, 0x3},
      {"remote", [](Msg &m) { m.w(8, 0); }, 1, 0x8002, true},
      {"second offset equals first", [](Msg &m) { m.w(32, 40); }, 2, 0x20},
      {"gap", [](Msg &m) { m.w(32 + 0, 40 + 104); m.w(0, static_cast<uint32_t>(m.b.size())); }, 2, 0x40},
      {"trailing bytes", [](Msg &m) { m.b.resize(m.b.size() + 8); m.w(0, static_cast<uint32_t>(m.b.size())); }, 1, 0x80},
      {"sequence skips at 19", [](Msg &m) { m.b[4] = 19; m.w(16, 2); }, 1, 0x100},
      {"sequence skips at 18", [](Msg &m) { m.b[4] = 18; m.w(16, 2); }, 1, 0},
  };
  for (auto &c : cases) {
    Msg m = request(c.ncmds);
    c.spoil(m);
    bool open = false;
    std::string log = feed(m, c.remote, &open);
    if (c.mask == 0) {
      EXPECT_EQ(log.find("incorrect message"), std::string::npos) << c.name << log;
      EXPECT_TRUE(open) << c.name;
    } else {
      // The log shows the mask in decimal, so 0x8002 is looked for as 32770. The brackets keep a
      // mask from matching inside a longer number.
      EXPECT_NE(log.find("incorrect message (" + std::to_string(c.mask) + ")"), std::string::npos)
          << c.name << ": " << log;
      EXPECT_FALSE(open) << c.name;
    }
  }
  // Every connection made by feed must have left the count, whether the fault or feed itself
  // closed it.
  EXPECT_EQ(client_count, 0u);
}

TEST(Intake, ItemsOutsideTheirCommandCloseWithoutReply) {
  struct Case {
    const char *name;
    uint32_t off, value;
  } cases[] = {
      {"locale block beyond command", 32 + 32, 90},
      {"methods length beyond command", 32 + 44, 1000},
  };
  for (const auto &c : cases) {
    Msg m = request();
    m.w(32 + 12, 0);  // no negotiation: the items are read at once
    m.w(c.off, c.value);
    // The command is 96 bytes long and starts at 32. A methods offset of 64 with length 1000 runs
    // far past its end, and a locale at 90 with length 20 would end at 110.
    if (c.off == 32 + 44) m.w(32 + 40, 64);
    if (c.off == 32 + 32) m.w(32 + 36, 20);
    // Starts as true, so the check below passes only if feed really reported a closed connection.
    bool open = true;
    feed(m, false, &open);
    EXPECT_FALSE(open) << c.name;
  }
}

// ---- receive buffers of established sessions ----------------------------------------------

// An established session on one end of a socket pair; the test writes on the other.
struct Established {
  int peer = -1;
  uint32_t index = 0, unique = 0;
  Established() {
    init_once();
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    log_conn_cb_t *lc = common_accept(sv[0], 'U');
    // The state and version are set directly, which skips the start and negotiation exchange; the
    // tests here are about what happens after it.
    lc->state = SS_ESTABLISHED;
    lc->version = 22;
    index = lc->index;
    unique = lc->unique;
    peer = sv[1];
  }
  // A test may already have lost the session, so it is closed only if the lookup still finds it.
  // peer may be -1 when the test closed it, and then this close fails without effect.
  ~Established() {
    if (log_conn_cb_t *lc = conn()) close_client_conn(lc);
    close(peer);
  }
  log_conn_cb_t *conn() const { return cci_find_conn(index, unique); }
  // Writes the header of a message declaring `total` bytes, then `body` bytes of it, reading
  // on the daemon's side as the socket fills. Returns the last read's result.
  int send(uint32_t total, uint32_t body, bool header = true) {
    std::vector<uint8_t> b;
    if (header) {
      Msg m = request(1, 22, 1);
      m.b.resize(32);
      m.w(0, total);
      b = m.b;
    }
    b.resize(b.size() + body, 0x5a);
    size_t off = 0;
    int rc = 0;
    while (off < b.size() && conn()) {
      // The write fails when the socket is full. The read below then makes room, and the same
      // bytes are tried again on the next pass.
      ssize_t w = write(peer, b.data() + off, b.size() - off);
      if (w > 0) off += static_cast<size_t>(w);
      log_conn_cb_t *lc = conn();
      rc = read_stream_soc(lc->socket, &lc->msg_buf, &lc->msg_size, &lc->msg_read, 32, lc, 4, 0);
      // The reader only reports the failure; closing is up to its caller. The loop must end then,
      // because lc is gone.
      if (rc < 0) close_client_conn(lc);
      if (rc != 0) break;
    }
    return rc;
  }
};

TEST(StreamIo, AnEstablishedSessionsBufferGrowsWithTheBytesNotWithTheDeclaredLength) {
  ASSERT_EQ(client_pending_bytes, 0u);
  {
    Established a;
    EXPECT_EQ(a.send(VN_PMSG_MAX_MSG_LEN, 1000), 0);
    // The largest legal length is declared but only 1032 bytes arrive, so a small buffer has to
    // do. The pending count follows the size of the buffer, not the bytes read into it.
    EXPECT_LE(a.conn()->msg_size, 64u * 1024u);
    EXPECT_EQ(client_pending_bytes, a.conn()->msg_size);
    EXPECT_EQ(a.send(0, 300 * 1024, false), 0);
    EXPECT_EQ(a.conn()->msg_read, 32u + 1000u + 300u * 1024u);
    // Growth may run ahead of the data by a factor of two at most: 308232 bytes have arrived by
    // now.
    EXPECT_LE(a.conn()->msg_size, 2 * a.conn()->msg_read);
    EXPECT_EQ(client_pending_bytes, a.conn()->msg_size);
  }
  EXPECT_EQ(client_pending_bytes, 0u) << "the buffer left the count with its session";
  // A message that completes leaves it as well.
  Established b;
  EXPECT_EQ(b.send(10000, 10000 - 32), 1);
  EXPECT_EQ(client_pending_bytes, 0u);
  log_conn_cb_t *lc = b.conn();
  EXPECT_EQ(lc->msg_size, (10000u + 3) & ~3u);
  // A completed message belongs to the caller. The fields are cleared after the free so that
  // closing the session does not free the buffer again.
  std::free(lc->msg_buf);
  lc->msg_buf = nullptr;
  lc->msg_size = lc->msg_read = 0;
}

TEST(StreamIo, TheSessionThatWouldPassThePendingBoundIsClosed) {
  ASSERT_EQ(client_pending_bytes, 0u);
  uint64_t saved = client_pending_limit;
  // The limit is shared by all sessions and lowered to 1 MiB. a holds 512 KiB and b needs more
  // than 600 KiB, so b is the one whose growth would pass it.
  client_pending_limit = 1u << 20;
  {
    Established a, b;
    EXPECT_EQ(a.send(VN_PMSG_MAX_MSG_LEN, 400 * 1024), 0);  // a buffer of 512 KiB
    uint64_t held = client_pending_bytes;
    std::string log = captured([&] { EXPECT_EQ(b.send(VN_PMSG_MAX_MSG_LEN, 600 * 1024), -1); });
    EXPECT_NE(log.find("2610-204 The client connection is closed due to incorrect message (262144)."),
              std::string::npos) << log;
    EXPECT_EQ(b.conn(), nullptr);
    EXPECT_NE(a.conn(), nullptr);
    EXPECT_EQ(client_pending_bytes, held) << "b's buffer left the count";
    // a has 464 KiB of data after this, which fits the buffer it already has, so the bound is not
    // tested again.
    EXPECT_EQ(a.send(0, 64 * 1024, false), 0) << "a goes on";
  }
  EXPECT_EQ(client_pending_bytes, 0u);
  client_pending_limit = saved;
}

// Messages an established session sends back to back reach the command layer one a turn, in
// order, however the socket cut them: what one read took beyond a message is served by the
// next turn of the loop, which does not wait for the socket to say so.
std::vector<uint32_t> batches_seen;
// Stands in for the command layer. It notes the sequence number from byte 16, where request puts
// it, and frees the message, whose ownership comes with the call.
int count_batch(log_conn_cb_t *, uint8_t *msg) {
  uint32_t seq;
  std::memcpy(&seq, msg + 16, 4);
  batches_seen.push_back(seq);
  std::free(msg);
  return 0;
}

TEST(StreamIo, MessagesReadTogetherAreTakenOneATurnInOrder) {
  struct Case {
    const char *name;
    uint32_t big;                 // bytes of the second message (0: a plain one)
    // A plain message has 128 bytes, so 128 * 2 + 10 cuts ten bytes into the third header, and 128
    // + 5000 cuts inside the large second message.
    std::vector<size_t> cuts;     // where the writes end, in bytes of the stream
  } cases[] = {
      {"one write", 0, {}},
      {"the third cut inside its header", 0, {128 * 2 + 10}},
      {"a second larger than a read", 20000, {}},
      {"cut inside the large one", 20000, {128 + 5000}},
  };
  auto *saved = cci_batch_handler;
  cci_batch_handler = count_batch;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    batches_seen.clear();
    std::vector<uint8_t> stream;
    for (uint32_t seq = 1; seq <= 3; ++seq) {
      Msg m = request(1, 22, seq);
      if (seq == 2 && c.big) {
        // The command's own length has to grow with the message: it starts at 32 and must end at
        // 20000, so it becomes 19968. Otherwise the layout check would refuse the message.
        m.w(32, c.big - 32);  // the command's length
        m.b.resize(c.big);
        m.w(0, c.big);
      }
      stream.insert(stream.end(), m.b.begin(), m.b.end());
    }
    std::vector<size_t> ends = c.cuts;
    ends.push_back(stream.size());
    Established e;
    size_t off = 0;
    for (size_t end : ends) {
      while (off < end) {
        ssize_t w = write(e.peer, stream.data() + off, end - off);
        ASSERT_GT(w, 0);
        off += static_cast<size_t>(w);
      }
      // Each turn: the loop calls the handler, by the wait or because input is in hand.
      for (int turn = 0; turn < 4 && batches_seen.size() < 3; ++turn) {
        log_conn_cb_t *lc = e.conn();
        ASSERT_NE(lc, nullptr);
        // A set bit here means that an earlier read already took bytes of a further message. poll
        // cannot know that, so the socket is asked only when the bit is clear.
        bool in_hand = FD_ISSET(lc->socket, &read_select_readied);
        pollfd pf{lc->socket, POLLIN, 0};
        if (!in_hand && poll(&pf, 1, 0) != 1) break;  // a wait would block here
        size_t before = batches_seen.size();
        ctrl_loop_turn();
        EXPECT_LE(batches_seen.size(), before + 1) << "one message a turn";
      }
    }
    EXPECT_EQ(batches_seen, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_NE(e.conn(), nullptr);
    // A count left above 0 would keep the loop from waiting although no input remains.
    EXPECT_EQ(num_readied, 0) << "nothing left in hand";
    EXPECT_EQ(e.conn()->msg_read, 0u);
  }
  // The real handler goes back in place for the tests that run later in this process.
  cci_batch_handler = saved;
  EXPECT_EQ(client_pending_bytes, 0u);
}

// A reply of megabytes to a local session whose reader takes it slowly, or goes away in the
// middle: the bytes arrive whole and in order however the writes were cut. Records whose data
// lie in a received block that the reader has already let go of keep that block until the
// last of them is written or goes with the session.
TEST(StreamIo, LargeRepliesReachASlowReaderWholeOrGoWithTheSession) {
  struct Case {
    const char *name;
    uint32_t records, record_len;
    size_t read_chunk;  // bytes the reader takes between the daemon's writes
    size_t close_at;    // the reader goes away after this many bytes (0: never)
    bool shared;        // each record: an 80-byte head, then its data in a shared block
  } cases[] = {
      {"a small reply", 2, 256, 65536, 0, false},
      {"a slow reader", 48, 65536, 7000, 0, false},
      {"a reader that takes it in large reads", 48, 65536, 1 << 20, 0, false},
      {"the reader goes away in the middle", 48, 65536, 30000, 500000, false},
      {"shared data, a slow reader", 40, 65536, 7000, 0, true},
      {"shared data, the reader goes away", 40, 65536, 30000, 500000, true},
  };
  // Writing to a peer that has closed would otherwise kill the test process; ignored, the signal
  // leaves just a failed write for the session code to handle.
  signal(SIGPIPE, SIG_IGN);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(xcb_shared_blocks(), 0u);
    Established e;
    log_conn_cb_t *lc = e.conn();
    ASSERT_NE(lc, nullptr);
    constexpr uint32_t kHead = 80, kBlockHead = 64;
    uint8_t *block = nullptr;
    uint32_t previous = 0;
    if (c.shared) {
      uint32_t size = kBlockHead + c.records * c.record_len;
      block = static_cast<uint8_t *>(std::malloc(size));
      // k * 13 alone repeats every 256 bytes, so exchanged pages would go unnoticed. The k / 4096
      // term makes neighbouring pages differ.
      for (uint32_t k = 0; k < size; ++k) block[k] = static_cast<uint8_t>(k * 13 + k / 4096);
      previous = xcb_block_offer(block, size);
    }
    for (uint32_t i = 0; i < c.records; ++i) {
      uint32_t len = c.shared ? kHead : c.record_len;
      xcb_slot_t *s = vqp_get_next_rsp_buf(lc, len, c.records, vn_pmsg_host_order_code(), 65535);
      auto *b = static_cast<uint8_t *>(s->buf);
      for (uint32_t k = 0; k < len; ++k) b[k] = static_cast<uint8_t>(i * 7 + k / 8);
      s->length = len;
      if (c.shared) {
        // The data piece follows its 80 byte head as a slot of its own. The continuation mark ties
        // it to that record, so it gets no entry in the offset table.
        xcb_slot_t piece{};
        ASSERT_TRUE(xcb_slot_share(&piece, block + kBlockHead + i * c.record_len, c.record_len));
        piece.part |= XCB_PART_CONT;
        *vqp_next_rsp_part(lc) = piece;
      }
    }
    if (c.shared) {
      // From here the slots alone keep the block alive. It is released when the last of them is
      // written or dropped.
      xcb_block_withdraw(previous);
      EXPECT_EQ(xcb_shared_blocks(), 1u) << "the replies hold the block";
    }
    vqp_complete_response(lc);
    std::vector<uint8_t> want;
    // The expected bytes are copied before anything is sent, because written blocks leave the
    // queue. Reading starts at first_slot, as slots before it are not part of the message.
    for (xmit_cb_t *x = lc->replies.head; x; x = x->next)
      for (uint32_t i = x->first_slot; i < x->slots_used; ++i) {
        auto *b = static_cast<const uint8_t *>(x->slots[i].buf);
        want.insert(want.end(), b, b + x->slots[i].length);
      }
    // One offset a record, at its head, whatever pieces it is in.
    uint32_t n = 0, hl = 0;
    // Word 24 holds the number of records and word 20 the header length; the offsets start at byte
    // 28. With shared data a record has 80 + 65536 = 65616 bytes, and so each offset must be that
    // much above the last.
    std::memcpy(&n, want.data() + 24, 4);
    std::memcpy(&hl, want.data() + 20, 4);
    ASSERT_EQ(n, c.records);
    uint32_t rec_len = c.shared ? kHead + c.record_len : c.record_len;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t off = 0;
      std::memcpy(&off, want.data() + 28 + 4 * i, 4);
      EXPECT_EQ(off, hl + i * rec_len) << i;
    }
    ASSERT_EQ(want.size(), hl + size_t(n) * rec_len);
    std::vector<uint8_t> got;
    std::vector<uint8_t> chunk(c.read_chunk);
    bool gone = false;
    for (int turn = 0; turn < 100000 && got.size() < want.size() && !gone; ++turn) {
      // The first turn sends through the queue of sessions with new replies, as the loop does.
      // Later turns continue this one session, and only when poll finds its socket writable.
      if (turn == 0) {
        void *queued = response_queue.head;  // the loop's reply step
        response_queue.head = response_queue.tail = nullptr;
        cci_send_rsp(queued);
      } else if (log_conn_cb_t *l = e.conn()) {
        pollfd pf{l->socket, POLLOUT, 0};
        if (poll(&pf, 1, 0) == 1) cci_send_rsp_conn(reinterpret_cast<uintptr_t>(l));
      }
      ssize_t r = read(e.peer, chunk.data(), chunk.size());
      if (r > 0) got.insert(got.end(), chunk.data(), chunk.data() + r);
      if (c.close_at && got.size() >= c.close_at) {
        close(e.peer);
        // Keeps the destructor from closing a descriptor number that may meanwhile belong to
        // something else.
        e.peer = -1;
        gone = true;
      }
    }
    ASSERT_LE(got.size(), want.size());
    // A reader that left early has only a prefix, so just that part is compared. The size check
    // before it keeps the comparison inside want.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "the bytes in order";
    if (gone) {
      // The next write finds the reader gone: the session ends, its replies with it.
      for (int i = 0; i < 1000 && e.conn(); ++i) cci_send_rsp_conn(reinterpret_cast<uintptr_t>(e.conn()));
      EXPECT_EQ(e.conn(), nullptr);
    } else {
      EXPECT_EQ(got.size(), want.size());
      ASSERT_NE(e.conn(), nullptr);
      EXPECT_EQ(e.conn()->replies.head, nullptr);
      EXPECT_FALSE(e.conn()->flags & LCCB_F_WRITELIST);
    }
    EXPECT_EQ(xcb_shared_blocks(), 0u) << "the block went with the last reply";
  }
}

// ---- error descriptors and replies --------------------------------------------------------

TEST(Replies, ErrorDescriptorLayout) {
  cmd_err_desc_t *c = vqp_make_ced("C", 93, nullptr);
  std::string t = cu_mesgtbl_kvqd_set[93];
  // Without arguments the body is the text alone, starting at 0, and its length counts the closing
  // zero byte.
  EXPECT_EQ(c->body_len, t.size() + 1);
  EXPECT_EQ(c->text_off, 0u);
  EXPECT_EQ(c->arg_count, 0u);
  std::free(c);
  c = vqp_make_ced("C", 114, "si", "abc", 7);
  std::string t2 = cu_mesgtbl_kvqd_set[114];
  EXPECT_EQ(c->arg_count, 2u);
  // Each argument has a 16 byte entry before the text, so two of them put it at 32. An entry
  // starts with its type, 5 for a string and 0 for an int, and has its value or the string's
  // offset in its third word.
  EXPECT_EQ(c->text_off, 32u);
  uint32_t w[8];
  std::memcpy(w, c->body, sizeof w);
  EXPECT_EQ(w[0], 5u);
  EXPECT_EQ(w[2], 32u + t2.size() + 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(c->body + w[2]), "abc");
  EXPECT_EQ(w[4], 0u);
  EXPECT_EQ(w[6], 7u);
  std::free(c);
  // Numbers outside the message set still give a usable descriptor with a fixed text, so callers
  // get no null for them.
  for (int id : {0, 242}) {
    c = vqp_make_ced("C", id, "");
    EXPECT_STREQ(reinterpret_cast<const char *>(c->body), "Bad message id for message set kvqd_set");
    std::free(c);
  }
}

TEST(Replies, DescriptorsFromOutsideErrorsAndPeerRecords) {
  cu_error_arg_t args[3] = {{CU_ERROR_ARG_CHAR_STR, {}}, {CU_ERROR_ARG_INT, {}}, {CU_ERROR_ARG_LONG_LONG, {}}};
  args[0].cu_arg_value.cu_arg_char_str = "disk";
  args[1].cu_arg_value.cu_arg_int = -5;
  // The two halves differ, so an exchange of them would show: the low word 2 and the high word 1
  // are expected at words 10 and 11 of the body.
  args[2].cu_arg_value.cu_arg_long_long = 0x100000002LL;
  cu_error_t e{7, nullptr, nullptr, 1, 1, "%1$s failed (%2$d, %3$lld)", 3, args};
  cmd_err_desc_t *c = vqp_make_ced_from_cu_error("C", &e);
  ASSERT_EQ(c->arg_count, 3u);
  EXPECT_STREQ(reinterpret_cast<const char *>(c->body + c->text_off), "%1$s failed (%2$d, %3$lld)");
  uint32_t w[12];
  std::memcpy(w, c->body, sizeof w);
  EXPECT_EQ(w[0], 5u);
  EXPECT_STREQ(reinterpret_cast<const char *>(c->body + w[2]), "disk");
  EXPECT_EQ(w[4], 0u);
  EXPECT_EQ(w[6], 0xFFFFFFFBu);
  EXPECT_EQ(w[8], 2u);
  EXPECT_EQ(w[10], 2u);
  EXPECT_EQ(w[11], 1u);
  // The same error as a record of a peer: head, arguments at 56, texts after them.
  std::vector<uint8_t> rec(56 + 16 * 3 + 64, 0);
  auto put = [&](size_t off, uint32_t v) { std::memcpy(rec.data() + off, &v, 4); };
  put(0, static_cast<uint32_t>(rec.size()));
  put(32, 7);
  put(36, 0xFFFFFFFFu);
  put(40, 104);
  put(44, 56);
  put(48, 3);
  std::memcpy(rec.data() + 56, c->body, 48);
  // The copied entry holds an offset counted from the descriptor's body. In the record offsets
  // count from the record's start, so it is changed to 140, where the string is placed.
  put(56 + 8, 140);
  std::memcpy(rec.data() + 104, "%1$s failed (%2$d, %3$lld)", 27);
  std::memcpy(rec.data() + 140, "disk", 5);
  std::free(c);
  // Starts as a non-null pointer to prove that the call itself sets it to null.
  const char *ffdc = "x";
  ASSERT_EQ(vqp_make_ced_rsp_error(rec.data(), static_cast<uint32_t>(rec.size()), &c, &ffdc), 0);
  EXPECT_EQ(ffdc, nullptr);
  EXPECT_EQ(c->arg_count, 3u);
  std::memcpy(w, c->body, sizeof w);
  EXPECT_STREQ(reinterpret_cast<const char *>(c->body + w[2]), "disk");
  std::free(c);
  // One word is spoiled at a time in a record of 168 bytes. Arguments at 160 leave 8 bytes for 16
  // byte entries, and nine entries from 56 would end at 200. A refusal leaves c null, so there is
  // nothing to free.
  struct Bad {
    const char *name;
    size_t off;
    uint32_t v;
  } bad[] = {{"text beyond record", 40, 4000}, {"string argument beyond", 56 + 8, 9999},
             {"arguments beyond", 44, static_cast<uint32_t>(rec.size() - 8)}, {"nine arguments", 48, 9}};
  for (const auto &b : bad) {
    auto keep = rec;
    put(b.off, b.v);
    EXPECT_EQ(vqp_make_ced_rsp_error(rec.data(), static_cast<uint32_t>(rec.size()), &c, &ffdc), -1) << b.name;
    EXPECT_EQ(c, nullptr);
    rec = keep;
  }
  // Every byte from the text to the end of the record is now nonzero. The search for the closing
  // zero has to stop at the record's end and refuse it.
  std::memset(rec.data() + 104, 'a', rec.size() - 104);  // text without its end
  EXPECT_EQ(vqp_make_ced_rsp_error(rec.data(), static_cast<uint32_t>(rec.size()), &c, &ffdc), -1);
}

TEST(Session, NetworkIdWithMappedName) {
  auto *rec = static_cast<uint8_t *>(dsec_make_identity("alice@h1", "alice", nullptr, 0));
  char buf[8];
  EXPECT_STREQ(fetch_network_id(rec, buf, sizeof buf), "alice@");  // size - 2 characters
  char big[64];
  // The mapped name is added after a slash when the record has one; the record without it, below,
  // gives the network name alone.
  EXPECT_STREQ(fetch_network_id(rec, big, sizeof big), "alice@h1/alice");
  std::free(rec);
  rec = static_cast<uint8_t *>(dsec_make_identity("UNAUTHENT", nullptr, nullptr, 0));
  EXPECT_STREQ(fetch_network_id(rec, big, sizeof big), "UNAUTHENT");
  std::free(rec);
}

// Zero-filled with a few fields set and never entered in the connection index. It is therefore
// released with free, not with close_client_conn, and its socket number is never opened by the
// test.
log_conn_cb_t *fake_session(int fd) {
  auto *lc = static_cast<log_conn_cb_t *>(kvqd_malloc_clear(sizeof(log_conn_cb_t)));
  lc->eye_catcher = LCCB_EYE;
  lc->socket = fd;
  lc->version = 22;
  lc->reply_order = vn_pmsg_host_order_code();
  return lc;
}

TEST(Replies, HeaderOffsetsSequenceWrapAndForeignOrder) {
  init_once();
  for (bool foreign : {false, true}) {
    log_conn_cb_t *lc = fake_session(99);
    // The last sequence number used is the largest one. The next reply must carry 1, as checked in
    // word 4, so the wrap skips 0.
    lc->reply_seq = 0xFFFFFFFFu;
    uint8_t order = foreign ? (vn_pmsg_host_order_code() == 2 ? 1 : 2) : vn_pmsg_host_order_code();
    lc->reply_order = order;
    uint32_t lens[] = {64, 72, 56};
    for (uint32_t len : lens) {
      xcb_slot_t *s = vqp_get_next_rsp_buf(lc, len, 3, order, 65535);
      std::memset(s->buf, 0, len);
      s->length = len;
    }
    vqp_complete_response(lc);
    xmit_cb_t *x = lc->replies.head;
    ASSERT_NE(x, nullptr);
    const uint8_t *h = static_cast<const uint8_t *>(x->slots[1].buf);
    // The header is 28 bytes plus three offsets of 4, so 40. It sits in slot 1, with slot 0
    // unused. The records then start at 40, 40 + 64 = 104 and 104 + 72 = 176.
    EXPECT_EQ(x->slots[1].length, 40u);
    EXPECT_EQ(x->first_slot, 1u);
    uint32_t w[10];
    std::memcpy(w, h, sizeof w);
    auto sw = [&](uint32_t v) { return foreign ? __builtin_bswap32(v) : v; };
    EXPECT_EQ(w[0], 40u + 64 + 72 + 56);  // word 0 stays in the daemon's order
    EXPECT_EQ(sw(w[2]), VN_PMSG_MAGIC);
    EXPECT_EQ(sw(w[4]), 1u);
    EXPECT_EQ(sw(w[5]), 40u);
    EXPECT_EQ(sw(w[6]), 3u);
    EXPECT_EQ(sw(w[7]), 40u);
    EXPECT_EQ(sw(w[8]), 104u);
    EXPECT_EQ(sw(w[9]), 176u);
    EXPECT_EQ(h[5], order);
    free_xcb_queue(&lc->replies);
    // Completing the reply put this session on the global queue. The queue is emptied before the
    // free, or the next reply step would follow a pointer to released memory.
    response_queue.head = response_queue.tail = nullptr;
    std::free(lc);
  }
}

TEST(Replies, ChangedByteOrderMarkStartsANewMessage) {
  init_once();
  log_conn_cb_t *lc = fake_session(99);
  // One message header states one byte order for all its records, so a record in the other order
  // must close the first message and begin a second in the session's queue.
  vqp_get_next_rsp_buf(lc, 64, 1, 2, 65535)->length = 64;
  vqp_get_next_rsp_buf(lc, 64, 1, 1, 65535)->length = 64;
  vqp_complete_response(lc);
  ASSERT_NE(lc->replies.head, nullptr);
  EXPECT_NE(lc->replies.head->next, nullptr);
  free_xcb_queue(&lc->replies);
  response_queue.head = response_queue.tail = nullptr;
  std::free(lc);
}

// ---- scopes and identities --------------------------------------------------------------------

TEST(Session, ScopeTable) {
  const uint32_t L = LCCB_F_SCOPE_LOCAL, P = LCCB_F_SCOPE_PD, D = LCCB_F_SCOPE_DM;
  struct Case {
    uint32_t req;
    // The expected scope with neither mode on, with SR, with DD and with both; 0 means that no
    // scope fits. Requests 64 and 128 differ only in the last column, where 64 prefers P and 128
    // prefers D. The extra bit in 0x400 | 2 changes nothing against plain 2.
    uint32_t none, sr, dd, both;
  } cases[] = {
      {0, L, L, L, L},   {1, L, L, L, L},   {2, 0, P, 0, P},     {4, 0, 0, D, D},
      {16, L, P, L, P},  {32, L, L, D, D},  {64, 0, P, D, P},    {128, 0, P, D, D},
      {256, L, P, D, P}, {512, L, P, D, D}, {0x400 | 2, 0, P, 0, P}, {8, L, L, L, L},
  };
  uint32_t saved = kvqd_flags;
  for (const auto &c : cases) {
    uint32_t modes[4] = {0, KVQD_F_SR, KVQD_F_DD, KVQD_F_SR | KVQD_F_DD};
    uint32_t want[4] = {c.none, c.sr, c.dd, c.both};
    for (int i = 0; i < 4; ++i) {
      // Just the two mode bits are replaced. The other flags keep their values during the test,
      // and the saved word is restored at the end.
      kvqd_flags = (saved & ~(KVQD_F_SR | KVQD_F_DD)) | modes[i];
      EXPECT_EQ(get_session_scope(c.req), want[i]) << c.req << " modes " << i;
    }
  }
  kvqd_flags = saved;
}

TEST(Session, IdentityRecordReplacesLocalhost) {
  std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016llx", 0x1234ULL);
  const uint8_t idb[5] = {1, 2, 3, 4, 5};
  auto *rec = static_cast<uint8_t *>(dsec_make_identity("root@LOCALHOST", "root", idb, 5));
  uint32_t w[5];
  std::memcpy(w, rec, sizeof w);
  EXPECT_EQ(w[1], 1u);
  EXPECT_EQ(w[2], 5u);
  // The host part LOCALHOST gives way to the node id text set above. The strings begin at byte 20,
  // and word 3 is the mapped name's offset from there.
  EXPECT_STREQ(reinterpret_cast<char *>(rec + 20), "root@0x0000000000001234");
  EXPECT_STREQ(reinterpret_cast<char *>(rec + 20 + w[3]), "root");
  // The second part starts at the next multiple of 8 behind the strings. It has a 12 byte head and
  // the 5 id bytes, 17 in all, padded to the 24 seen in the total length.
  uint32_t part1 = (20 + w[4] + 7) & ~7u, p2[3];
  std::memcpy(p2, rec + part1, sizeof p2);
  EXPECT_EQ(p2[1], 2u);
  EXPECT_EQ(p2[2], 5u);
  EXPECT_EQ(w[0], part1 + 24);
  std::free(rec);
  rec = static_cast<uint8_t *>(dsec_make_identity("UNAUTHENT", nullptr, nullptr, 0));
  std::memcpy(w, rec, sizeof w);
  // Without id bytes and a mapped name, both words are 0.
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 0u);
  EXPECT_STREQ(reinterpret_cast<char *>(rec + 20), "UNAUTHENT");
  std::free(rec);
}

// ---- the kernel's socket table ------------------------------------------------------------

TEST(StaleSockets, SocketTableIsReadByColumnNames) {
  unsetenv("VN_ROOT");
  // A row without a path is a socket that has no name. The cases append a path to it where they
  // need one.
  const std::string row = "0000000000000000: 00000002 00000000 00010000 0001 01 12345";
  const std::string modern = "Num       RefCount Protocol Flags    Type St Inode Path\n";
  const std::string old = " Num RefCount Protocol Flags Type St Inode Path\n";
  struct Case {
    const char *name;
    std::string text;
    // The result is 1 only if the whole table could be understood. An unknown path form, a short
    // row, a missing column, a missing last newline or an empty file gives 0, because a socket in
    // use might otherwise be overlooked.
    int ok;
    int left;  // candidates left to remove
  } cases[] = {
      {"modern header, still bound", modern + row + " /var/tmp/.vn_vq_4242_0\n", 1, 1},
      {"old header, not bound", old + row + "\n" + row + " @abstract\n", 1, 2},
      {"private and public paths", modern + row + " private/x\n" + row + " public/y\n", 1, 2},
      {"relative path", modern + row + " foo\n", 0, 2},
      {"short line", modern + "0000: 00000002\n", 0, 2},
      {"column renamed", "Num RefCount Protocol Flags Type State Inode Path\n" + row + "\n", 0, 2},
      {"no final newline", modern + row, 0, 2},
      {"empty", "", 0, 2},
  };
  for (const auto &c : cases) {
    char path[] = "/tmp/vn_unix_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_EQ(write(fd, c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
    close(fd);
    // Built anew for each case, since the call drops entries that are still bound and lowers n. In
    // the first case 4242 is in the table, so just one candidate remains.
    stale_sock list[2] = {{4242, "/var/tmp/.vn_vq_4242_0"}, {4243, "/var/tmp/.vn_vq_4243_7"}};
    int n = 2;
    std::string log = captured([&] { EXPECT_EQ(verify_residual_client_sock_files_from(path, list, &n), c.ok) << c.name; });
    unlink(path);
    if (c.ok) EXPECT_EQ(n, c.left) << c.name;
    else EXPECT_NE(log.find("2610-218"), std::string::npos) << c.name;
  }
  // With no candidates there is nothing to verify, so the call succeeds although the table does
  // not exist. With one candidate the same path is a failure with its own message.
  stale_sock none[1];
  int zero = 0;
  EXPECT_EQ(verify_residual_client_sock_files_from("/nonexistent", none, &zero), 1);
  stale_sock one[1] = {{1, "/var/tmp/.vn_vq_1_0"}};
  int n1 = 1;
  std::string log = captured([&] { EXPECT_EQ(verify_residual_client_sock_files_from("/nonexistent", one, &n1), 0); });
  EXPECT_NE(log.find("2610-222"), std::string::npos);
}

}  // namespace
