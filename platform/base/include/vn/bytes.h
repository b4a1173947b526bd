// One bounded reader and one growing writer for every wire and file format. A read either
// yields the whole field or fails and leaves the reader where it was; nothing else in the
// system does pointer arithmetic over received bytes.
#ifndef VN_BYTES_H
#define VN_BYTES_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vn {

enum class Order { big, little };

// The order of this machine.
constexpr Order host_order() {
  return (std::endian::native == std::endian::little) ? Order::little : Order::big;
}

inline uint16_t bswap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

class Reader {
 public:
  Reader() = default;
  Reader(const void* data, size_t size, Order order = Order::big)
      : p_(static_cast<const uint8_t*>(data)), n_(size), order_(order) {}
  explicit Reader(std::span<const uint8_t> s, Order order = Order::big)
      : Reader(s.data(), s.size(), order) {}

  size_t remaining() const { return n_ - pos_; }
  size_t position() const { return pos_; }
  size_t size() const { return n_; }
  bool empty() const { return pos_ == n_; }
  Order order() const { return order_; }
  void set_order(Order o) { order_ = o; }
  const uint8_t* current() const { return p_ + pos_; }

  // Moves to an absolute offset; fails past the end.
  bool seek(size_t off) {
    if (off > n_) return false;
    pos_ = off;
    return true;
  }
  bool skip(size_t k) {
    if (k > remaining()) return false;
    pos_ += k;
    return true;
  }

  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) { return fixed(v); }
  bool u32(uint32_t& v) { return fixed(v); }
  bool u64(uint64_t& v) { return fixed(v); }
  bool i32(int32_t& v) {
    uint32_t u;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t u;
    if (!u64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }

  // `k` raw bytes, copied or viewed.
  bool bytes(void* out, size_t k) {
    if (k > remaining()) return false;
    if (k) std::memcpy(out, p_ + pos_, k);
    pos_ += k;
    return true;
  }
  bool view(size_t k, std::span<const uint8_t>& out) {
    if (k > remaining()) return false;
    out = {p_ + pos_, k};
    pos_ += k;
    return true;
  }
  // A sub-reader over the next `k` bytes, in the same order.
  bool sub(size_t k, Reader& out) {
    if (k > remaining()) return false;
    out = Reader(p_ + pos_, k, order_);
    pos_ += k;
    return true;
  }
  // A string of exactly k bytes (may contain NULs).
  bool str(size_t k, std::string& out) {
    if (k > remaining()) return false;
    out.assign(reinterpret_cast<const char*>(p_ + pos_), k);
    pos_ += k;
    return true;
  }
  // A NUL-terminated string; the NUL is consumed, not stored. Fails when no NUL is left.
  bool cstr(std::string& out) {
    const void* z = std::memchr(p_ + pos_, 0, remaining());
    if (!z) return false;
    size_t k = static_cast<size_t>(static_cast<const uint8_t*>(z) - (p_ + pos_));
    out.assign(reinterpret_cast<const char*>(p_ + pos_), k);
    pos_ += k + 1;
    return true;
  }
  // A value whose length prefix is 1, 2 or 4 bytes wide.
  bool u8_prefixed(Reader& out) {
    uint8_t k;
    size_t save = pos_;
    if (!u8(k) || !sub(k, out)) return restore(save);
    return true;
  }
  bool u16_prefixed(Reader& out) {
    uint16_t k;
    size_t save = pos_;
    if (!u16(k) || !sub(k, out)) return restore(save);
    return true;
  }
  bool u32_prefixed(Reader& out) {
    uint32_t k;
    size_t save = pos_;
    if (!u32(k) || !sub(k, out)) return restore(save);
    return true;
  }

  // Reads a field at an absolute offset without moving.
  template <typename T>
  bool peek_at(size_t off, T& v) const {
    Reader r(p_, n_, order_);
    return r.seek(off) && r.fixed(v);
  }

 private:
  template <typename T>
  bool fixed(T& v) {
    if (remaining() < sizeof(T)) return false;
    T raw;
    std::memcpy(&raw, p_ + pos_, sizeof(T));
    if (order_ != host_order()) {
      if constexpr (sizeof(T) == 2) raw = static_cast<T>(bswap16(static_cast<uint16_t>(raw)));
      if constexpr (sizeof(T) == 4) raw = static_cast<T>(bswap32(static_cast<uint32_t>(raw)));
      if constexpr (sizeof(T) == 8) raw = static_cast<T>(bswap64(static_cast<uint64_t>(raw)));
    }
    v = raw;
    pos_ += sizeof(T);
    return true;
  }
  bool restore(size_t save) {
    pos_ = save;
    return false;
  }

  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t pos_ = 0;
  Order order_ = Order::big;
};

