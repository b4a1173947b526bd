// What the command calls, groups and registrations of libvn_vq share: decoding one record into
// a response block of its own, and running a message whose records are handled on the
// caller's thread as they arrive.
#ifndef VN_VQ_RUN_H
#define VN_VQ_RUN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace vq {

template <class T>
using Dec = bool (*)(const uint8_t *, size_t, vn::Order, wire::RspBlock &, T &);

// One record into a block of one entry; the released block, or null when out of memory.
template <class T>
void *one_block(const Record &r, Dec<T> dec) {
  // Room for about the record's own size: a small record takes no whole chunk.
  wire::RspBlock b(sizeof(T), 1, r.bytes.size());
  if (!b.ok()) return nullptr;
  dec(r.bytes.data(), r.bytes.size(), r.order, b, *static_cast<T *>(b.entry(0)));
  return b.release();
}

// Records of one reply decoded together on the thread that read them, for a caller that puts
// every entry into one block of its own: the entries, and the block holding what they point
// to, which the caller's block adopts at its first entry.
template <class T>
struct Decoded {
  struct Entry {
    Decoded *from;
    T e;
  };
  wire::RspBlock block;
  std::unique_ptr<Entry[]> entries;
  explicit Decoded(size_t room) : block(sizeof(T), 1, room) {}
};

// The prepare step for Decoded entries; Record::made then points to its entry.
template <class T>
WaitSink::PrepareFn decode_run(Dec<T> dec) {
  return [dec](const RecordView *v, const size_t *, Record *out, size_t n) -> size_t {
    size_t room = 0;
    for (size_t i = 0; i < n; ++i) room += v[i].size;
    auto d = std::make_shared<Decoded<T>>(room);
    d->entries.reset(new (std::nothrow) typename Decoded<T>::Entry[n]);
    if (!d->block.ok() || !d->entries) return 0;
    size_t made = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!handed_out(v[i])) continue;
      auto &en = d->entries[made++];
      en.from = d.get();
      std::memset(static_cast<void *>(&en.e), 0, sizeof(T));
      dec(v[i].data, v[i].size, v[i].order, d->block, en.e);
      out[i].made = std::shared_ptr<void>(d, &en);
    }
    return made;
  };
}

// Handles one record of its command (on the caller's or the dispatcher's thread); false
// when it ran out of memory.
using RecordFn = std::function<bool(vq_sess_hndl_t, const Record &)>;

// A handler that gives each record, as a block of its own, to the caller's callback.
template <class T>
RecordFn to_callback(vq_rsp_cb_t *cb, void *arg, Dec<T> dec) {
  return [cb, arg, dec](vq_sess_hndl_t s, const Record &r) {
    void *p = one_block<T>(r, dec);
    if (!p) return false;
    cb(s, p, arg);
    return true;
  };
}

// Sends the commands as one message and runs handlers[i] for every record of command i that
// is handed out, on this thread, as they arrive. Returns the session's code (19 when the
// action time-out passed: no handler runs after that), or VQ_ENOMEM when a handler ran out of
// memory (the message is still read to its end).
int run_wait(vq_sess_hndl_t s, std::vector<Command> cmds, uint16_t hdr_flags,
             const std::vector<RecordFn> &handlers);

// The detail of a failed wait's error.
inline const char *wait_detail(int rc, const char *otherwise) {
  return rc == VQ_ENOMEM ? "no memory for a response" : rc == VQ_ETIMEDOUT ? "the action time-out passed" : otherwise;
}

}  // namespace vq

#endif
