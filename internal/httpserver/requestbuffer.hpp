// What a connection has read of its requests and not yet parsed, in memory counted against a
// total that all connections share: the buffer grows as a header needs it, up to a limit of its
// own, and is freed as soon as it is empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace httpserver {

// The bytes that connections hold in their buffers, against the total they may hold.
class RequestMemory {
 public:
  explicit RequestMemory(std::size_t limit) : limit_(limit) {}
  // True while connections hold more than the total: a buffer that would wait for more then is
  // refused. What is read is held for a moment whatever the total, so that a request that has
  // come whole is parsed at once.
  bool Over() const { return held_.load(std::memory_order_relaxed) > limit_; }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }
  void Take(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void Give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

class RequestBuffer {
 public:
  // At most `limit` bytes at once; counted in `memory` unless it is null.
  RequestBuffer(RequestMemory* memory, std::size_t limit) : memory_(memory), limit_(limit) {}
  ~RequestBuffer() { Free(); }
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  std::string_view Data() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  bool Empty() const { return begin_ == end_; }
  // Room for more before the limit.
  std::size_t Room() const { return limit_ - Size(); }

  // Appends `bytes`, which must fit in Room(); the storage grows to what they need.
  void Append(std::string_view bytes);
  // Drops the first `n` bytes; the storage is freed once nothing is left.
  void Consume(std::size_t n);
  void Clear() { Consume(Size()); }

 private:
  void Free();

  RequestMemory* const memory_;
  const std::size_t limit_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace httpserver
