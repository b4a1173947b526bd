// A monitoring client for the broker tests: registers for events of a class by select string,
// once per expression, and prints one line per event, "event FLAGS ERRNUM ATTR=[e0|e1|...]"
// with each structured element as TYPE:VALUE, until it has N events or the time is up (exit 1).
// With -r it survives the broker's restart: a lost session is started again and the
// registrations made again ("reconnected" is printed each time). A line on standard input
// ("quit") ends it early; then its registrations end with its session.
// react_monitor [-r] CLASS SELECT N SECONDS EXPRESSION...
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vn/vq.h"
#include "vn/vq_cmds.h"

namespace {

std::atomic<int> seen{0};
std::mutex outM;

std::string scalar(int32_t t, const vn_value_t& v) {
  char b[128];
  switch (t) {
    case VN_INT32: snprintf(b, sizeof b, "%" PRId32, v.val_int32); break;
    case VN_UINT32: snprintf(b, sizeof b, "%" PRIu32, v.val_uint32); break;
    case VN_INT64: snprintf(b, sizeof b, "%" PRId64, v.val_int64); break;
    case VN_UINT64: snprintf(b, sizeof b, "%" PRIu64, v.val_uint64); break;
    case VN_FLOAT32: snprintf(b, sizeof b, "%g", double(v.val_float32)); break;
    case VN_FLOAT64: snprintf(b, sizeof b, "%g", v.val_float64); break;
    case VN_CHAR_PTR: {
      // One event a line: line ends inside texts are written as \n.
      std::string t;
      for (const char* p = v.ptr_char ? v.ptr_char : ""; *p; ++p) t += *p == '\n' ? std::string("\\n") : std::string(1, *p);
      return t;
    }
    case VN_CHAR_PTR_ARRAY:
    case VN_INT32_ARRAY: {
      std::string s = "{";
      for (uint32_t i = 0; v.ptr_array && i < v.ptr_array->element_count; ++i) {
        if (i) s += ",";
        s += scalar(t == VN_INT32_ARRAY ? VN_INT32 : VN_CHAR_PTR, v.ptr_array->elements[i]);
      }
      return s + "}";
    }
    case VN_RSRC_HANDLE_PTR: return "rh";
    default: return "?";
  }
  return b;
}

void on_event(vq_sess_hndl_t, vq_event_2_t* e, void*) {
  std::string line = "event 0x" + std::to_string(e->vq_event_flags) + " " + std::to_string(e->vq_error.vq_errnum);
  char b[32];
  snprintf(b, sizeof b, "event 0x%x 0x%x", e->vq_event_flags, e->vq_error.vq_errnum);
  line = b;
  for (uint32_t i = 0; i < e->vq_attr_count; ++i) {
    const vq_attribute_t& a = e->vq_attrs[i];
    if (!a.vq_at_name) continue;
    line += " ";
    line += a.vq_at_name;
    line += "=";
    if (a.vq_at_dtype == VN_SD_PTR) {
      line += "[";
      const vn_structured_data_t* sd = a.vq_at_value.ptr_sd;
      for (uint32_t k = 0; sd && k < sd->element_count; ++k) {
        if (k) line += "|";
        line += std::to_string(sd->elements[k].data_type) + ":" + scalar(sd->elements[k].data_type, sd->elements[k].value);
      }
      line += "]";
    } else {
      line += scalar(a.vq_at_dtype, a.vq_at_value);
    }
  }
  {
    std::lock_guard<std::mutex> g(outM);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  vq_free_response_1(e);
  ++seen;
}

bool registerAll(vq_sess_hndl_t s, char** exprs, int n, const char* cls, const char* sel) {
  for (int i = 0; i < n; ++i) {
    vq_reg_event_rsp_t* r = nullptr;
    int rc = vq_reg_event_select_bp_2(s, &r, 0, cls, sel, nullptr, 0, exprs[i], nullptr, on_event, nullptr);
    uint32_t err = r ? r->vq_error.vq_errnum : ~0u;
    {
      std::lock_guard<std::mutex> g(outM);
      std::printf("registered %d 0x%x %s\n", rc, err, r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
      std::fflush(stdout);
    }
    vq_free_response_1(r);
    if (rc || err) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool reconnect = argc > 1 && std::strcmp(argv[1], "-r") == 0;
  if (reconnect) --argc, ++argv;
  if (argc < 6) {
    std::fprintf(stderr, "usage: react_monitor [-r] CLASS SELECT N SECONDS EXPRESSION...\n");
    return 2;
  }
  const int want = std::atoi(argv[3]), seconds = std::atoi(argv[4]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> quit{false};
  std::thread input([&] {
    char buf[64];
    while (!quit) {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        if (read(0, buf, sizeof buf) <= 0 || std::strncmp(buf, "quit", 4) == 0) quit = true;
      }
    }
  });
  bool ok = true;
  while (!quit && seen < want && std::chrono::steady_clock::now() < end) {
    vq_sess_hndl_t s = 0;
    if (vq_start_session_1(nullptr, 0, 0, &s) != 0) {
      if (!reconnect) {
        ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    std::atomic<int> drc{0};
    std::atomic<bool> ended{false};
    std::thread dispatcher([&] {
      drc = vq_dispatch_1(s, VQ_DISPATCH_UNTIL_END);
      ended = true;
    });
    if (!registerAll(s, argv + 5, argc - 5, argv[1], argv[2])) {
      ok = false;
      quit = true;
    }
    while (!quit && !ended && seen < want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vq_end_session_1(s);
    dispatcher.join();
    if (!reconnect || quit || seen >= want) break;
    std::printf("reconnected\n");
    std::fflush(stdout);
  }
  quit = true;
  input.join();
  return ok && (seen >= want || want == 0) ? 0 : 1;
}
