// A monitoring client of ZRQ.NetworkInterface for the class's broker test, in the run root of
// VN_ROOT:
//   netif_tool watch EXPR...   one registration on the class per expression ("registered I
//                              0x..."), then "event I ATTR VALUE" per event, until its input ends
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn_test_reg.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "watch") return 2;
  vq_sess_hndl_t s = 0;
  if (int rc = vq_start_session_1(nullptr, 0, 0, &s)) {
    std::printf("no session: %d\n", rc);
    return 1;
  }
  std::mutex mu;
  auto say = [&mu](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  std::thread dispatcher([s] { vq_dispatch_1(s, 1); });
  for (int i = 2; i < argc; ++i) {
    uint32_t id = 0;
    const std::string index = std::to_string(i - 2);
    int rc = vq::add_registration(
        s,
        [say, index](vq::Record rec) {
          vq_event_2_t* e = vn_test::decode_event(rec);
          if (!e) return say("event " + index + " undecodable");
          std::string line = "event " + index;
          for (uint32_t k = 0; k < e->vq_attr_count; ++k) {
            const vq_attribute_t& a = e->vq_attrs[k];
            line += std::string(" ") + (a.vq_at_name ? a.vq_at_name : "?");
            line += a.vq_at_dtype == VN_UINT32 ? " " + std::to_string(a.vq_at_value.val_uint32) : " -";
          }
          vq_free_response_1(e);
          say(line);
        },
        id);
    vq::wire::Bytes b;
    std::vector<vq::Record> out;
    if (rc == 0 &&
        !vn_test::reg_cmd(b, vn_test::kRegClassCode, id, 0, "ZRQ.NetworkInterface", nullptr, argv[i], nullptr))
      rc = -1;
    if (rc == 0) rc = vq::call(s, {{b}}, 0, out);
    char buf[64];
    std::snprintf(buf, sizeof buf, "registered %d 0x%x", i - 2, rc ? ~0u : out.empty() ? ~0u : out[0].u32(32));
    say(buf);
  }
  for (std::string line; std::getline(std::cin, line);) {
  }
  vq_end_session_1(s);
  dispatcher.join();
  return 0;
}
