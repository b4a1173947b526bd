// "PropagateConfig" from outside: a request to the answering side (Propagation::processMessage)
// or, built with DRM_PROP_FUZZ_ANSWER, an answer to the asking side (PropagateInfo). No input
// may end the process or leave the response uncompleted; a refused request starts nothing; an
// answer leaves the contacted entry to be tried again or done, and the table within its limits
// (node count, address count and length).
//
// Input: records until the end: a count byte (at most 40 elements), then per element a type
// byte and its value: 0 u32 (4 bytes big-endian), 1 u64 (8), 5 string (u8 length, bytes), any
// other a null string. An answer starts with its error number byte (0: none).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prop_host.h"
#include "vn/bytes.h"

using namespace domainrm;
using drmtest::Record;
using drmtest::Val;

namespace {

constexpr uint64_t kSelf = 0x1001, kB = 0x1002;

bool record(vn::Reader& r, Record& out) {
  uint8_t count = 0;
  if (!r.u8(count)) return false;
  count = uint8_t(count % 41);
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t t = 0;
    if (!r.u8(t)) break;
    switch (t) {
      case 0: {
        uint32_t v = 0;
        r.u32(v);
        out.push_back(drmtest::U32(v));
        break;
      }
      case 1: {
        uint64_t v = 0;
        r.u64(v);
        out.push_back(drmtest::U64(v));
        break;
      }
      case 5: {
        uint8_t n = 0;
        std::string s;
        if (r.u8(n) && !r.str(n, s)) s.clear();
        s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
        out.push_back(drmtest::Str(s));
        break;
      }
      default: out.push_back(drmtest::Null(VN_CHAR_PTR)); break;
    }
  }
  return true;
}

std::unique_ptr<Propagation> make(drmtest::FakeHost*& host) {
  auto h = std::make_unique<drmtest::FakeHost>();
  host = h.get();
  host->node(kSelf, {"10.0.0.1"});
  host->node(kB, {"10.0.0.2"});
  return std::make_unique<Propagation>(std::move(h), kSelf);
}

void checkTable(Propagation& p) {
  std::lock_guard<std::recursive_mutex> g(p.mutex());
  uint32_t n = 0;
  for (PropagTableEntry* e = p.getPropagTable(); e; e = e->pNext) {
    ++n;
    unsigned k = 0;
    for (NwInterfaceIp* a = e->pnwIp; a; a = a->pNext, ++k)
      if (a->ip.empty() || a->ip.size() > kPropMaxAddrLen) std::abort();
    if (k > kPropMaxAddrs && e->nodeId != kSelf && e->nodeId != kB) std::abort();
  }
  if (n > kPropMaxEntries || n != p.numEntries()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader r(data, size);
  drmtest::FakeHost* host = nullptr;
  auto p = make(host);
#ifndef DRM_PROP_FUZZ_ANSWER
  Record req;
  record(r, req);
  if (req.empty()) req.push_back(drmtest::U32(1));
  drmtest::Sd sd(req);
  drmtest::Sink sink;
  // Remote propagation begun here would start a thread: its start is what the test checks,
  // its run is stopped at once.
  p->processMessage(sd.sd, sink);
  if (!sink.completed) std::abort();
  if (!sink.errors.empty() && sink.errors[0] == 22 && (p->isActive() || p->getPropagTable())) std::abort();
  p->stopPropagation();
  checkTable(*p);
#else
  uint8_t errnum = 0;
  r.u8(errnum);
  std::vector<Record> recs;
  for (int i = 0; i < 64; ++i) {
    Record rec;
    if (!record(r, rec)) break;
    recs.push_back(std::move(rec));
  }
  p->initPropagTable(1);
  PropagTableEntry* e = nullptr;
  for (PropagTableEntry* x = p->getPropagTable(); x; x = x->pNext)
    if (x->nodeId == kB) e = x;
  if (!e) std::abort();
  // A few answers in a row, as several exchanges of one run give them.
  for (int round = 0; round < 3; ++round) {
    e->state = PROP_EXCHANGING;
    PropagateInfo cb(p.get(), e, "10.0.0.2", VQ_SESSION_OPTS_IP_AUTHENTICATION);
    drmtest::Answer a(recs, errnum == 0 ? 0 : errnum == 1 ? 6 : errnum == 2 ? 0x4000A : errnum == 3 ? 0x40010 : errnum);
    drmtest::answerAction(cb, "PropagateConfig", a);
    const uint16_t st = e->state;
    if (!(st == PROP_EXCHANGED || st == PROP_RETRY || (cb.ip_auth_failed && st == PROP_EXCHANGING))) std::abort();
    checkTable(*p);
  }
#endif
  return 0;
}
