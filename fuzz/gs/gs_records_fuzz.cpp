// What gsd reads from its clients (socket records) and what the library reads from gsd
// (notifications, checked against a client's own group before any callback).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client.h"
#include "vn/gs_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vn::gs;
  {
    vn::Reader r(data, size);
    Request q;
    // What decodes re-encodes to the same bytes.
    if (decode_request(r, q) && encode_request(q) != std::vector<uint8_t>(data, data + size)) std::abort();
  }
  {
    vn::Reader r(data, size);
    Note n;
    if (decode_note(r, n)) {
      if (encode_note(n) != std::vector<uint8_t>(data, data + size)) std::abort();
      for (int state : {1, 2, 4}) {
        Target t;
        t.group = n.group.empty() ? "g" : n.group;
        t.provider = state != 4;
        t.state = state;
        t.id = 0x10010;
        check_note(t, n);
      }
    }
  }
  {
    vn::Reader r(data, size);
    Reply p;
    decode_reply(r, p);
  }
  return 0;
}
