#include "sr_keyindex.h"

#include <functional>
#include <utility>

namespace vn::sr {

uint64_t KeyIndex::hash_of(std::string_view key) {
  uint64_t h = std::hash<std::string_view>{}(key);
  return h ? h : 1;
}

void KeyIndex::clear() {
  slots_.clear();
  far_.clear();
  far_dead_ = 0;
  live_ = 0;
  mask_ = 0;
}

namespace {
// Slots for n keys at most three quarters full.
size_t slots_for(size_t n) {
  size_t s = 16;
  while (s / 4 * 3 < n) s *= 2;
  return s;
}
}  // namespace

void KeyIndex::reserve(size_t n) {
  if (slots_for(n) > slots_.size()) rebuild(slots_for(n));
}

void KeyIndex::rebuild(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  std::vector<char> old_far = std::move(far_);
  slots_.assign(slots, Slot{});
  far_.clear();
  far_.reserve(old_far.size() - far_dead_);
  far_dead_ = 0;
  mask_ = slots - 1;
  live_ = 0;
  for (const Slot& s : old)
    if (s.hash) put(s.hash, std::string_view(s.len <= kInline ? s.in : old_far.data() + s.far, s.len), s.row);
}

void KeyIndex::put(uint64_t h, std::string_view key, Row* row) {
  size_t i = h & mask_;
  while (slots_[i].hash) i = (i + 1) & mask_;
  Slot& s = slots_[i];
  s.hash = h;
  s.row = row;
  s.len = static_cast<uint32_t>(key.size());
  if (key.size() <= kInline) {
    // An empty key may come without bytes (a null data pointer), which memcpy must not get.
    if (!key.empty()) std::memcpy(s.in, key.data(), key.size());
  } else {
    s.far = static_cast<uint32_t>(far_.size());
    far_.insert(far_.end(), key.begin(), key.end());
  }
  ++live_;
}

void KeyIndex::insert(std::string_view key, Row* row) {
  if (slots_for(live_ + 1) > slots_.size()) rebuild(slots_for(live_ + 1));
  put(hash_of(key), key, row);
}

void KeyIndex::erase(std::string_view key, const Row* row) {
  if (live_ == 0) return;
  const uint64_t h = hash_of(key);
  size_t i = h & mask_;
  for (;; i = (i + 1) & mask_) {
    if (!slots_[i].hash) return;
    if (slots_[i].row == row && same(slots_[i], h, key)) break;
  }
  if (slots_[i].len > kInline) far_dead_ += slots_[i].len;
  // Later slots of the run move back into the hole when their home allows, so every key stays
  // reachable from its home without markers for removed keys.
  for (size_t j = i;;) {
    j = (j + 1) & mask_;
    if (!slots_[j].hash) break;
    size_t home = slots_[j].hash & mask_;
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  --live_;
  // Far bytes of removed keys are given back once they outweigh the rest.
  if (far_dead_ > 4096 && far_dead_ > far_.size() / 2) rebuild(slots_.size());
}

}  // namespace vn::sr
