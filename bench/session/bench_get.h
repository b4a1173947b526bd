// The get-by-handle loop of the broker benchmarks: one attribute of one resource asked through
// kvqd per iteration; the message sizes measured go to `req` and `rsp` (for the anchor of the
// same sizes) and to the counters.
#ifndef VN_BENCH_SESSION_GET_H
#define VN_BENCH_SESSION_GET_H

#include <benchmark/benchmark.h>

#include <vector>

#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace bench_io {

inline void time_get(benchmark::State &st, vq_sess_hndl_t s, const vn_resource_handle_t &h, const char *attr,
                     size_t &req, size_t &rsp) {
  const char *names[] = {attr};
  vq::wire::Bytes q;
  vq::wire::query_handle(q, false, h, {names, 1});
  std::vector<vq::Record> out;
  for (auto _ : st) {
    out.clear();
    if (vq::call(s, {{q}}, 0, out) != 0 || out.empty() || out[0].u32(32) != 0) {
      st.SkipWithError("get failed");
      return;
    }
  }
  req = vq::build_message(22, 1, 0, {{q}}).size();
  rsp = 32;
  for (const vq::Record &r : out) rsp += r.bytes.size();
  st.counters["req_bytes"] = double(req);
  st.counters["rsp_bytes"] = double(rsp);
}

}  // namespace bench_io

#endif
