#pragma once

#include "dataset/header.hpp"
#include "products/measures/conductance.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>

enum class StackStatus { written, readFailed, writeFailed };

// What each image of a stack is. `images`: CITS image k, as
// writeSingleImage would write it. `differences`: image k + 1 minus image k,
// as writeDifferenceImage would write it. `slope` and `mean`: the
// least-squares slope (samples per image step, or per volt) and the mean of the window
// of image k with the request's half-width (see conductance.hpp), as 32-bit
// floating-point numbers, NaN where not measured.
enum class StackKind { images, differences, slope, mean };

// Which stack to write: for CITS images first to last (first <= last <
// imageCount; for differences k from first to last - 1, first < last), one
// whole image after the other, line by line. The stack's first sample goes
// to `offset` in the stack stream, so that a file format may put its header
// before the samples. Samples are stored most significant byte first, as in
// every raw product, unless `littleEndian` (for the floating-point kinds:
// what a browser reads as it stands).
struct StackRequest {
    std::int64_t first = 0;
    std::int64_t last = 0;
    StackKind kind = StackKind::images;
    std::int64_t halfWidth = 0;  // of the window, for slope and mean: 1 to maxHalfWidth
    bool littleEndian = false;
    std::uint64_t offset = 0;
    // Slopes per volt: the bias step in volts per image (see slopePerVolt);
    // 1 for slopes per image step.
    double voltsPerStep = 1;
};

// Bytes per sample of a stack of this kind.
std::uint64_t stackSampleBytes(StackKind kind);

// The images of the stack asked for: last - first + 1 images, or one fewer differences.
std::uint64_t stackImages(const StackRequest& request);

// What the stack writer did. A spectroscopy file that ends early is not a
// failure: every sample not wholly inside the file is written as 0x00 0x00,
// exactly as the single image of that CITS image would have it; a slope or
// mean that lacks its samples is NaN.
struct StackResult {
    StackStatus status = StackStatus::written;
    std::uint64_t samples = 0;            // images x rows x columns
    std::uint64_t missingSamples = 0;     // written as 0 (or NaN) for want of data
    std::int64_t firstMissingImage = 0;   // the first missing sample in file order, when
    std::uint64_t firstMissingPixel = 0;  // missingSamples > 0 (of a difference: its image k + 1;
                                          // of slopes and means: the image missing the most)
};

// Told the samples written so far and their total, after each piece.
using StackProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Samples of the stack held in memory at a time; twice that many bytes each
// for the piece read and the piece transposed.
constexpr std::uint64_t defaultTileSamples = std::uint64_t{8} << 20;

// Writes the requested stack of the spectroscopy stream to the stack
// stream. Reads each needed byte of the spectroscopy stream once (a
// difference stack reads the images where its tiles meet twice); writes
// may be positioned. The streams stay open: the caller closes them and
// discards the stack after a failure.
StackResult writeStack(std::istream& spectroscopy, std::ostream& stack, const ParameterHeader& header,
                       const StackRequest& request, const StackProgress& progress,
                       std::uint64_t tileSamples = defaultTileSamples);
