// A subsystem that answers the controller with reply records it builds itself, the way the
// authentication daemon does (its text in the record's object text), for sxmctl's tests.
// Requests: refresh fails with an object text; 310 one informational record with an object
// text, then success with another; 311 fails with both an object text and a message; stop
// ends it; others are not its own.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/sxm.h"
#include "vn/sxm_proto.h"

namespace {

using vn::sxm::make_reply_record;

void answer(void* hdr, int16_t rc, const char* msg, const char* objtext, int cont) {
  std::string rec = make_reply_record(rc, SXM_OBJ_SUBSYS, "raw", msg, objtext);
  sxmsrpy(hdr, rec.data(), static_cast<int>(rec.size()), cont);
}

}  // namespace

int main() {
  std::vector<char> buf(SXM_HDR_LEN + SXM_REQ_LEN + SXM_REQ_TEXT_MAX);
  while (true) {
    ssize_t n = recv(0, buf.data(), buf.size(), 0);
    if (n < 0) return 1;
    vn::Reader r(buf.data(), static_cast<size_t>(n), vn::host_order());
    uint16_t action = 0;
    if (!r.seek(SXM_PKT_ACTION) || !r.u16(action)) continue;
    void* hdr = sxmrrqs(buf.data());
    if (!hdr) continue;
    switch (static_cast<int16_t>(action)) {
      case SXM_ACT_STOP:
        answer(hdr, 0, "", "", SXM_END);
        return 0;
      case SXM_ACT_REFRESH: answer(hdr, -1, "", "2649-004 Configuration file error.", SXM_END); break;
      case 310:
        answer(hdr, 0, "", "first of two\n", SXM_CONTINUED);
        answer(hdr, 0, "", "second of two", SXM_END);
        break;
      case 311: answer(hdr, -1, "and a message", "an object text", SXM_END); break;
      default: answer(hdr, static_cast<int16_t>(SXM_ENOTSUPP), "", "", SXM_END);
    }
  }
}