class Writer {
 public:
  explicit Writer(Order order = Order::big) : order_(order) {}

  Order order() const { return order_; }
  size_t size() const { return buf_.size() - spare_; }
  const std::vector<uint8_t>& data() const {
    settle();
    return buf_;
  }
  std::vector<uint8_t> take() {
    settle();
    return std::move(buf_);
  }
  void clear() {
    buf_.clear();
    spare_ = 0;
  }
  void reserve(size_t n) { buf_.reserve(n + spare_); }
  // Writes into `b` from now on, its bytes dropped and its room kept: a buffer used again.
  void adopt(std::vector<uint8_t>&& b) {
    buf_ = std::move(b);
    buf_.clear();
    spare_ = 0;
  }
  // k more bytes at the end, zeroed, for the caller to fill at once (the pointer holds until
  // the next write). Taken first from room prefill() zeroed: never zeroed twice.
  uint8_t* extend(size_t k) {
    if (k <= spare_) {
      spare_ -= k;
      return buf_.data() + (buf_.size() - spare_ - k);
    }
    const size_t at = size();
    grow(k - spare_);
    spare_ = 0;
    return buf_.data() + at;
  }
  // Room for k more bytes, zeroed in one sweep though nothing is written yet: a buffer about to
  // take many small writes into memory this thread has not touched lately (another thread's
  // last) gets its cache lines at once, instead of stalling write by write. The room is kept
  // zeroed past the end: extend() and zeros() take from it without zeroing again; any other
  // write first gives it back. Nothing of it shows in size() or data().
  void prefill(size_t k) {
    if (k <= spare_) return;
    const size_t at = size();
    buf_.reserve(at + k);
    buf_.resize(at + k);
    spare_ = k;
  }
  // Drops what was written past `n` (n no more than size()).
  void truncate(size_t n) {
    settle();
    if (n < buf_.size()) buf_.resize(n);
  }

  Writer& u8(uint8_t v) {
    settle();
    buf_.push_back(v);
    return *this;
  }
  Writer& u16(uint16_t v) { return fixed(v); }
  Writer& u32(uint32_t v) { return fixed(v); }
  Writer& u64(uint64_t v) { return fixed(v); }
  Writer& i32(int32_t v) { return fixed(static_cast<uint32_t>(v)); }
  Writer& i64(int64_t v) { return fixed(static_cast<uint64_t>(v)); }
  Writer& bytes(const void* p, size_t k) {
    settle();
    if (k >= kCopyIn) {
      // A long block is copied straight in: grown by a resize first it would be zeroed only to
      // be overwritten at once.
      const auto* b = static_cast<const uint8_t*>(p);
      buf_.insert(buf_.end(), b, b + k);
      return *this;
    }
    if (k) std::memcpy(grow(k), p, k);
    return *this;
  }
  Writer& bytes(std::span<const uint8_t> s) { return bytes(s.data(), s.size()); }
  Writer& str(std::string_view s) { return bytes(s.data(), s.size()); }
  Writer& cstr(std::string_view s) {
    str(s);
    return u8(0);
  }
  Writer& zeros(size_t k) {
    if (spare_) {
      extend(k);
      return *this;
    }
    if (k <= 8 && buf_.capacity() - buf_.size() >= k) {
      while (k--) buf_.push_back(0);  // a padding's few bytes: inline, no fill call
      return *this;
    }
    buf_.insert(buf_.end(), k, 0);
    return *this;
  }
  // Pads with zeros up to a multiple of `align`.
  Writer& align(size_t a) {
    if (a > 1 && size() % a) zeros(a - size() % a);
    return *this;
  }

  // Overwrites an earlier fixed field, e.g. a length known only at the end. False when the
  // field does not lie inside what was written.
  bool put_u16_at(size_t off, uint16_t v) { return put_at(off, v); }
  bool put_u32_at(size_t off, uint32_t v) { return put_at(off, v); }
  bool put_u64_at(size_t off, uint64_t v) { return put_at(off, v); }

