#pragma once
// Where a downloaded installer waits, whole, until its signature is checked:
// one contiguous block reserved up front at the cap, whose memory is taken
// only as the bytes arrive. It never moves while it grows, so holding a
// file of N bytes costs N bytes, not the 2N of a buffer that is copied as
// it grows.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace murmo::updater {

class DownloadBuffer {
  public:
    DownloadBuffer() = default;
    DownloadBuffer(DownloadBuffer&& other) noexcept;
    DownloadBuffer& operator=(DownloadBuffer&& other) noexcept;
    DownloadBuffer(const DownloadBuffer&) = delete;
    DownloadBuffer& operator=(const DownloadBuffer&) = delete;
    ~DownloadBuffer();

    // Reserves room for `capacity` bytes; the system's error text when the
    // address space cannot be had.
    static Result<DownloadBuffer> reserve(size_t capacity);

    // False, and nothing kept, when `piece` would pass the capacity.
    bool append(std::span<const uint8_t> piece);

    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    size_t size() const { return size_; }

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace murmo::updater
