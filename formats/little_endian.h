#pragma once
// 32-bit words and floats as little-endian bytes, as the weights file and
// ONNX's raw tensor data store them on every host.

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t LittleEndian32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLittleEndian32(uint32_t v, uint8_t* p) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

inline uint32_t FloatBits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline float FloatOfBits(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// n floats as 4 n bytes, and back.
inline void StoreFloats(const float* values, size_t n, uint8_t* out) {
    for (size_t k = 0; k < n; ++k) StoreLittleEndian32(FloatBits(values[k]), out + 4 * k);
}

inline void LoadFloats(const uint8_t* bytes, size_t n, float* out) {
    for (size_t k = 0; k < n; ++k) out[k] = FloatOfBits(LittleEndian32(bytes + 4 * k));
}
