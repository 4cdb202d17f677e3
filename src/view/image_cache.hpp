#pragma once

#include "dataset/header.hpp"
#include "products/image.hpp"

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <vector>

// A block of neighbouring CITS images made in one pass over the
// spectroscopy file, so that stepping to the next image costs a copy rather
// than another pass. One block is kept, in a fixed amount of memory; it is
// made again when the images asked for lie outside it or when the file has
// gained (or lost) samples of its images since.
struct ImageCache {
    std::mutex mutex;
    std::int64_t first = 0;
    std::int64_t count = 0;          // 0: empty
    std::uint64_t fileBytes = 0;     // size of the spectroscopy file when made
    std::vector<char> bytes;         // count images of imageBytes each
};

// Memory for the block: at most this much, and images larger than a quarter
// of it are not kept at all.
constexpr std::uint64_t imageCacheBytes = std::uint64_t{16} << 20;

// The images per block for this data set; 0 when they are too large to keep.
std::int64_t imagesPerBlock(const ParameterHeader& header);

// Copies CITS image k (below imageCount), exactly as writeSingleImage
// writes it, into `image`, making the block around k when it is not held.
// fileBytes is the spectroscopy file's size as the caller found it. Only
// for data sets whose imagesPerBlock is not 0.
ImageStatus cachedImage(ImageCache& cache, std::istream& spectroscopy, const ParameterHeader& header,
                        std::uint64_t fileBytes, std::int64_t k, std::vector<char>& image);
