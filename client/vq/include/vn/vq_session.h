// The request layer of libvn_vq that the command calls are built on: framing of command
// messages, the pending-command table filled by the session's reader thread, event
// registrations, and the dispatch queue run by vq_dispatch_1.
#ifndef VN_VQ_SESSION_H
#define VN_VQ_SESSION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vn/bytes.h"
#include "vn/vq.h"

namespace vq {

// Handles of sessions and command groups: slot index + 1 in the low 16 bits, a generation in
// the high 16, so a stale handle is recognised instead of reaching a freed object.
template <class T>
class HandleTable {
 public:
  // 0 when every slot is taken.
  uint32_t add(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> g(mu_);
    size_t i = 0;
    while (i < slots_.size() && slots_[i].p) ++i;
    if (i == slots_.size()) {
      if (slots_.size() >= 0xFFFF) return 0;
      slots_.emplace_back();
    }
    Slot &sl = slots_[i];
    if (++sl.gen == 0) sl.gen = 1;
    sl.p = std::move(p);
    return (static_cast<uint32_t>(sl.gen) << 16) | static_cast<uint32_t>(i + 1);
  }
  // The object of a live handle (taken out of the table with `remove`), else null.
  std::shared_ptr<T> find(uint32_t h, bool remove = false) {
    std::lock_guard<std::mutex> g(mu_);
    uint32_t i = h & 0xFFFF;
    if (i == 0 || i > slots_.size()) return nullptr;
    Slot &sl = slots_[i - 1];
    if (sl.gen != (h >> 16) || !sl.p) return nullptr;
    auto p = sl.p;
    if (remove) sl.p.reset();
    return p;
  }

 private:
  struct Slot {
    uint16_t gen = 0;
    std::shared_ptr<T> p;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
};

// One response record as received, in the broker's byte order.
struct Record {
  std::vector<uint8_t> bytes;
  vn::Order order;
  // What the waiting caller's sink made of the record on the thread that read it
  // (WaitSink::prepare_with); such a record is handed out and comes without its bytes.
  std::shared_ptr<void> made{};
  // What a made record counts against the waiting sink's cap (WaitSink::prepare_with).
  uint32_t ahead = 0;
  // For a sink that shares (Sink::shares): the record where it came, in the buffer of the reply
  // message, which it holds; `bytes` then stays empty.
  std::shared_ptr<const uint8_t> in{};
  size_t in_size = 0;
  const uint8_t *data() const { return in ? in.get() : bytes.data(); }
  size_t size() const { return in ? in_size : bytes.size(); }
  // 0xFFFFFFFF when outside the record. Inline: sorting a reply reads a few words of each.
  uint32_t u32(size_t off) const {
    if (off + 4 > size()) return 0xFFFFFFFFu;
    uint32_t v;
    std::memcpy(&v, data() + off, 4);
    return order == vn::host_order() ? v : __builtin_bswap32(v);
  }
};

// A record where the reply that brought it lies, valid while the reading thread sorts that
// reply.
struct RecordView {
  const uint8_t *data;
  size_t size;
  vn::Order order;
  uint32_t u32(size_t off) const {
    if (off + 4 > size) return 0xFFFFFFFFu;
    uint32_t v;
    std::memcpy(&v, data + off, 4);
    return order == vn::host_order() ? v : __builtin_bswap32(v);
  }
};

// Empty completion records (flag 0x2 without an error) only close a command.
bool handed_out(const Record &r);
bool handed_out(const RecordView &r);

// One command to send: its bytes from offset 0 (the identifier word at 8 is filled in).
struct Command {
  std::vector<uint8_t> bytes;
};

// The message header and command offsets for commands laid end to end (each padded to 8).
std::vector<uint8_t> build_message(uint8_t version, uint32_t seq, uint16_t flags,
                                   const std::vector<Command> &cmds);

// Takes the records of one sent message as they arrive. Its calls come with the session's
// lock held (from the reader thread, or the thread that loses or ends the session), so they
// only store; what they return, when set, is queued for the session's dispatcher.
class Sink {
 public:
  virtual ~Sink() = default;
  // Command `index` (its position in the message) got a record; `final` on its last one.
  virtual std::function<void()> record(size_t index, Record rec, bool final) = 0;
  // Called once: 0 when every command had its final record, VQ_ESENTINTRPT when the
  // connection broke first, VQ_ESESSEND when the session was ended (nothing is queued then).
  virtual std::function<void()> finish(int rc) = 0;
  // After the records of one reply message were handed over (the lock still held), so a
  // waiter takes them, and wakes, once.
  virtual void flush() {}
  // A sink that prepares its records: prepare() gets each run of its records in a reply, with
  // the index of each one's command, on the thread that read the reply and without the
  // session's lock, before they are sorted (and before record() sees them); it may set
  // out[i].made, which then goes instead of the bytes. It runs for one reply at a time, and
  // may also see records that are dropped later (a command given up meanwhile). With
  // caught_up_only(), only a reply read when no more input waited is prepared: the reader
  // reads on first, so that the broker's writes do not back up behind the preparing.
  virtual bool prepares() const { return false; }
  virtual bool caught_up_only() const { return false; }
  // A sink whose records may come as they lie in the reply message (Record::in), not copied
  // out of it: every reader of its records goes through Record::data() and size().
  virtual bool shares() const { return false; }
  virtual void prepare(const RecordView *, const size_t *, Record *, size_t) {}
};

// A sink for a caller that waits: records are kept in arrival order for next().
class WaitSink : public Sink {
 public:
  struct Item {
    size_t index;
    Record rec;
    bool final;
  };
  std::function<void()> record(size_t index, Record rec, bool final) override;
  std::function<void()> finish(int rc) override;
  void flush() override;
  // Blocks for the next record (true) or the end of the message (false, with its code).
  // Once armed, a message not complete at the deadline ends with VQ_ETIMEDOUT.
  bool next(Item &item, int &rc);
  // `abandon` (called once, without the sink's lock) takes the message's commands out of the
  // pending table so that nothing reaches the sink after it; false when the message was
  // complete first.
  void arm(std::chrono::steady_clock::time_point deadline, std::function<bool()> abandon);
  // Set before the message is sent, for a waiter that reads the session's input itself while
  // no other thread does: lead(true) reads until records came for this sink, or takes a place
  // in line and returns (turn() then wakes the waiter); lead(false) gives the place up.
  void lead_with(std::function<void(bool)> lead) { lead_ = std::move(lead); }
  bool leads() const { return bool(lead_); }
  // Before the message is sent: room for the records of its `n` commands.
  void expect(size_t n) { staged_.reserve(n); }
  // Set before the message is sent: the work on each record handed out that the caller's loop
  // would do first (decoding it), done on the thread that read it while the caller works on
  // earlier ones. It sets `made` of the records it takes and returns how many; records it
  // leaves come as they are. At most `ahead` records made and not yet taken by next() wait
  // (with `bytes`, records of that many bytes as received, the one that passes it included):
  // past that the records come as they are, so that what was made ahead stays bounded.
  using PrepareFn = std::function<size_t(const RecordView *, const size_t *index, Record *, size_t)>;
  static constexpr size_t kAhead = 16384;
  void prepare_with(PrepareFn fn, size_t ahead = kAhead, bool bytes = false, bool caught_up = false) {
    prep_ = std::move(fn);
    ahead_cap_ = ahead;
    ahead_bytes_ = bytes;
    caught_up_ = caught_up;
  }
  bool prepares() const override { return bool(prep_); }
  // Set before the message is sent: the records come in the reply's buffer (Sink::shares).
  void share() { share_ = true; }
  bool shares() const override { return share_; }
  bool caught_up_only() const override { return caught_up_; }
  void prepare(const RecordView *v, const size_t *index, Record *out, size_t n) override;
  void turn();        // the input is free for this waiter (the session's lock held)
  bool has_news();    // records or the end are there (the session's lock held)

