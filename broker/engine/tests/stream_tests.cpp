// The send queue and the receive path of a manager connection, through a socket pair: what
// one loop turn frames and writes, suspension and resumption at the charge thresholds,
// results that close the connection, and the bound on dump files.
#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>

#include "engine_kit.h"
#include "kvqd_rminfo.h"

namespace {

using engine_kit::Engine;
using Bytes = std::vector<uint8_t>;

using engine_tables::stream_of;

// ASSERT_EQ needs a function returning void. A failure or short write leaves this helper but not
// the calling test.
void send_all(int fd, const Bytes &b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

// glob reports "no match" as an error, which counts as 0 files here. The zeroed structure lets
// globfree run in that case too.
size_t count_files(const std::string &pattern) {
  glob_t g{};
  size_t n = glob(pattern.c_str(), 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
  globfree(&g);
  return n;
}

// Adds nothing to Engine; it gives these tests a suite name of their own.
class Stream : public Engine {};

TEST_F(Stream, OneTurnSendsEverythingQueuedAsOneStream) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  int peer = connect(m);
  queue_client_ID_to_rm(m);
  kvq_queue_error_to_rm(m, 2, 0x1000);
  kvq_queue_recov_cmplt_to_rm(m, 32);
  // Queueing a message also puts the manager on the command queue, once for all three messages.
  EXPECT_EQ(command_queue.head, m);
  kvq_process_command_queue();
  Bytes s = read_stream(peer);
  EXPECT_EQ(codes(s), (std::vector<uint16_t>{0x1001, 0x1003, 0x1006}));
  // read_stream takes one stream at a time, so an empty second read shows that the three messages
  // shared a single frame.
  EXPECT_TRUE(read_stream(peer).empty()) << "one stream";
  EXPECT_EQ(command_queue.head, nullptr);
  EXPECT_FALSE(m->rm_flags & (RMF_ON_CMDQ | RMF_OUT_HELD));
  // The next turn frames only what came after.
  kvq_queue_error_to_rm(m, 2, 0x1001);
  kvq_process_command_queue();
  EXPECT_EQ(codes(read_stream(peer)), (std::vector<uint16_t>{0x1003}));
}

// Two thresholds keep the state from flapping: a charge above 262144 suspends, one below 131072
// resumes, and anything between leaves the state as it is. The test steps over both limits by one
// byte.
TEST_F(Stream, SuspendAbove256KAndResumeBelow128K) {
  make_managers(1, RM_PROP_IMPLICIT_SUSPEND);
  rsrc_mgr_ctrl *m = rms_[0];
  int peer = connect(m);
  // Responses held for the manager's clients are charged to it.
  auto charged = [&](uint32_t size) {
    // The source id and length are set before the charge, which goes to the manager with that id
    // and counts that length.
    xmit_cb_t *x = alloc_xcb(nullptr, 1, 16, 0);
    x->src_id = m->rm.rm_ID;
    x->total_length = size;
    kvq_charge_rm(x, 1);
    EXPECT_TRUE(x->flags & XCB_F_CHARGED);
    return x;
  };
  xmit_cb_t *big = charged(262144);
  // An empty stream carries no message; it gives the read path something to read, and the charge
  // is compared there.
  send_all(peer, stream_of({}));
  kvq_read_resmon_soc(reinterpret_cast<uintptr_t>(m));
  EXPECT_FALSE(m->rm_flags & RMF_SUSPENDED) << "262,144 bytes do not suspend";
  xmit_cb_t *one = charged(1);
  send_all(peer, stream_of({}));
  kvq_read_resmon_soc(reinterpret_cast<uintptr_t>(m));
  ASSERT_TRUE(m->rm_flags & RMF_SUSPENDED) << "262,145 do";
  EXPECT_FALSE(FD_ISSET(m->rm_socket, &read_select_mask)) << "the socket is not read";
  kvq_process_command_queue();
  EXPECT_EQ(codes(read_stream(peer)), (std::vector<uint16_t>{0x1009}));
  EXPECT_TRUE(read_stream(peer).empty()) << "the resume waits";
  // The resume message is held in the queue from the moment of suspension, and whatever is queued
  // later lines up behind it.
  EXPECT_TRUE(m->rm_flags & RMF_OUT_HELD);
  kvq_queue_error_to_rm(m, 2, 0x1000);  // queued meanwhile: waits too
  kvq_process_command_queue();
  EXPECT_TRUE(read_stream(peer).empty());

  // Release down to 131,072: still suspended; to 131,071: resumed.
  xmit_cb_t *part = charged(0);
  part->total_length = 131073;  // what the release will subtract
  free_xcb(part);
  EXPECT_EQ(m->rt->charge, 262145u - 131073u);
  EXPECT_TRUE(m->rm_flags & RMF_SUSPENDED) << "131,072";
  free_xcb(one);
  EXPECT_EQ(m->rt->charge, 131071u);
  EXPECT_FALSE(m->rm_flags & RMF_SUSPENDED) << "131,071";
  EXPECT_TRUE(FD_ISSET(m->rm_socket, &read_select_mask));
  ASSERT_TRUE(FD_ISSET(m->rm_socket, &write_select_mask));
  // Resuming asks for the socket to be writable; the test calls the registered handler itself, as
  // the select loop would.
  wsoc_call_tbl[m->rm_socket].handler(wsoc_call_tbl[m->rm_socket].arg);
  EXPECT_EQ(codes(read_stream(peer)), (std::vector<uint16_t>{0x100A}));
  EXPECT_EQ(codes(read_stream(peer)), (std::vector<uint16_t>{0x1003})) << "then what waited";
  EXPECT_FALSE(m->rm_flags & RMF_OUT_HELD);
  // big was charged with 262144, but 131071 is what remains, so its length is adjusted to bring
  // the charge to exactly 0.
  big->total_length = 131071;
  free_xcb(big);
  EXPECT_EQ(m->rt->charge, 0u);
}

TEST_F(Stream, ExplicitSuspendIsAnnouncedAsSuch) {
  make_managers(1, RM_PROP_EXPLICIT_SUSPEND);
  rsrc_mgr_ctrl *m = rms_[0];
  int peer = connect(m);
  m->rt = rm_rt(m);
  // The charge is set directly, with no block behind it, so nothing would ever subtract it; the
  // test resets it at the end.
  m->rt->charge = KVQ_CHARGE_SUSPEND + 1;
  send_all(peer, stream_of({}));
  kvq_read_resmon_soc(reinterpret_cast<uintptr_t>(m));
  kvq_process_command_queue();
  // The property picks the message: 0x1008 here, 0x1009 for the implicit kind.
  EXPECT_EQ(codes(read_stream(peer)), (std::vector<uint16_t>{0x1008}));
  m->rt->charge = 0;
}

TEST_F(Stream, ClosingResultsAndTheDumpBound) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  std::string dumps = root_ + KVQD_LOG_DIR + "/rmpe.*";
  // The second stream is 24 bytes long, as its first word says, yet the word at offset 16 also
  // says 24 where 8 bytes are left.
  struct {
    const char *what;
    Bytes stream;
    uint32_t code;
    bool dump;
  } cases[] = {
      {"segment exhausted: -2", stream_of({engine_kit::fixture("manager.2009")}), 301, false},
      {"message past the end", Bytes{24, 0, 0, 0, 1, 2, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0}, 1, true},
  };
  for (const auto &c : cases) {
    // The previous case ended with its connection cleaned, so each case connects again.
    int peer = connect(m);
    size_t before = count_files(dumps);
    send_all(peer, c.stream);
    kvq_read_resmon_soc(reinterpret_cast<uintptr_t>(m));
    // Reading marks the connection as closing and queues the error; the socket goes in the command
    // queue turn, after the error is written.
    EXPECT_TRUE(m->rm_flags & RMF_CLOSING) << c.what;
    kvq_process_command_queue();
    Bytes s = read_stream(peer);
    ASSERT_EQ(codes(s), (std::vector<uint16_t>{0x1003})) << c.what;
    uint32_t code = 0;
    // The error code is the 32-bit value at offset 56 of the stream sent.
    vn::Reader(s, kvqw::kOrder).peek_at(24 + 32, code);
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(m->rm_socket, -1) << c.what << ": cleaned after the write";
    EXPECT_EQ(count_files(dumps) - before, c.dump ? 1u : 0u) << c.what;
  }
  // What follows the closing stream in the same read keeps its framing: a stream cut after
  // its first bytes is completed by the next read and dropped, and the error still goes out.
  {
    int peer = connect(m);
    Bytes next = stream_of({engine_kit::fixture("manager.2009")});
    Bytes first = cases[1].stream;
    // The first write holds 24 bad bytes and 10 bytes of the next stream, so the read ends inside
    // that stream.
    first.insert(first.end(), next.begin(), next.begin() + 10);
    send_all(peer, first);
    kvq_read_resmon_soc(reinterpret_cast<uintptr_t>(m));
    ASSERT_TRUE(m->rm_flags & RMF_CLOSING);
    send_all(peer, Bytes(next.begin() + 10, next.end()));
    kvq_read_resmon_soc(reinterpret_cast<uintptr_t>(m));
    // No bytes of a partial stream are left over. Had the rest been taken as a new stream, its
    // framing would have been read from the wrong place.
    EXPECT_EQ(m->rt->rrecv, 0u) << "the cut stream was completed, not read from its middle";
    kvq_process_command_queue();
    Bytes s = read_stream(peer);
    ASSERT_EQ(codes(s), (std::vector<uint16_t>{0x1003})) << "one error: the stream after it was not taken";
    uint32_t code = 0;
    vn::Reader(s, kvqw::kOrder).peek_at(24 + 32, code);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(m->rm_socket, -1) << "cleaned after the write";
  }
  // However often a manager sends bad streams, only so many dumps are written.
  for (int i = 0; i < KVQ_DUMPS_PER_RM + 5; ++i) {
    // A fresh copy for every pass, because parse_rsp_msg gets a writable pointer.
    Bytes bad = cases[1].stream;
    parse_rsp_msg(m, bad.data(), static_cast<uint32_t>(bad.size()));
  }
  // Dumps written earlier in this test count towards the same bound, so it holds across
  // connections and not per connection.
  EXPECT_EQ(count_files(dumps), static_cast<size_t>(KVQ_DUMPS_PER_RM));
}

TEST_F(Stream, DumpFilesAreNewFilesOnly) {
  std::string dir = root_ + KVQD_LOG_DIR;
  std::string target = root_ + "/victim";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), (dir + "/rmpe.link").c_str()), 0);
  { std::ofstream(dir + "/rmpe.there") << "old"; }
  // A link at the chosen name makes the creation fail, and the file it points to keeps its
  // content.
  EXPECT_LT(kvq_create_dump_file((dir + "/rmpe.link").c_str()), 0) << "no link followed";
  EXPECT_LT(kvq_create_dump_file((dir + "/rmpe.there").c_str()), 0) << "no file reused";
  EXPECT_EQ(engine_kit::slurp(target), "keep");
  EXPECT_EQ(engine_kit::slurp(dir + "/rmpe.there"), "old");
  int fd = kvq_create_dump_file((dir + "/rmpe.new").c_str());
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat((dir + "/rmpe.new").c_str(), &st), 0);
  // The file is read-only for everyone, but the mode governs later opens; the descriptor returned
  // by the creation is not affected.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(Stream, AStopInTheMiddleOfAStreamEndsItsReading) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  int peer = connect(m);
  // The idle notification stops the (idle) manager: the connection is kept only to see it go;
  // the rest of the stream is not acted upon.
  send_all(peer, stream_of({engine_kit::fixture("manager.200C"), engine_kit::fixture("manager.2009"),
                            engine_kit::fixture("manager.200B.type3")}));
  // One read delivers three messages. The first one stops the manager, so the other two must have
  // no effect.
  kvq_read_resmon_soc(reinterpret_cast<uintptr_t>(m));
  EXPECT_TRUE(m->rm_flags & RMF_STOPPING);
  // A stop is not an error close: the connection no longer counts as connected, yet it is not
  // marked as closing either.
  EXPECT_FALSE(m->rm_flags & (RMF_CONNECTED | RMF_CLOSING));
  EXPECT_EQ(m->rt->seg_size, 0u) << "0x2009 after the stop was not taken";
  EXPECT_EQ(m->rt->rbuf, nullptr);
  // Closing the peer's end makes the next read see the end of the connection, which completes the
  // stop.
  close(peer);
  peers_.clear();
  // Called through the table, as the select loop would when the socket becomes readable.
  soc_call_tbl[m->rm_socket].handler(soc_call_tbl[m->rm_socket].arg);  // it closed its end
  EXPECT_FALSE(m->rm_flags & RMF_STOPPING);
  EXPECT_EQ(m->rm_socket, -1);
}

TEST_F(Stream, ConnectionEndDropsQueuedMessagesAndTakesAPendingIdentification) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  connect(m);
  // Queued and deliberately not sent, so that the clean-up finds a message to drop.
  queue_client_ID_to_rm(m);
  // Two are pending so that the count shows one end of connection taking exactly one: 2 becomes 1.
  rm_rt(m)->pending_idents = 2;
  kvq_connect_clean(m, 0);
  EXPECT_EQ(m->rt->sendq.head, nullptr);
  EXPECT_TRUE(m->rm_flags & RMF_DISCONNECTED);
  EXPECT_EQ(m->rt->pending_idents, 1u) << "one identification taken";
  EXPECT_TRUE(m->rm_flags & RMF_CONNECTING) << "and acted upon: connecting";
}

}  // namespace
