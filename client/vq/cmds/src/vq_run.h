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
  wire::RspBlock b(sizeof(T), 1, r.size());
  if (!b.ok()) return nullptr;
  dec(r.data(), r.size(), r.order, b, *static_cast<T *>(b.entry(0)));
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

// A record's block of its own made on the thread that read it (Record::made of a waited
// message's handler); freed with the record unless a handler took it.
struct MadeBlock {
  void *block = nullptr;
  MadeBlock() = default;
  MadeBlock(const MadeBlock &) = delete;
  MadeBlock &operator=(const MadeBlock &) = delete;
  ~MadeBlock() { wire::RspBlock::free_block(block); }
};

// Makes a record's block where it lies in the reply (null: it comes as it is).
using MakeFn = std::function<std::shared_ptr<void>(const RecordView &)>;

template <class T>
MakeFn block_maker(Dec<T> dec) {
  return [dec](const RecordView &v) -> std::shared_ptr<void> {
    wire::RspBlock b(sizeof(T), 1, v.size);
    if (!b.ok()) return nullptr;
    dec(v.data, v.size, v.order, b, *static_cast<T *>(b.entry(0)));
    auto m = std::make_shared<MadeBlock>();
    m->block = b.release();
    return m;
  };
}

// The record's block: the one made ahead (now the caller's), else decoded here; null when out
// of memory.
template <class T>
void *block_of(const Record &r, Dec<T> dec) {
  if (!r.made) return one_block<T>(r, dec);
  auto *m = static_cast<MadeBlock *>(r.made.get());
  void *p = m->block;
  m->block = nullptr;
  return p;
}

// Handles one record of its command (on the caller's or the dispatcher's thread); false
// when it ran out of memory.
using RecordFn = std::function<bool(vq_sess_hndl_t, const Record &)>;

// A handler that gives each record, as a block of its own, to the caller's callback; with
// block_maker<T> as its maker when waited for.
template <class T>
RecordFn to_callback(vq_rsp_cb_t *cb, void *arg, Dec<T> dec) {
  return [cb, arg, dec](vq_sess_hndl_t s, const Record &r) {
    void *p = block_of<T>(r, dec);
    if (!p) return false;
    cb(s, p, arg);
    return true;
  };
}

// Sends the commands as one message and runs handlers[i] for every record of command i that
// is handed out, on this thread, as they arrive. Returns the session's code (19 when the
// action time-out passed: no handler runs after that), or VQ_ENOMEM when a handler ran out of
// memory (the message is still read to its end). With makers[i] set, the large records of
// command i come made by it on the thread that read them (its handler takes MadeBlock's) when
// that thread has caught up with the input, up to kMadeAhead bytes of them ahead of the
// handlers.
constexpr size_t kMakeFrom = 2048;
constexpr size_t kMadeAhead = 1 << 20;
int run_wait(vq_sess_hndl_t s, std::vector<Command> cmds, uint16_t hdr_flags,
             const std::vector<RecordFn> &handlers, const std::vector<MakeFn> &makers = {});

// The detail of a failed wait's error.
inline const char *wait_detail(int rc, const char *otherwise) {
  return rc == VQ_ENOMEM ? "no memory for a response" : rc == VQ_ETIMEDOUT ? "the action time-out passed" : otherwise;
}

}  // namespace vq

#endif
