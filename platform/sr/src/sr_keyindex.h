// The primary-key index of a table image: one flat array probed linearly, each slot holding
// the key's hash, its row and the key bytes themselves when they are short (a resource handle,
// a short name). A lookup of such a key reads one or two cache lines and no heap node; longer
// keys live in one shared byte area. Keys that are equal may repeat (keys not checked for
// uniqueness); every slot with the key is visited.
#ifndef VN_SR_KEYINDEX_H
#define VN_SR_KEYINDEX_H

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vn::sr {

struct Row;

class KeyIndex {
 public:
  void clear();
  // Room for n keys without growing.
  void reserve(size_t n);
  size_t size() const { return live_; }
  void insert(std::string_view key, Row* row);
  // Removes the slot of (key, row), if there is one.
  void erase(std::string_view key, const Row* row);
  // Calls f(Row*) for every row indexed under key.
  template <typename F>
  void each_match(std::string_view key, F&& f) const {
    each_match(key, hash_of(key), f);
  }
  // The same with the key's hash(): a run of lookups hashes its keys and fetches their slots
  // (prefetch) before it probes any of them.
  static uint64_t hash(std::string_view key) { return hash_of(key); }
  void prefetch(uint64_t h) const {
    if (live_) __builtin_prefetch(&slots_[h & mask_]);
  }
  template <typename F>
  void each_match(std::string_view key, uint64_t h, F&& f) const {
    if (live_ == 0) return;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.hash) return;
      if (same(s, h, key)) f(s.row);
    }
  }

 private:
  static constexpr size_t kInline = 24;
  struct Slot {
    uint64_t hash = 0;  // 0: empty (a key's hash is never 0)
    Row* row = nullptr;
    uint32_t len = 0;
    uint32_t far = 0;  // where the bytes are in far_ when longer than kInline
    char in[kInline];
  };
  std::vector<Slot> slots_;  // a power of two of them, or none
  std::vector<char> far_;
  size_t far_dead_ = 0;  // bytes of far_ no slot refers to any more
  size_t live_ = 0;
  size_t mask_ = 0;

  static uint64_t hash_of(std::string_view key);
  const char* bytes_of(const Slot& s) const { return s.len <= kInline ? s.in : far_.data() + s.far; }
  bool same(const Slot& s, uint64_t h, std::string_view key) const {
    return s.hash == h && s.len == key.size() &&
           (key.empty() || std::memcmp(bytes_of(s), key.data(), key.size()) == 0);
  }
  void put(uint64_t h, std::string_view key, Row* row);
  void rebuild(size_t slots);
};

}  // namespace vn::sr

#endif
