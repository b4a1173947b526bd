// Queries the daemon answers itself, from the tracking block to the reply's records written to
// a Unix socket and read back, beside a bare echo of records of the same sizes over the same
// socket: a definitions query over 16 classes, and a query of one class attribute that a
// registration monitors. The query entry points are called directly (no router, no client
// library). Run by scripts/bench.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "engine_tables.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_inst_var.h"
#include "kvqd_query.h"
#include "kvqd_utils.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "vn/cdef.h"
#include "vn/pmsg.h"

namespace {

constexpr int kClasses = 16;
constexpr uint16_t kFirst = 32;

// The class tables built here keep raw pointers into this object (names, attr_name, dattr, vc), so
// it must neither move nor be destroyed while queries run. The static in setup() keeps it in
// place.
struct Setup {
  std::vector<std::string> names;
  log_conn_cb *lc;
  int s[2];
  rsrc_dattr_t dattr{};
  rsrc_variable_class_t vc{};
  char attr_name[8] = "OpState";
  Setup() {
    setenv("VN_ROOT", "/tmp/vn-query-bench", 1);
    init_handler_tables();
    std::vector<engine_tables::ClassDef> classes;
    std::vector<std::string> rms;
    for (int i = 0; i < kClasses; ++i) {
      // Ids run from 32 to 47, and the last field is the position of the name pushed on the next
      // line: i = 3 gives class 35 beside "VN.BenchRM3".
      classes.push_back({static_cast<uint16_t>(kFirst + i), 0, static_cast<uint16_t>(i)});
      rms.push_back("VN.BenchRM" + std::to_string(i));
    }
    engine_tables::make(rms, classes);
    // Sized before the loop takes data() pointers: growing the vector later could move the strings
    // and leave u_rc_name dangling.
    names.resize(kClasses);
    for (int i = 0; i < kClasses; ++i) {
      rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kFirst + i];
      names[i] = "VN.BenchClass" + std::to_string(i);
      cc->rc.u_rc_name = names[i].data();
      cc->class_rh.header = static_cast<uint16_t>(kFirst + i);
      cc->maps.push_back({static_cast<uint16_t>(kFirst + i), static_cast<uint16_t>(i), 1, 1});
      cc->node_ids_attr_id = -1;
    }
    lc = static_cast<log_conn_cb *>(kvqd_malloc_clear(sizeof(log_conn_cb)));
    lc->eye_catcher = LCCB_EYE;
    lc->socket = 99;
    lc->version = 22;
    lc->reply_order = vn_pmsg_host_order_code();
    // An empty circular list is a head linked to itself, not null pointers.
    lc->cmd_list.next = lc->cmd_list.prev = &lc->cmd_list;
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    // Writer and reader are the same thread, so a reply must fit into the socket buffers whole.
    // Otherwise writev would block with nobody left to read.
    int big = 1 << 20;
    setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(s[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Class 32's attribute 0, monitored by a registration and holding a value.
    rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kFirst];
    dattr.u_ra_name = attr_name;
    dattr.ra_data_type = VN_UINT32;
    dattr.ra_var_type = 2;
    dattr.u_ra_vclass = &vc;
    cc->rc.u_rc_dattrsC = &dattr;
    cc->rc.rc_num_dattrsC = 1;
    var_inst_t *v = inst_find_var_inst(kFirst, 0, 'D', &class_rt(kFirst)->class_rh);
    v->o.flags = VI_STARTED_R;
    // The union member written has to match the VN_UINT32 type given to the attribute above.
    v->o.value.val_uint32 = 42;
  }
};
Setup &setup() {
  static Setup s;
  return s;
}

// The reply's records, gathered into one write and read back whole.
size_t send_and_read(int s[2], const std::vector<iovec> &iov, std::vector<uint8_t> &in) {
  size_t total = 0;
  for (const iovec &v : iov) total += v.iov_len;
  // A short write counts as a failure too, since the read loop below waits for exactly total
  // bytes.
  if (writev(s[0], iov.data(), static_cast<int>(iov.size())) != static_cast<ssize_t>(total)) std::abort();
  in.resize(total);
  // A stream socket may hand the bytes back in pieces, so got advances until the whole reply is
  // in. End of file or an error aborts the run.
  for (size_t got = 0; got < total;) {
    ssize_t n = read(s[1], in.data() + got, total - got);
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  return total;
}

// Leaves out slots 0 and 1: with slots_used at 18, 16 entries result. The entries point into the
// reply buffer and are valid only until drop_reply.
std::vector<iovec> reply_iov(log_conn_cb *lc) {
  std::vector<iovec> iov;
  xmit_cb_t *x = lc->reply_cur;
  for (uint32_t i = 2; i < x->slots_used; ++i) iov.push_back({x->slots[i].buf, x->slots[i].length});
  return iov;
}
// Must follow each query once its bytes are used. Clearing reply_cur and both queue ends keeps the
// next query from reaching the freed buffer.
void drop_reply(log_conn_cb *lc) {
  free_xcb(lc->reply_cur);
  lc->reply_cur = nullptr;
  response_queue.head = response_queue.tail = nullptr;
}

// A definitions query of every class, as routing hands it over.
cmd_trkng_blk_t *qdef_block(log_conn_cb *lc) {
  cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
  ctb->genus = CTB_GENUS_QDEF;
  ctb->class_id = 0x1FFF;
  ctb->session = lc;
  ctb->targets[0] = {0, 16, 1, kClasses};
  // Matches the 16 entries of the list below and the count in targets[0].
  ctb->outstanding = kClasses;
  // Header and entries share one allocation. The caller releases it with std::free after the query
  // and nulls hlist[0].
  auto *q = static_cast<qdef_list_t *>(kvqd_malloc_clear(sizeof(qdef_list_t) + sizeof(qdef_entry_t) * kClasses));
  q->eye_catcher = QDL_EYE;
  q->count = kClasses;
  for (int i = 0; i < kClasses; ++i) q->entries[i] = {static_cast<uint16_t>(kFirst + i), 1, 1};
  ctb->hlist[0] = q;
  return ctb;
}

// A query of class 32's attribute 0 (class level).
cmd_trkng_blk_t *dattr_block(log_conn_cb *lc) {
  cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
  ctb->genus = CTB_GENUS_QDA;
  ctb->class_id = kFirst;
  ctb->session = lc;
  ctb->flags |= CTB_F_CLASS_LEVEL;
  ctb->targets[0] = {0, 14, 1, 1};
  ctb->outstanding = 1;
  // The command is built by hand in one 32-byte slot, so slots_used and the slot's length are set
  // here as well. Eight 4-byte words fill it exactly, and the first word repeats that length.
  xmit_cb_t *x = alloc_xcb(nullptr, 1, 32, 0);
  x->owner = ctb;
  x->slots_used = 1;
  x->slots[0].length = 32;
  ctb->cmd_buf = x;
  const uint32_t words[8] = {32, 0x400003B, 1, 'D', 28, 1, 0, 1};
  std::memcpy(x->slots[0].buf, words, sizeof words);
  return ctb;
}

// The timed loop covers the whole life of a query: building the block, answering, freeing, the
// trip over the socket and dropping the reply.
void run_query(benchmark::State &state, bool definitions) {
  Setup &st = setup();
  std::vector<uint8_t> in;
  size_t bytes = 0;
  for (auto _ : state) {
    cmd_trkng_blk_t *ctb = definitions ? qdef_block(st.lc) : dattr_block(st.lc);
    if (definitions) {
      query_qdef_rsrc_class(ctb);
      std::free(ctb->hlist[0]);
      // Nulled before free_ctb_check so that the block does not carry a pointer to freed memory.
      ctb->hlist[0] = nullptr;
    } else {
      query_d_local(ctb);
    }
    free_ctb_check(ctb);
    // The block is already gone here. The reply is reached through the connection's reply_cur, so
    // it outlives the block.
    bytes += send_and_read(st.s, reply_iov(st.lc), in);
    drop_reply(st.lc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same record sizes, made once, only echoed.
void run_echo(benchmark::State &state, bool definitions) {
  Setup &st = setup();
  cmd_trkng_blk_t *ctb = definitions ? qdef_block(st.lc) : dattr_block(st.lc);
  if (definitions) {
    query_qdef_rsrc_class(ctb);
    std::free(ctb->hlist[0]);
    ctb->hlist[0] = nullptr;
  } else {
    query_d_local(ctb);
  }
  free_ctb_check(ctb);
  // Copies are needed because drop_reply frees the slots that the iovecs point into.
  std::vector<std::vector<uint8_t>> recs;
  for (const iovec &v : reply_iov(st.lc))
    recs.emplace_back(static_cast<uint8_t *>(v.iov_base), static_cast<uint8_t *>(v.iov_base) + v.iov_len);
  drop_reply(st.lc);
  std::vector<iovec> iov;
  // Taken by reference, so the iovecs point at the buffers in recs, which stays unchanged from
  // here on.
  for (auto &r : recs) iov.push_back({r.data(), r.size()});
  std::vector<uint8_t> in;
  size_t bytes = 0;
  // Sends as many records of the same sizes as the query does, so the gap between the two rows is
  // the cost of making and releasing the reply.
  for (auto _ : state) bytes += send_and_read(st.s, iov, in);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_DefinitionsQuery(benchmark::State &state) { run_query(state, true); }
void BM_DefinitionsEcho(benchmark::State &state) { run_echo(state, true); }
void BM_MonitoredAttributeQuery(benchmark::State &state) { run_query(state, false); }
void BM_MonitoredAttributeEcho(benchmark::State &state) { run_echo(state, false); }
// Each query row is followed by its echo, to be read as a pair. Only the aggregates over five
// repetitions are printed.
BENCHMARK(BM_DefinitionsQuery)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DefinitionsEcho)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MonitoredAttributeQuery)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MonitoredAttributeEcho)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
