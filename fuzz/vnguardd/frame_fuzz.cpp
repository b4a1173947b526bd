// A client's bytes through a socketpair into the framed receive, then the unmarshalling and
// the registry's verdict, as a worker takes them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "cas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    cas__no_of_services = 1;
    return cas__registry_init() == 0;
  }();
  if (!ready || size > 1 << 16) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int buf = 1 << 18;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (write(sv[0], data, size) != static_cast<ssize_t>(size)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  close(sv[0]);  // the peer has said all it will: a short frame ends at once
  sec_buffer_s in{0, nullptr};
  if (_cas__receive_data(sv[1], 1, &in) == 0) {
    cas_xdata_s m;
    if (cas__unmarshal_xdata(&in, &m) == 0) {
      cas_handler_t h = nullptr;
      cas__select_service_handler(&m, &h);
      sec_buffer_s out{0, nullptr};
      if (cas__marshal_xdata(&m, &out) == 0) cas__release_buffer(&out);
      cas__release_xdata(&m);
    }
    cas__release_buffer(&in);
  }
  close(sv[1]);
  cu_set_no_error_1();
  return 0;
}
