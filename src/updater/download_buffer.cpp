/*
 * Owns one anonymous memory mapping and fills it from the front. A buffer gets its room once, from
 * reserve, and append only copies into it, so size_ stays at or below capacity_. Moving hands the
 * mapping over and leaves the source empty, so one owner unmaps it.
 */
#include "updater/download_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace murmo::updater {

DownloadBuffer::DownloadBuffer(DownloadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

DownloadBuffer& DownloadBuffer::operator=(DownloadBuffer&& other) noexcept {
    if (this != &other) {
        this->~DownloadBuffer();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

DownloadBuffer::~DownloadBuffer() {
    // The whole mapping goes, hence the capacity and not the bytes filled.
    if (data_ != nullptr) ::munmap(data_, capacity_);
}

Result<DownloadBuffer> DownloadBuffer::reserve(size_t capacity) {
    DownloadBuffer buffer;
    // mmap refuses a length of zero; an empty buffer then accepts only empty pieces.
    if (capacity == 0) return buffer;
    // Untouched pages of a private anonymous mapping take no memory.
    void* block =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) return make_error(std::system_category().message(errno));
    buffer.data_ = static_cast<uint8_t*>(block);
    buffer.capacity_ = capacity;
    return buffer;
}

bool DownloadBuffer::append(std::span<const uint8_t> piece) {
    // Subtracting cannot wrap, while adding the sizes could. With 8 of 10 bytes filled, a piece of
    // 3 exceeds the 2 left.
    if (piece.size() > capacity_ - size_) return false;
    // memcpy must not be given null pointers, even for zero bytes.
    if (!piece.empty()) std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    return true;
}

}  // namespace murmo::updater
