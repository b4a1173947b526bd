// n values of a plain type, inside the object up to N of them and on the heap beyond: the
// scratch array of a read path, where most calls want a few values and an allocation would cost
// more than the work. Neither copied nor moved: it lives in the frame that fills it.
#ifndef VN_SMALL_BUF_H
#define VN_SMALL_BUF_H

#include <cstddef>
#include <memory>
#include <type_traits>

namespace vn {

template <class T, size_t N>
class SmallBuf {
  // Left unset like a local array, and never destroyed one by one.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(N > 0);

 public:
  explicit SmallBuf(size_t n) : n_(n) {
    if (n > N) {
      heap_ = std::make_unique_for_overwrite<T[]>(n);
      p_ = heap_.get();
    }
  }
  SmallBuf(const SmallBuf&) = delete;
  SmallBuf& operator=(const SmallBuf&) = delete;

  T* data() { return p_; }
  const T* data() const { return p_; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  bool on_heap() const { return heap_ != nullptr; }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  size_t n_;
  T* p_ = inline_;
};

}  // namespace vn

#endif
