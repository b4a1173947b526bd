// Event evaluation: one value change evaluated through evgen_eval (a predicate whose
// expression is false: no event) beside the bare evaluator call on the same compiled
// expression and value slots; and events per second, one value change true for 1,000
// registrations. Run by scripts/bench.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_tables.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_evgn.h"
#include "kvqd_inst_later.h"
#include "kvqd_reg.h"
#include "kvqd_utils.h"
#include "vn/cdef.h"
#include "vn/cu_expr.h"

namespace {

constexpr uint16_t kClass = 32;

struct World {
  rsrc_dattr_t dattr{};
  log_conn_cb_t lc{};
  rsrc_handle_cb_t owners[2]{};  // one resource per benchmark
  uint32_t next_id = 1;

  World() {
    setenv("VN_ROOT", ("/tmp/vn-evgn-bench-" + std::to_string(getpid())).c_str(), 1);
    init_handler_tables();
    engine_tables::make({"VN.BenchRM"}, {{kClass, 0, 0}});
    rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
    dattr.u_ra_name = const_cast<char *>("Level");
    dattr.ra_data_type = VN_INT32;
    dattr.ra_var_type = 2;
    cc->rc.u_rc_dattrs = &dattr;
    cc->rc.rc_num_dattrs = 1;
    cc->rc.u_rc_name = const_cast<char *>("ZRQ.Bench");
    lc.eye_catcher = LCCB_EYE;
    lc.version = 22;
    lc.socket = 3;  // a client's: replies are queued on the session, never written here
    lc.locale = const_cast<char *>("C");
    lc.reg_list.next = lc.reg_list.prev = &lc.reg_list;
    uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
    std::memcpy(lc.sess_values, words, sizeof words);
    for (uint32_t i = 0; i < 2; ++i) {
      owners[i].rh.header = kClass;
      owners[i].rh.id[3] = i + 1;
    }
  }

  cmd_trkng_blk_t *reg(const char *expr) {
    std::vector<uint8_t> cmd(48);
    auto put = [&](uint32_t off, uint32_t v) { std::memcpy(cmd.data() + off, &v, 4); };
    put(12, next_id++);
    put(28, 'd');
    put(36, 48);
    put(40, 0xFFFFFFFF);
    cmd.insert(cmd.end(), expr, expr + std::strlen(expr) + 1);
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    c->genus = 1;
    c->session = &lc;
    c->class_id = kClass;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, static_cast<int>(cmd.size()), 0);
    x->owner = c;
    x->slots_used = 1;
    x->slots[0].length = static_cast<uint32_t>(cmd.size());
    std::memcpy(x->slots[0].buf, cmd.data(), cmd.size());
    c->cmd_buf = x;
    if (reg_register(c, static_cast<const uint8_t *>(x->slots[0].buf), x->slots[0].length) != REG_TABLE_OK) std::abort();
    return c;
  }
  var_inst_t *assign(cmd_trkng_blk_t *c, int resource) {
    var_inst_t *v = inst_find_var_inst(kClass, 0, 'd', &owners[resource]);
    v->req_next = nullptr;
    uint32_t n = 0;
    reg_assgn_insts(c, static_cast<const uint8_t *>(c->cmd_buf->slots[0].buf), c->cmd_buf->slots[0].length, 0, v, 1,
                    &n);
    v->o.flags = VI_STARTED_R;
    return v;
  }
  // The replies queued since the last call are dropped (a writer would send them).
  void drop_replies() {
    free_xcb_queue(&lc.replies);
    response_queue.head = response_queue.tail = nullptr;
    lc.flags &= ~LCCB_F_RSPQ;
  }
};

World &world() {
  static World w;
  return w;
}

void set(var_inst_t *v, int32_t x) {
  v->o.value = vn_value_t{};
  v->o.value.val_int32 = x;
  v->o.eval_next = nullptr;
}

// One registration on its own variable: "Level > 100" over the value 5.
struct FalseCase {
  cmd_trkng_blk_t *c;
  var_inst_t *v;
};
FalseCase &false_case() {
  static FalseCase f = [] {
    World &w = world();
    FalseCase r{w.reg("Level > 100"), nullptr};
    r.v = w.assign(r.c, 0);
    set(r.v, 5);
    return r;
  }();
  return f;
}

void BM_EvalFalseThroughEvgen(benchmark::State &state) {
  FalseCase &f = false_case();
  for (auto _ : state) benchmark::DoNotOptimize(evgen_eval(&f.v->o, -1, 0));
}
BENCHMARK(BM_EvalFalseThroughEvgen)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_EvalFalseBareExec(benchmark::State &state) {
  FalseCase &f = false_case();
  const auto *expr = static_cast<const cu_expr_t *>(static_cast<event_reg_t *>(f.c->genus_blk)->expr);
  const cu_mem_funcs_t mem = {kvqd_mem_funcs.mem_malloc, kvqd_mem_funcs.mem_free, kvqd_mem_funcs.mem_realloc};
  const auto *slots = reinterpret_cast<const vn_value_t *>(&f.v->o.value);
  for (auto _ : state) {
    int result = 0;
    benchmark::DoNotOptimize(cu_exec_expr_1(expr, CU_EXPR_RELOC, slots, 4, &result, &mem));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EvalFalseBareExec)->Repetitions(9)->ReportAggregatesOnly(true);

// 1,000 registrations on one variable, each true for the new value: 1,000 event responses
// built and queued per change.
void BM_EventsThousandRegistrations(benchmark::State &state) {
  World &w = world();
  static var_inst_t *v = [&] {
    var_inst_t *last = nullptr;
    for (int i = 0; i < 1000; ++i) last = w.assign(w.reg("Level > 0"), 1);
    w.drop_replies();
    return last;
  }();
  int32_t x = 1;
  for (auto _ : state) {
    set(v, x++);
    benchmark::DoNotOptimize(evgen_eval(&v->o, -1, 0));
    state.PauseTiming();
    w.drop_replies();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EventsThousandRegistrations)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
