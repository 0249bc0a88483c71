// The memory that requests hold while they are read, counted against one total that every
// connection shares: each connection's buffer, and the fields its parser keeps, as the allocator
// really gives them.
#pragma once

#include <malloc.h>

#include <atomic>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <memory>

namespace httpserver {

// What all connections hold, against the total they may hold.
class RequestMemory {
 public:
  explicit RequestMemory(std::size_t limit) : limit_(limit) {}
  // True while connections hold more than the total: a request that would wait for more of its
  // header then has to find room. What is read is held for a moment whatever the total, so that
  // a request that has come whole is parsed at once.
  bool Over() const { return Held() > limit_; }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }
  void Take(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void Give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

// What one connection holds of the total, readable from any thread, so that those holding most
// can be chosen to give way when the total is full.
class HeldMemory {
 public:
  // Counted in `total` too, unless it is null.
  explicit HeldMemory(RequestMemory* total) : total_(total) {}
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  void Take(std::size_t bytes) {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    if (total_ != nullptr) total_->Take(bytes);
  }
  void Give(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (total_ != nullptr) total_->Give(bytes);
  }

 private:
  RequestMemory* const total_;
  std::atomic<std::size_t> held_{0};
};

// The allocator of a parser's fields: what they hold counts in `held`, each allocation as the
// C library's allocator really takes it, its own bookkeeping included (a field of a few bytes
// takes some 100), since that is what a client's many small fields cost.
template <typename T>
class FieldAllocator {
 public:
  using value_type = T;

  explicit FieldAllocator(HeldMemory* held) noexcept : held_(held) {}
  template <typename U>
  FieldAllocator(const FieldAllocator<U>& other) noexcept : held_(other.Counter()) {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    held_->Take(Taken(p));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    held_->Give(Taken(p));
    std::allocator<T>().deallocate(p, n);
  }

  HeldMemory* Counter() const noexcept { return held_; }
  friend bool operator==(const FieldAllocator& a, const FieldAllocator& b) noexcept {
    return a.held_ == b.held_;
  }

 private:
  // The usable size and the size word before it: the chunk glibc's allocator took.
  static std::size_t Taken(T* p) noexcept { return ::malloc_usable_size(p) + sizeof(std::size_t); }

  HeldMemory* held_;
};

// A request's header as the server parses it, its fields counted.
using RequestHeader =
    boost::beast::http::header<true, boost::beast::http::basic_fields<FieldAllocator<char>>>;

}  // namespace httpserver
