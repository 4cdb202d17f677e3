/*
 * Writes doubles as 32-bit floats in a chosen byte order, converting and swapping them through a
 * fixed stack buffer of 1024 words per write.
 */
#include "products/formats/samples.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

// floatBits copies a float's 4 bytes into a 32-bit word, so this size and IEEE layout are
// required.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "float must be IEEE 754 binary32");

bool writeFloat32(std::ostream& out, const double* values, std::size_t count, ByteOrder order)
{
    // Through a small buffer: no allocation, and few writes.
    constexpr std::size_t perWrite = 1024;
    std::uint32_t words[perWrite];
    for (std::size_t start = 0; start < count; start += perWrite) {
        // The last chunk may be shorter: 2500 values give writes of 1024, 1024 and 452.
        const std::size_t n = std::min(perWrite, count - start);
        for (std::size_t i = 0; i < n; ++i)
            words[i] = floatBits(static_cast<float>(values[start + i]), order);
        out.write(reinterpret_cast<const char*>(words), static_cast<std::streamsize>(4 * n));
        if (!out)
            return false;
    }
    // When count is 0, nothing is written and the stream's existing state is returned.
    return static_cast<bool>(out);
}
