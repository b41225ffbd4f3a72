// FlatBuffers, as much as a TensorFlow Lite model needs: tables with a
// vtable, vectors, strings; every read checked against the buffer (a read
// past its end throws std::runtime_error("truncated model")).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace face {

class FlatBufferReader {
  public:
    explicit FlatBufferReader(const std::string& bytes) : b_(bytes) {}
    template <typename T>
    T Read(std::size_t at) const {
        if (at + sizeof(T) > b_.size() || at + sizeof(T) < at)
            throw std::runtime_error("truncated model");
        T v;
        std::memcpy(&v, b_.data() + at, sizeof(T));
        return v;
    }
    std::size_t Root() const { return Read<std::uint32_t>(0); }
    // The field's position in the table, or 0 when absent.
    std::size_t Field(std::size_t table, int index) const {
        const std::size_t vtable = table - static_cast<std::size_t>(Read<std::int32_t>(table));
        const std::uint16_t vsize = Read<std::uint16_t>(vtable);
        const std::size_t slot = 4 + 2 * static_cast<std::size_t>(index);
        if (slot + 2 > vsize) return 0;
        const std::uint16_t off = Read<std::uint16_t>(vtable + slot);
        return off == 0 ? 0 : table + off;
    }
    template <typename T>
    T Scalar(std::size_t table, int index, T fallback) const {
        const std::size_t at = Field(table, index);
        return at == 0 ? fallback : Read<T>(at);
    }
    std::size_t Ref(std::size_t at) const { return at + Read<std::uint32_t>(at); }
    // A table or vector field's target, or 0.
    std::size_t Child(std::size_t table, int index) const {
        const std::size_t at = Field(table, index);
        return at == 0 ? 0 : Ref(at);
    }
    std::uint32_t Length(std::size_t vec) const { return vec == 0 ? 0 : Read<std::uint32_t>(vec); }
    std::size_t Table(std::size_t vec, std::uint32_t i) const {
        return Ref(vec + 4 + 4 * std::size_t(i));
    }
    template <typename T>
    std::vector<T> Vector(std::size_t vec) const {
        const std::size_t n = Length(vec);
        if (vec != 0 && (vec + 4 > b_.size() || n > (b_.size() - vec - 4) / sizeof(T)))
            throw std::runtime_error("truncated model");
        std::vector<T> out(n);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = Read<T>(vec + 4 + sizeof(T) * i);
        return out;
    }
    std::string String(std::size_t s) const {
        if (s == 0) return {};
        const std::uint32_t n = Length(s);
        if (s + 4 + n > b_.size()) throw std::runtime_error("truncated model");
        return b_.substr(s + 4, n);
    }
    const std::string& Bytes() const { return b_; }

  private:
    const std::string& b_;
};

}  // namespace face