 private:
  std::vector<Item> staged_;  // records of the reply being sorted (under the session's lock)
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;  // handed over, not yet taken
  bool waiting_ = false;     // the consumer sleeps on cv_
  bool done_ = false;
  int rc_ = 0;
  std::atomic<bool> ended_{false};  // the session was ended: what was taken is dropped too
  std::chrono::steady_clock::time_point deadline_;
  std::function<bool()> abandon_;  // set while the wait is timed
  std::function<void(bool)> lead_;
  bool turn_ = false;
  // The consumer's side: a whole hand-over taken at once, read from `pos_`.
  std::vector<Item> taken_;
  size_t pos_ = 0;
  PrepareFn prep_;
  size_t ahead_cap_ = kAhead;
  bool ahead_bytes_ = false;
  bool caught_up_ = false;
  bool share_ = false;
  std::atomic<size_t> ahead_{0};  // records (or their bytes) made and not yet taken
};

// Sends the commands as one message; records go to the sink as they arrive. `ids`, when
// given, receives each command's identifier. Returns 0 when sent (the sink then gets finish
// once) or 3, 5, 6, 10 with nothing sent and the sink untouched.
int send(vq_sess_hndl_t s, const std::vector<Command> &cmds, uint16_t hdr_flags, std::shared_ptr<Sink> sink,
         std::vector<uint32_t> *ids = nullptr);

// `send` for a caller that waits on the sink: with the session's action time-out set
// (vq_set_action_timeout_1), the sink is armed with the deadline, counted from now.
int send_wait(vq_sess_hndl_t s, const std::vector<Command> &cmds, uint16_t hdr_flags,
              const std::shared_ptr<WaitSink> &sink);

// Sends the commands as one message and waits for the final record of each; the records
// handed out are appended in arrival order. Returns 0, 3, 4, 5, 10, 11 or 19 (the action
// time-out passed: the request is abandoned, its later records are dropped).
int call(vq_sess_hndl_t s, const std::vector<Command> &cmds, uint16_t hdr_flags, std::vector<Record> &out);
// The same with each record handed out given to `each` on this thread as it arrives.
int call(vq_sess_hndl_t s, const std::vector<Command> &cmds, uint16_t hdr_flags,
         const std::function<void(Record &)> &each);
// The same with the records prepared by `prep` (WaitSink::prepare_with) before `each` gets them.
int call(vq_sess_hndl_t s, const std::vector<Command> &cmds, uint16_t hdr_flags, WaitSink::PrepareFn prep,
         const std::function<void(Record &)> &each);

// 0 for a live session, else the code a call on it returns (3 lost, 5 not a session).
int check_session(vq_sess_hndl_t s);

// Event registrations: the handler runs on the dispatcher's thread for every event record
// with the registration's id, until the id is forgotten. Ids count from 1, skip the ones
// still registered and stay below 2^24. Returns 0 or the session's code.
using EventFn = std::function<void(Record)>;
int add_registration(vq_sess_hndl_t s, EventFn fn, uint32_t &id);
// Drops the registration and its undelivered events. When one of its events is being
// handled on another thread, waits until that handler returned.
void forget_registration(vq_sess_hndl_t s, uint32_t id);

// Queues a callback for the session's dispatcher. False when the session is not live.
bool queue_dispatch(vq_sess_hndl_t s, std::function<void()> fn);

// Sets the thread's error for a failed call (catalogue "vn_vq.cat", set 1) and returns rc;
// rc 0 clears it.
int set_error(int rc, const char *call, const char *detail);

}  // namespace vq

#endif
