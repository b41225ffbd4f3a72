// Storage for PINs and for anything that carries one (an APDU, a line from
// the PIN entry program): a fixed array that is wiped when it goes away, so
// no copy is left behind by a reallocation.
#pragma once

#include <string.h>  // explicit_bzero

#include <array>
#include <cstddef>
#include <cstdint>

namespace dcr {

template <std::size_t Capacity>
class SecretBytes {
  public:
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { Clear(); }

    void Clear() {
        explicit_bzero(bytes_.data(), bytes_.size());
        size_ = 0;
    }
    // False (and nothing added) when the byte does not fit.
    bool Push(std::uint8_t byte) {
        if (size_ >= Capacity) return false;
        bytes_[size_++] = byte;
        return true;
    }
    bool Append(const std::uint8_t* data, std::size_t size) {
        if (size > Capacity - size_) return false;
        for (std::size_t i = 0; i < size; ++i) bytes_[size_++] = data[i];
        return true;
    }
    // Drops the first `count` bytes.
    void Consume(std::size_t count) {
        if (count >= size_) {
            Clear();
            return;
        }
        memmove(bytes_.data(), bytes_.data() + count, size_ - count);
        explicit_bzero(bytes_.data() + size_ - count, count);
        size_ -= count;
    }

    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    static constexpr std::size_t capacity() { return Capacity; }

  private:
    std::array<std::uint8_t, Capacity> bytes_{};
    std::size_t size_ = 0;
};

// A PIN as the person typed it: ASCII digits (or whatever they typed; the
// card layer checks the form).
using Pin = SecretBytes<64>;

}  // namespace dcr
