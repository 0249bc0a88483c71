#include "requestbuffer.hpp"

#include <algorithm>
#include <cstring>

namespace httpserver {

namespace {
// Storage is taken in steps of this, and at least doubles as it grows, so that a header that
// comes a few bytes at a time costs few copies while a small one takes little.
constexpr std::size_t kStep = 64;
}  // namespace

void RequestBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t size = Size();
  const std::size_t needed = size + bytes.size();
  if (needed > capacity_ - begin_) {
    if (needed <= capacity_) {
      std::memmove(data_.get(), data_.get() + begin_, size);
    } else {
      const std::size_t stepped = (needed + kStep - 1) / kStep * kStep;
      const std::size_t capacity = std::max(stepped, std::min(2 * capacity_, limit_));
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (size != 0) std::memcpy(grown.get(), data_.get() + begin_, size);
      held_.Take(capacity);
      Free();
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = size;
  }
  std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void RequestBuffer::Consume(std::size_t n) {
  begin_ += std::min(n, Size());
  if (begin_ == end_) Free();
}

void RequestBuffer::Free() {
  held_.Give(capacity_);
  data_.reset();
  capacity_ = begin_ = end_ = 0;
}

}  // namespace httpserver
