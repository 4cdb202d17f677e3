#include "view/image_cache.hpp"

#include "products/stack.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <streambuf>

namespace {

constexpr std::int64_t largestBlock = 32;
// The stack engine's tiles, for a block: 256 KiB of samples, which a block
// of a few images reads as a few hundred whole records at a time. Reads of
// that size stay in the processor's cache while they are picked apart;
// reads of megabytes made the first image take a third longer.
constexpr std::uint64_t blockTileSamples = std::uint64_t{1} << 17;

// An output stream over a fixed buffer, positionable, as the stack engine
// needs; writing past its end fails.
class FixedBuffer : public std::streambuf {
public:
    FixedBuffer(char* begin, std::size_t size) : begin_(begin), size_(size) { setp(begin, begin + size); }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override
    {
        const off_type base = way == std::ios_base::beg ? 0
                              : way == std::ios_base::cur ? static_cast<off_type>(pptr() - begin_)
                                                          : static_cast<off_type>(size_);
        return seekpos(base + offset, which);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        const auto at = static_cast<off_type>(position);
        if (!(which & std::ios_base::out) || at < 0 || static_cast<std::size_t>(at) > size_)
            return pos_type(off_type(-1));
        setp(begin_ + at, begin_ + size_);
        return position;
    }

private:
    char* begin_;
    std::size_t size_;
};

// The images of the data set whose samples make image k of the block's kind.
ImageWindow imagesRead(const ImageCache& cache, const ParameterHeader& header, std::int64_t first,
                       std::int64_t last)
{
    if (cache.kind == StackKind::differences)
        return {first, last + 1};
    if (cache.kind == StackKind::images)
        return {first, last};
    return {imageWindow(first, cache.halfWidth, header.imageCount).first,
            imageWindow(last, cache.halfWidth, header.imageCount).last};
}

bool blockHolds(const ImageCache& cache, const ParameterHeader& header, std::uint64_t fileBytes,
                const CachedRequest& request)
{
    if (cache.count == 0 || request.kind != cache.kind || request.k < cache.first ||
        request.k >= cache.first + cache.count)
        return false;
    if (cache.kind != StackKind::images && cache.kind != StackKind::differences &&
        request.halfWidth != cache.halfWidth)
        return false;
    if (fileBytes == cache.fileBytes)
        return true;
    // The file changed size: the block stands as long as no image that it
    // was made from gained or lost a pixel.
    const ImageWindow read = imagesRead(cache, header, cache.first, cache.first + cache.count - 1);
    for (std::int64_t image = read.first; image <= read.last; ++image)
        if (completePixels(header, fileBytes, image) != completePixels(header, cache.fileBytes, image))
            return false;
    return true;
}

std::shared_ptr<ImageBlock> newBlock()
{
    auto block = std::make_shared<ImageBlock>();
    block->bytes.reset(new char[imageCacheBytes]);
    return block;
}

}  // namespace

void prepareImageCache(ImageCache& cache)
{
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cache.block = newBlock();
    std::memset(cache.block->bytes.get(), 0, imageCacheBytes);
    cache.count = 0;
}

std::int64_t imagesPerBlock(const ParameterHeader& header, StackKind kind)
{
    const auto imageBytes = static_cast<std::uint64_t>(header.rows * header.columns) * stackSampleBytes(kind);
    const std::int64_t images = kind == StackKind::differences ? header.imageCount - 1 : header.imageCount;
    if (imageBytes == 0 || imageBytes > imageCacheBytes / 4 || images < 1)
        return 0;
    return std::min<std::int64_t>({largestBlock, images, static_cast<std::int64_t>(imageCacheBytes / imageBytes)});
}

std::shared_ptr<void> enterImageGate(ImageCache& cache)
{
    std::unique_lock<std::mutex> lock(cache.gateMutex);
    cache.gateOpened.wait(lock, [&cache] { return cache.imageAnswers < maxImageAnswers; });
    ++cache.imageAnswers;
    return std::shared_ptr<void>(&cache, [](void* held) {
        auto* gated = static_cast<ImageCache*>(held);
        {
            const std::lock_guard<std::mutex> out(gated->gateMutex);
            --gated->imageAnswers;
        }
        gated->gateOpened.notify_one();
    });
}

ImageStatus cachedImage(ImageCache& cache, std::istream& spectroscopy, const ParameterHeader& header,
                        std::uint64_t fileBytes, const CachedRequest& request, CachedImage& image)
{
    const auto imageBytes = static_cast<std::size_t>(static_cast<std::uint64_t>(header.rows * header.columns) *
                                                     stackSampleBytes(request.kind));
    const std::int64_t k = request.k;
    const std::lock_guard<std::mutex> lock(cache.mutex);
    if (!blockHolds(cache, header, fileBytes, request)) {
        // Stepping on past either end of the block gives a block ahead of
        // that step, else it is centred on k.
        const std::int64_t images = request.kind == StackKind::differences ? header.imageCount - 1 : header.imageCount;
        const std::int64_t count = imagesPerBlock(header, request.kind);
        const bool sameKind = cache.count > 0 && cache.kind == request.kind && cache.halfWidth == request.halfWidth;
        std::int64_t first = k - count / 2;
        if (sameKind && k == cache.first + cache.count)
            first = k - 1;
        else if (sameKind && k == cache.first - 1)
            first = k - count + 2;
        first = std::clamp<std::int64_t>(first, 0, images - count);
        std::shared_ptr<ImageBlock> bytes = std::move(cache.block);
        cache.count = 0;
        if (!bytes || bytes.use_count() > 1)
            bytes = newBlock();
        const std::size_t size = static_cast<std::size_t>(count) * imageBytes;
        FixedBuffer buffer(bytes->bytes.get(), size);
        std::ostream block(&buffer);
        StackRequest stack;
        stack.first = first;
        stack.last = request.kind == StackKind::differences ? first + count : first + count - 1;
        stack.kind = request.kind;
        stack.halfWidth = request.halfWidth;
        stack.littleEndian = true;
        const StackResult made = writeStack(spectroscopy, block, header, stack, nullptr, blockTileSamples);
        if (made.status == StackStatus::readFailed)
            return ImageStatus::readFailed;
        if (made.status == StackStatus::writeFailed)
            return ImageStatus::writeFailed;
        cache.kind = request.kind;
        cache.halfWidth = request.halfWidth;
        cache.first = first;
        cache.count = count;
        cache.fileBytes = fileBytes;
        cache.block = std::move(bytes);
    }
    image.block = cache.block;
    image.offset = static_cast<std::size_t>(k - cache.first) * imageBytes;
    image.size = imageBytes;
    return ImageStatus::written;
}
