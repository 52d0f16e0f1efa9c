// Heap allocation. Every allocation of the core comes from here; a refused
// allocation is reported as "Not enough memory" and ends the run with code 8,
// so callers never see a null pointer. Memory is not cleared.
#pragma once

#include <cstddef>
#include <cstring>

namespace kez {

void* HeapAllocate(size_t size);
void* HeapReallocate(void* block, size_t size);
void HeapFree(void* block);

// Like HeapAllocate but returns null instead of ending the run; for callers that
// have a fallback (for example a smaller window).
void* HeapTryAllocate(size_t size);

// Overwrites memory in a way the compiler may not drop (for secrets).
void WipeMemory(void* block, size_t size);

// Owner of one heap block.
template <typename T>
class HeapBuffer {
 public:
  HeapBuffer() = default;
  explicit HeapBuffer(size_t count) { Allocate(count); }
  ~HeapBuffer() { Reset(); }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
  HeapBuffer(HeapBuffer&& other) noexcept : data_(other.data_), count_(other.count_) {
    other.data_ = nullptr;
    other.count_ = 0;
  }
  HeapBuffer& operator=(HeapBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = other.data_;
      count_ = other.count_;
      other.data_ = nullptr;
      other.count_ = 0;
    }
    return *this;
  }

  void Allocate(size_t count) {
    Reset();
    data_ = static_cast<T*>(HeapAllocate(count * sizeof(T) + (count == 0)));
    count_ = count;
  }
  // Like Allocate, but a refused allocation leaves the buffer empty and
  // returns false.
  bool TryAllocate(size_t count) {
    Reset();
    data_ = static_cast<T*>(HeapTryAllocate(count * sizeof(T) + (count == 0)));
    count_ = data_ != nullptr ? count : 0;
    return data_ != nullptr;
  }
  void Reset() {
    if (data_) HeapFree(data_);
    data_ = nullptr;
    count_ = 0;
  }
  T* Data() { return data_; }
  const T* Data() const { return data_; }
  size_t Count() const { return count_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  T* data_ = nullptr;
  size_t count_ = 0;
};

}  // namespace kez
