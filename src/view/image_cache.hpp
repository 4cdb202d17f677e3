#pragma once

#include "dataset/header.hpp"
#include "products/image.hpp"

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <vector>

// A block of neighbouring CITS images, or of neighbouring differences
// k + 1 minus k (the conductance maps), made in one pass over the
// spectroscopy file, so that stepping to the next image costs no pass at
// all. One block is kept; it is made anew when the image asked for lies
// outside it or when the file has gained (or lost) samples of its images
// since. Answers send their image straight from the block, which a new
// block replaces only for later answers.
//
// Memory stays bounded because at most maxImageAnswers answers with an
// image are under way at once (made and sent): each holds at most one
// block, and the cache one more.
struct ImageCache {
    std::mutex mutex;
    bool differences = false;        // image k is k + 1 minus k
    std::int64_t first = 0;
    std::int64_t count = 0;          // 0: empty
    std::uint64_t fileBytes = 0;     // size of the spectroscopy file when made
    std::shared_ptr<const std::vector<char>> block;  // count images of 2 x rows x columns bytes

    std::mutex gateMutex;
    std::condition_variable gateOpened;
    int imageAnswers = 0;
};

constexpr int maxImageAnswers = 2;

// Memory for a block: at most this much, and images larger than a quarter
// of it are not kept at all.
constexpr std::uint64_t imageCacheBytes = std::uint64_t{8} << 20;

// Waits until fewer than maxImageAnswers answers with an image are under
// way, and counts this one in; it is counted out when the last copy of the
// handle goes.
std::shared_ptr<void> enterImageGate(ImageCache& cache);

// An image inside a block.
struct CachedImage {
    std::shared_ptr<const std::vector<char>> block;
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The images per block for this data set; 0 when they are too large to keep.
std::int64_t imagesPerBlock(const ParameterHeader& header);

// Finds CITS image k (below imageCount), exactly as writeSingleImage
// writes it, or with `differences` image k + 1 minus image k (k + 1 below
// imageCount) as writeDifferenceImage writes it, making the block around k
// when it is not held. fileBytes is the spectroscopy file's size as the
// caller found it. Only for data sets whose imagesPerBlock is not 0.
ImageStatus cachedImage(ImageCache& cache, std::istream& spectroscopy, const ParameterHeader& header,
                        std::uint64_t fileBytes, bool differences, std::int64_t k, CachedImage& image);
