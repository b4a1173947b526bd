// Every format the controller reads from another process: client frames (master), answers
// (libsxm), packet headers (daemons), reply datagrams (master) and subsystem requests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vn/sxm_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vn::sxm;
  std::span<const uint8_t> b(data, size);
  std::string err;
  if (auto f = decode_frame(b, err)) {
    // What decodes re-encodes to the same bytes.
    if (encode_frame(*f) != std::vector<uint8_t>(data, data + size)) std::abort();
    decode_subsys_request({reinterpret_cast<const uint8_t*>(f->body.data()), f->body.size()}, err);
  }
  decode_answer(b);
  if (auto h = decode_header(b)) {
    if (h->reply_path.size() > kReplyPathMax) std::abort();
  }
  if (auto r = decode_reply(b)) {
    if (r->record.size() > SXM_STAT_RECORD_MAX) std::abort();
  }
  decode_subsys_request(b, err);
  std::string_view s(reinterpret_cast<const char*>(data), size);
  read_reply_record(s);
  read_status_entry(b);
  return 0;
}
