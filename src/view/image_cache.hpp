#pragma once

#include "dataset/header.hpp"
#include "products/image.hpp"
#include "products/stack.hpp"

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <vector>

// A block of neighbouring CITS images, of neighbouring differences
// k + 1 minus k, or of neighbouring slope or window-mean maps, made by the
// stack engine in one pass over the spectroscopy file, so that stepping to
// the next image costs no pass at all. One block is kept; it is made anew when the image asked for lies
// outside it or when the file has gained (or lost) samples of its images
// since. Answers send their image straight from the block, which a new
// block replaces only for later answers.
//
// Memory stays bounded because at most maxImageAnswers answers with an
// image are under way at once (made and sent): each holds at most one
// block, and the cache one more.
// The bytes of a block: room for imageCacheBytes, of which the images
// take the first. Left uninitialised when made (the stack engine writes
// every byte it uses, and a pass of zeros first would cost as much as the
// first touch of its pages), and made over for the next block when no
// answer sends from it any more, so that its pages are touched once.
struct ImageBlock {
    std::unique_ptr<char[]> bytes;
    const char* data() const { return bytes.get(); }
};

struct ImageCache {
    std::mutex mutex;
    StackKind kind = StackKind::images;  // of image k: see StackKind
    std::int64_t halfWidth = 0;          // of the slopes' and means' windows
    std::int64_t first = 0;
    std::int64_t count = 0;          // 0: empty
    std::uint64_t fileBytes = 0;     // size of the spectroscopy file when made
    std::shared_ptr<ImageBlock> block;  // count images, one after the other

    std::mutex gateMutex;
    std::condition_variable gateOpened;
    int imageAnswers = 0;
};

constexpr int maxImageAnswers = 2;

// Memory for a block: at most this much, and images larger than a quarter
// of it are not kept at all.
constexpr std::uint64_t imageCacheBytes = std::uint64_t{8} << 20;

// Makes the cache's room for a block and touches its pages, so that the
// first image asked for costs no more than the others.
void prepareImageCache(ImageCache& cache);

// Waits until fewer than maxImageAnswers answers with an image are under
// way, and counts this one in; it is counted out when the last copy of the
// handle goes.
std::shared_ptr<void> enterImageGate(ImageCache& cache);

// An image inside a block.
struct CachedImage {
    std::shared_ptr<const ImageBlock> block;
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The images of a kind per block for this data set; 0 when they are too
// large to keep.
std::int64_t imagesPerBlock(const ParameterHeader& header, StackKind kind);

// What is asked of the cache: image k of a kind (for differences, k + 1
// minus k), with the half-width of the slopes' and means' windows.
struct CachedRequest {
    StackKind kind = StackKind::images;
    std::int64_t halfWidth = 0;
    std::int64_t k = 0;
};

// Finds the image asked for, exactly as the stack engine writes it
// (slopes and means least significant byte first), making the block around
// k when it is not held. fileBytes is the spectroscopy file's size as the
// caller found it. Only for data sets whose imagesPerBlock is not 0.
ImageStatus cachedImage(ImageCache& cache, std::istream& spectroscopy, const ParameterHeader& header,
                        std::uint64_t fileBytes, const CachedRequest& request, CachedImage& image);
