#pragma once

#include "dataset/header.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>

enum class StackStatus { written, readFailed, writeFailed };

// Which stack to write: CITS images first to last (first <= last <
// imageCount), one whole image after the other, each as writeSingleImage
// would write it; or their differences, image k + 1 minus image k for k
// from first to last - 1 (first < last), each as writeDifferenceImage
// would write it. The stack's first sample goes to `offset` in the stack
// stream, so that a file format may put its header before the samples.
struct StackRequest {
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool differences = false;
    std::uint64_t offset = 0;
};

// The images of the stack asked for: last - first + 1 images, or one fewer differences.
std::uint64_t stackImages(const StackRequest& request);

// What the stack writer did. A spectroscopy file that ends early is not a
// failure: every sample not wholly inside the file is written as 0x00 0x00,
// exactly as the single image of that CITS image would have it.
struct StackResult {
    StackStatus status = StackStatus::written;
    std::uint64_t samples = 0;            // images x rows x columns
    std::uint64_t missingSamples = 0;     // written as 0 for want of data
    std::int64_t firstMissingImage = 0;   // the first missing sample in file order, when
    std::uint64_t firstMissingPixel = 0;  // missingSamples > 0 (of a difference: its image k + 1)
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
