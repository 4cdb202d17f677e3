#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>

// What a product's samples are and how their bytes stand: the one place
// where byte order is worked out.
//
// Every product file holds its samples most significant byte first, as the
// data set does (raw images and stacks, TIFF, and what becomes a GWY
// volume's doubles); the viewer's own answers to its page hold floating-point
// numbers least significant byte first, which is what a browser's
// Float32Array reads on every machine that runs one.

// A sample: a 16-bit whole number, unsigned (an image) or two's complement
// (a difference), or a 32-bit floating-point number (slope, mean, line cut,
// Fourier magnitude).
enum class SampleType { unsigned16, signed16, float32 };

enum class ByteOrder { bigEndian, littleEndian };

// The order of every product file.
constexpr ByteOrder storedOrder = ByteOrder::bigEndian;
// The order of the floating-point numbers the page reads.
constexpr ByteOrder pageOrder = ByteOrder::littleEndian;

constexpr std::uint64_t sampleBytes(SampleType type)
{
    return type == SampleType::float32 ? 4 : 2;
}

// The order this machine keeps its numbers in.
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr ByteOrder hostOrder = ByteOrder::bigEndian;
#else
constexpr ByteOrder hostOrder = ByteOrder::littleEndian;
#endif

// Whether numbers in `order` must be swapped to be read or written by this machine.
constexpr bool swapped(ByteOrder order)
{
    return order != hostOrder;
}

inline std::uint16_t swapBytes(std::uint16_t v)
{
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}

inline std::uint32_t swapBytes(std::uint32_t v)
{
    v = (v >> 8 & 0x00FF00FFU) | (v << 8 & 0xFF00FF00U);
    return v >> 16 | v << 16;
}

// A 16-bit sample as stored (most significant byte first), and back.
inline std::uint16_t loadSample16(const unsigned char* from)
{
    return static_cast<std::uint16_t>(from[0] << 8 | from[1]);
}

inline void storeSample16(std::uint16_t value, unsigned char* to)
{
    to[0] = static_cast<unsigned char>(value >> 8);
    to[1] = static_cast<unsigned char>(value & 0xFFU);
}

// The bits of a float32 in `order`, and back.
inline std::uint32_t floatBits(float value, ByteOrder order)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return swapped(order) ? swapBytes(bits) : bits;
}

inline float loadFloat32(const unsigned char* from, ByteOrder order)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, from, 4);
    if (swapped(order))
        bits = swapBytes(bits);
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Writes count numbers as 32-bit floats, each rounded once from its
// double, in `order`. False when the write failed.
bool writeFloat32(std::ostream& out, const double* values, std::size_t count, ByteOrder order);
