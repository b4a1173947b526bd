// drm_harvest_keyprobe: run in a rig node, fetches the public host key of the node at ADDR through
// HarvestKey (sessions offering mechanism "none" alone) ROUNDS times while, in another thread, the
// process keeps starting ordinary sessions to the same node (IP authentication: host-based
// mechanisms only) and reads a class only authenticated identities may read. It prints
//   key <hex>                     the key of each round (or "nokey")
//   error <id> <message>          each error of a round
//   auth <ok> <failed> <errnum>   the ordinary sessions' reads: how many succeeded, failed, and
//                                 the last failure's error number (a session start answered
//                                 with return code 2, start again, is tried again, not counted)
//
//   drm_harvest_keyprobe ADDR ROUNDS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>

#include "drm_harvest.h"
#include "vn/vq.h"

using namespace domainrm;

namespace {

std::string hex(const vn_binary_t* b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < b->length; ++i) {
    s += d[b->data[i] >> 4];
    s += d[b->data[i] & 15];
  }
  return s;
}

struct Read : RMACQueryResourcesCallbackV1 {
  uint32_t errnum = 0;
  int handleCallback(RMACResponseBaseV1* rsp) override {
    errnum = rsp->getErrorNumber();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: drm_harvest_keyprobe ADDR ROUNDS\n");
    return 2;
  }
  const char* addr = argv[1];
  const int rounds = std::atoi(argv[2]);
  RMACTrace::initializeRMACTrace();
  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, failed{0};
  std::atomic<uint32_t> last{0};
  std::mutex whyM;
  std::string why;  // the last failed session start
  std::thread other([&] {
    static const char* const attrs[] = {"Name"};
    while (!done) {
      try {
        RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, addr, 0, VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_IP_AUTHENTICATION,
                        30, 30);
        RMACQueryPersistentResAttrsRequestV1 req("ZRQ.Host", attrs, 1);
        Read r;
        s.submitRequest(&req, &r);
        const uint32_t e = req.isFailed() ? uint32_t(req.getErrorNumber()) : r.errnum;
        if (e) {
          ++failed;
          last = e;
        } else {
          ++ok;
        }
      } catch (const std::exception& e) {
        cu_error_t* x = vorn_rmf::RMMapExceptionToError(e);
        const int rc = x && x->cu_arg_cnt ? x->cu_args[0].cu_arg_value.cu_arg_int : -1;
        cu_rel_error_1(x);
        // Return code 2 asks for the start again (the engine retries it too): not a read.
        if (rc != 2) {
          ++failed;
          last = 0xFFFFFFFFu;
          std::lock_guard<std::mutex> g(whyM);
          why = "rc " + std::to_string(rc);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int i = 0; i < rounds; ++i) {
    KVQTargetVector v;
    auto* k = new HarvestKey("target", uint32_t(i));
    k->addIpAddr(addr, 0);
    v.addTarget(k);
    fetchHostKeys(v);
    if (k->getPubKey())
      std::printf("key %s\n", hex(k->getPubKey()).c_str());
    else
      std::printf("nokey\n");
    for (uint32_t e = 0; e < v.getNumErrors(); ++e) {
      const cu_error_t* x = v.getError(e);
      std::printf("error 0x%x %s\n", x ? unsigned(x->cu_error_id) : 0u, x && x->cu_msg_default ? x->cu_msg_default : "");
    }
    std::fflush(stdout);
  }
  // The ordinary sessions go on until at least one read answered after the last fetch.
  const int seen = ok + failed;
  for (int w = 0; w < 300 && ok + failed <= seen; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  other.join();
  std::printf("auth %d %d 0x%x %s\n", ok.load(), failed.load(), unsigned(last.load()), why.c_str());
  return 0;
}
