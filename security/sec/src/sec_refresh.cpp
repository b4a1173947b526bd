// The authentication daemon's reload of its trusted host list cache, asked through the
// system resource controller.
#include <unistd.h>

#include <cstring>

#include "vn/sec_thl.h"
#include "vn/sxm.h"

extern "C" int sec_vncas_refresh(void) {
  unsigned char req[SXM_REQ_LEN] = {};
  short type = SXM_OBJ_SUBSYS, action = SXM_ACT_REFRESH;
  memcpy(req, &type, 2);  // the controller's records are in the machine's byte order
  memcpy(req + 2, &action, 2);
  memcpy(req + 8, "vncas", 5);
  unsigned char reply[SXM_REPLY_LEN];
  int cont = SXM_NEWREQUEST;
  sxm_rqhandle_t h = {-1, 0};
  int rc = 0;
  // Bounded: a master that keeps saying "more" is left after a few records.
  for (int i = 0; i < 16; ++i) {
    short len = sizeof reply;
    rc = sxmsrqt_r("", "vncas", 0, SXM_REQ_LEN, req, &len, reply, 0, &cont, &h);
    if (rc != 0 || cont == SXM_END) break;
  }
  if (h.fd > 0 && cont != SXM_END) close(h.fd);  // replies still pending: not waited for
  return rc == 0 ? 0 : 21;
}
