// A growable array of trivially copyable elements: data, count and capacity.
// Growing by n raises the count by n; when the count exceeds the capacity the
// storage is reallocated to the larger of the count and
// capacity + capacity / 4 + 32 elements. New elements are not initialised.
#pragma once

#include <cstddef>
#include <type_traits>

#include "support/memory.h"

namespace kez {

template <typename T>
class GrowableArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with realloc");

 public:
  GrowableArray() = default;
  ~GrowableArray() { Reset(); }
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;

  void Grow(size_t n) {
    count_ += n;
    if (count_ > capacity_) {
      size_t suggested = capacity_ + capacity_ / 4 + 32;
      size_t target = count_ > suggested ? count_ : suggested;
      data_ = static_cast<T*>(HeapReallocate(data_, target * sizeof(T)));  // NOLINT(bugprone-sizeof-expression): T may be a pointer
      capacity_ = target;
    }
  }
  void Push(const T& value) {
    Grow(1);
    data_[count_ - 1] = value;
  }
  // Drops elements from the end; capacity stays.
  void Shrink(size_t newCount) {
    if (newCount < count_) count_ = newCount;
  }
  void Clear() { count_ = 0; }
  // Exchanges the storage (and the elements) with `other`.
  void Swap(GrowableArray& other) {
    T* data = data_;
    size_t count = count_, capacity = capacity_;
    data_ = other.data_;
    count_ = other.count_;
    capacity_ = other.capacity_;
    other.data_ = data;
    other.count_ = count;
    other.capacity_ = capacity;
  }
  void Reset() {
    if (data_) HeapFree(data_);
    data_ = nullptr;
    count_ = capacity_ = 0;
  }

  T* Data() { return data_; }
  const T* Data() const { return data_; }
  size_t Count() const { return count_; }
  size_t Capacity() const { return capacity_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kez
