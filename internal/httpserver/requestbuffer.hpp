// What a connection has read of its requests and not yet parsed, in memory counted against a
// total that all connections share: the buffer grows as a header needs it, up to a limit of its
// own, and is freed as soon as it is empty.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "requestmemory.hpp"

namespace httpserver {

class RequestBuffer {
 public:
  // At most `limit` bytes at once; its storage counted in `held`.
  RequestBuffer(HeldMemory& held, std::size_t limit) : held_(held), limit_(limit) {}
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

  HeldMemory& held_;
  const std::size_t limit_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace httpserver
