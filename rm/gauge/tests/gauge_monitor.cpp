// A monitoring client for the broker tests: registers for events by select string through the
// client library, once per expression (an expression names one attribute), and prints one line
// per event, "event SECONDS FLAGS ERRNUM NAME=VALUE ...", until it has N of them or the time is
// up (exit 1). When its dispatch call returns first (the session is gone), it prints
// "dispatch RC" and ends (exit 3).
// gauge_monitor CLASS SELECT N SECONDS EXPRESSION...
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vn/vq.h"
#include "vn/vq_cmds.h"

namespace {

std::atomic<int> seen{0};

void print_value(const vq_attribute_t &a) {
  const vn_value_t &v = a.vq_at_value;
  switch (a.vq_at_dtype) {
    case VN_INT32: std::printf(" %s=%" PRId32, a.vq_at_name, v.val_int32); break;
    case VN_UINT32: std::printf(" %s=%" PRIu32, a.vq_at_name, v.val_uint32); break;
    case VN_INT64: std::printf(" %s=%" PRId64, a.vq_at_name, v.val_int64); break;
    case VN_UINT64: std::printf(" %s=%" PRIu64, a.vq_at_name, v.val_uint64); break;
    case VN_FLOAT32: std::printf(" %s=%g", a.vq_at_name, double(v.val_float32)); break;
    case VN_FLOAT64: std::printf(" %s=%g", a.vq_at_name, v.val_float64); break;
    case VN_CHAR_PTR: std::printf(" %s=%s", a.vq_at_name, v.ptr_char ? v.ptr_char : ""); break;
    default: std::printf(" %s=?", a.vq_at_name); break;
  }
}

void on_event(vq_sess_hndl_t, vq_event_2_t *e, void *) {
  std::printf("event %" PRId64 ".%06u 0x%x 0x%x", e->vq_timestamp.vq_sec, e->vq_timestamp.vq_usec,
              e->vq_event_flags, e->vq_error.vq_errnum);
  for (uint32_t i = 0; i < e->vq_attr_count; ++i)
    if (e->vq_attrs[i].vq_at_name) print_value(e->vq_attrs[i]);
  std::printf("\n");
  std::fflush(stdout);
  ++seen;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: gauge_monitor CLASS SELECT N SECONDS EXPRESSION...\n");
    return 2;
  }
  const int want = std::atoi(argv[3]), seconds = std::atoi(argv[4]);
  vq_sess_hndl_t s = 0;
  if (int rc = vq_start_session_1(nullptr, 0, 0, &s)) {
    std::fprintf(stderr, "no session: %d\n", rc);
    return 1;
  }
  std::atomic<bool> dispatched{false};
  std::thread dispatcher([s, &dispatched] {
    int d = vq_dispatch_1(s, VQ_DISPATCH_UNTIL_END);
    if (!dispatched.exchange(true)) {
      std::printf("dispatch %d\n", d);
      std::fflush(stdout);
    }
  });
  int rc = 0;
  uint32_t err = 0;
  for (int i = 5; i < argc && rc == 0 && err == 0; ++i) {
    vq_reg_event_rsp_t *r = nullptr;
    rc = vq_reg_event_select_bp_2(s, &r, 0, argv[1], argv[2], nullptr, 0, argv[i], nullptr, on_event, nullptr);
    err = r ? r->vq_error.vq_errnum : ~0u;
    std::printf("registered %d 0x%x %s\n", rc, err, r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    std::fflush(stdout);
    vq_free_response_1(r);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (rc == 0 && err == 0 && seen < want && !dispatched && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool done = seen >= want;
  const bool lost = dispatched.exchange(true);  // from here on its return is the end's own
  vq_end_session_1(s);
  dispatcher.join();
  return done ? 0 : lost ? 3 : 1;
}