 private:
  template <typename T>
  static T ordered(T v, Order o) {
    if (o == host_order()) return v;
    if constexpr (sizeof(T) == 2) return static_cast<T>(bswap16(static_cast<uint16_t>(v)));
    if constexpr (sizeof(T) == 4) return static_cast<T>(bswap32(static_cast<uint32_t>(v)));
    if constexpr (sizeof(T) == 8) return static_cast<T>(bswap64(static_cast<uint64_t>(v)));
    return v;
  }
  // Gives back the room prefill() kept: the buffer ends where the written bytes end.
  void settle() const {
    if (spare_) {
      buf_.resize(buf_.size() - spare_);
      spare_ = 0;
    }
  }
  // k more bytes at the end (their place returned): a resize and a copy, cheaper than a
  // vector insert of a range for the few bytes of a field.
  uint8_t* grow(size_t k) {
    size_t at = buf_.size();
    buf_.resize(at + k);
    return buf_.data() + at;
  }
  template <typename T>
  Writer& fixed(T v) {
    settle();
    T raw = ordered(v, order_);
    uint8_t b[sizeof(T)];
    std::memcpy(b, &raw, sizeof(T));
    // While there is room a field goes in byte by byte: push_back stays inline where a resize
    // calls out to zero-fill what is overwritten at once.
    if (buf_.capacity() - buf_.size() >= sizeof(T)) {
      for (uint8_t c : b) buf_.push_back(c);
      return *this;
    }
    std::memcpy(grow(sizeof(T)), b, sizeof(T));
    return *this;
  }
  template <typename T>
  bool put_at(size_t off, T v) {
    if (off > size() || size() - off < sizeof(T)) return false;
    T raw = ordered(v, order_);
    std::memcpy(buf_.data() + off, &raw, sizeof(T));
    return true;
  }

  // From this length on bytes() inserts the block instead of growing and copying.
  static constexpr size_t kCopyIn = 128;
  // (mutable: data() gives the prefilled room back first)
  mutable std::vector<uint8_t> buf_;
  mutable size_t spare_ = 0;  // zeroed bytes at buf_'s end not written yet (prefill)
  Order order_;
};

// Fixed-width loads and stores at a known offset of a buffer the caller has bounded.
inline uint32_t load_u32(const uint8_t* p, Order o) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return o == host_order() ? v : bswap32(v);
}
inline uint16_t load_u16(const uint8_t* p, Order o) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return o == host_order() ? v : bswap16(v);
}
inline uint64_t load_u64(const uint8_t* p, Order o) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return o == host_order() ? v : bswap64(v);
}
inline void store_u32(uint8_t* p, uint32_t v, Order o) {
  if (o != host_order()) v = bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_u16(uint8_t* p, uint16_t v, Order o) {
  if (o != host_order()) v = bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void store_u64(uint8_t* p, uint64_t v, Order o) {
  if (o != host_order()) v = bswap64(v);
  std::memcpy(p, &v, 8);
}
// n bytes from `from` to `to`, the short runs of a field, a text or a padded cell (most are)
// by two overlapping fixed moves rather than a library call.
inline void copy_short(void* to, const void* from, size_t n) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  if (n > 16 && n <= 32) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8 && n <= 16) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}
// The first byte `c` of p[0, n), or null; `before` bytes ahead of p may be read too (never
// matched: a short text at the end of its block is then read in one word that ends with it).
// The texts searched are mostly a few dozen bytes: a word at a time rather than a library call.
[[gnu::always_inline]] inline const uint8_t* find_byte(const uint8_t* p, size_t n, uint8_t c, size_t before = 0) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    const uint64_t pat = kOnes * c;
    // With `c` turned to zero, the lowest flagged byte of a word is its first zero byte (a
    // borrow only flags bytes above it).
    auto matches = [&](uint64_t w) {
      w ^= pat;
      return (w - kOnes) & ~w & kHighs;
    };
    if (n < 8) {
      if (n == 0) return nullptr;
      if (before < 8 - n) {
        for (size_t i = 0; i < n; ++i)
          if (p[i] == c) return p + i;
        return nullptr;
      }
      // The word that ends at p + n, `c` turned to zero; the bytes before p become 0xFF, none a match.
      uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      w = ((w ^ pat) >> (8 * (8 - n))) | (~uint64_t(0) << (8 * n));
      if (uint64_t z = (w - kOnes) & ~w & kHighs) return p + (std::countr_zero(z) >> 3);
      return nullptr;
    }
    size_t i = 0;
    for (; i < 64 && n - i >= 8; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (uint64_t z = matches(w)) return p + i + (std::countr_zero(z) >> 3);
    }
    if (i < 64) {
      if (i == n) return nullptr;
      // The last word overlaps bytes already seen, none of them a match.
      uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      if (uint64_t z = matches(w)) return p + n - 8 + (std::countr_zero(z) >> 3);
      return nullptr;
    }
    return static_cast<const uint8_t*>(std::memchr(p + i, c, n - i));
  } else {
    (void)before;
    return static_cast<const uint8_t*>(std::memchr(p, c, n));
  }
}
// Reverses the byte order of the field at p in place.
inline void swap_u16_at(uint8_t* p) { store_u16(p, bswap16(load_u16(p, host_order())), host_order()); }
inline void swap_u32_at(uint8_t* p) { store_u32(p, bswap32(load_u32(p, host_order())), host_order()); }
inline void swap_u64_at(uint8_t* p) { store_u64(p, bswap64(load_u64(p, host_order())), host_order()); }

}  // namespace vn

#endif
