#include "products/engine/stack.hpp"

#include "products/formats/samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <istream>
#include <memory>
#include <ostream>

namespace {

// The stack is the transpose of the spectroscopy file: a matrix of pixels by
// images becomes one of images by pixels. It is cut into tiles of a number of
// pixels by a number of images, held in memory twice (as read and as
// transposed). Reading a tile takes one read per pixel, or one for all of
// them when the tile holds whole records; writing it one write per image, or
// one for all when it holds whole images. A system call costs about as much
// as copying 16 KiB, so the tile is made as large as the memory bound allows
// and shaped for the fewest calls: whole images where the reads per pixel
// stay large, else as square as the data set's shape allows (calls number
// about samples x (1 / pixels + 1 / images)). Within a tile the transpose
// goes in blocks that stay in the first-level cache.
struct TilePlan {
    std::uint64_t pixels = 0;        // of a tile
    std::uint64_t images = 0;        // of a tile
    bool wholeRecords = false;       // one read per tile, stepping over unneeded samples
    std::uint64_t inputStride = 0;   // samples from one pixel to the next in the input tile
};

// Reading the unneeded samples between two pixels' spans costs less than the
// extra positioning and read of a separate read each, up to about this many bytes.
constexpr std::uint64_t skippedGapBytes = 16U * 1024;

// Tiles of whole images (of at most largestLine pixels) are taken where each
// pixel's read is at least this many samples (4 KiB): their one write
// replaces a write per image.
constexpr std::uint64_t smallestRead = 2048;

// Writes of lines longer than this many samples (128 KiB) would save next to
// nothing in system calls, and a larger tile costs more than that in memory
// first touched and in caches left.
constexpr std::uint64_t largestLine = 64U * 1024;

// Pixels read one by one, and lines of a transposed tile written one by
// one, lie a cache line further apart than their length: lengths of a power
// of two would put every line of a block into the same few cache sets.
constexpr std::uint64_t linePadding = 32;

std::uint64_t squareRoot(std::uint64_t n)
{
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (root * root > n)
        --root;
    while ((root + 1) * (root + 1) <= n)
        ++root;
    return root;
}

// A tile of a difference stack holds at least two images, the one it shares
// with the next tile and the one before.
TilePlan planTiles(std::uint64_t pixels, std::uint64_t images, std::uint64_t imageCount,
                   std::uint64_t tileSamples, std::uint64_t fewestImages)
{
    TilePlan plan;
    const std::uint64_t tile = std::max<std::uint64_t>(tileSamples, 1);
    const std::uint64_t imagesOfWholeImages = std::min(images, tile / pixels);
    if (pixels <= largestLine && imagesOfWholeImages >= std::max(fewestImages, std::min(images, smallestRead))) {
        plan.pixels = pixels;
        plan.images = imagesOfWholeImages;
    } else {
        plan.images = std::clamp<std::uint64_t>(std::max(squareRoot(tile), (tile + pixels - 1) / pixels),
                                                fewestImages, images);
        plan.pixels = std::clamp<std::uint64_t>(tile / plan.images, 1, std::min(pixels, largestLine));
    }
    const std::uint64_t gapBytes = 2 * (imageCount - images);
    plan.wholeRecords = plan.images == images && gapBytes <= skippedGapBytes;
    plan.inputStride = plan.images + linePadding;
    if (plan.wholeRecords) {
        plan.pixels = std::clamp<std::uint64_t>(tile / imageCount, 1, plan.pixels);
        plan.inputStride = imageCount;
    }
    return plan;
}

// Reads `length` bytes at `offset` into `into`, of which the file holds
// `available` (an even number): the rest, samples beyond the end of the
// file, become 0. False when the read came up short.
bool readSpan(std::istream& spectroscopy, std::uint64_t offset, std::uint64_t length, std::uint64_t available,
              char* into)
{
    const std::uint64_t reading = std::min(length, available);
    if (reading > 0) {
        spectroscopy.seekg(static_cast<std::streamoff>(offset));
        spectroscopy.read(into, static_cast<std::streamsize>(reading));
        if (spectroscopy.gcount() != static_cast<std::streamsize>(reading))
            return false;
    }
    std::fill(into + reading, into + length, '\0');
    return true;
}

// Reads a tile's samples into `input`: tileImages samples of each of
// tilePixels pixels, the first at byte `start` and the next a record
// further, each pixel's run inputStride samples after the one before. One
// read for the tile where it holds whole records, else one per pixel.
// False when a read came up short.
bool readTile(std::istream& spectroscopy, const TilePlan& plan, std::uint64_t start, std::uint64_t record,
              std::uint64_t fileBytes, std::uint64_t tilePixels, std::uint64_t tileImages, std::uint16_t* input)
{
    const auto available = [fileBytes](std::uint64_t offset) {
        return offset < fileBytes ? (fileBytes - offset) & ~std::uint64_t{1} : 0;
    };
    char* in = reinterpret_cast<char*>(input);
    if (plan.wholeRecords) {
        const std::uint64_t length = (tilePixels - 1) * record + 2 * tileImages;
        return readSpan(spectroscopy, start, length, available(start), in);
    }
    for (std::uint64_t i = 0; i < tilePixels; ++i) {
        const std::uint64_t offset = start + i * record;
        if (!readSpan(spectroscopy, offset, 2 * tileImages, available(offset), in + 2 * i * plan.inputStride))
            return false;
    }
    return true;
}

// Four samples, read as one 64-bit word, lie in its lanes in memory order on
// a little-endian processor, which is what the word-wise transpose relies on.
constexpr bool wordWiseTranspose = hostOrder == ByteOrder::littleEndian;

// The 4 x 4 samples of 4 pixels at `in` (inputStride apart) become 4 lines
// of 4 at `out` (outputStride apart), through shifts and masks of 64-bit
// words: a quarter of the loads and stores of moving them one by one.
inline void transpose4x4(const std::uint16_t* in, std::uint64_t inputStride, std::uint16_t* out,
                         std::uint64_t outputStride)
{
    constexpr std::uint64_t evenLanes = 0x0000FFFF0000FFFFU;
    constexpr std::uint64_t oddLanes = 0xFFFF0000FFFF0000U;
    constexpr std::uint64_t lowHalf = 0x00000000FFFFFFFFU;
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + inputStride, 8);
    std::memcpy(&c, in + 2 * inputStride, 8);
    std::memcpy(&d, in + 3 * inputStride, 8);
    const std::uint64_t ab02 = (a & evenLanes) | ((b & evenLanes) << 16);  // a0 b0 a2 b2
    const std::uint64_t ab13 = ((a >> 16) & evenLanes) | (b & oddLanes);   // a1 b1 a3 b3
    const std::uint64_t cd02 = (c & evenLanes) | ((d & evenLanes) << 16);
    const std::uint64_t cd13 = ((c >> 16) & evenLanes) | (d & oddLanes);
    const std::uint64_t lines[4] = {(ab02 & lowHalf) | (cd02 << 32), (ab13 & lowHalf) | (cd13 << 32),
                                    (ab02 >> 32) | (cd02 & ~lowHalf), (ab13 >> 32) | (cd13 & ~lowHalf)};
    for (std::uint64_t g = 0; g < 4; ++g)
        std::memcpy(out + g * outputStride, &lines[g], 8);
}

// The 4 x 4 blocks of `pixels` pixels (a multiple of 4) by `images` images
// (the same) from `in` to `out`, as transposeTile.
inline void transposeBlock(const std::uint16_t* in, std::uint64_t inputStride, std::uint16_t* out,
                           std::uint64_t outputStride, std::uint64_t pixels, std::uint64_t images)
{
    for (std::uint64_t g = 0; g < images; g += 4)
        for (std::uint64_t i = 0; i < pixels; i += 4)
            transpose4x4(in + i * inputStride + g, inputStride, out + g * outputStride + i, outputStride);
}

// out[g][i] = in[i][g] for the tile's images g and pixels i, in blocks of
// 32 x 32 samples whose lines stay in the first-level cache while the block
// is copied; the lines of `out` are outputStride apart. What the blocks of
// 4 x 4 leave at the edges is moved sample by sample.
void transposeTile(const std::uint16_t* in, std::uint64_t inputStride, std::uint16_t* out,
                   std::uint64_t outputStride, std::uint64_t pixels, std::uint64_t images)
{
    constexpr std::uint64_t block = 32;
    const std::uint64_t pixels4 = wordWiseTranspose ? pixels & ~std::uint64_t{3} : 0;
    const std::uint64_t images4 = wordWiseTranspose ? images & ~std::uint64_t{3} : 0;
    for (std::uint64_t i0 = 0; i0 < pixels4; i0 += block)
        for (std::uint64_t g0 = 0; g0 < images4; g0 += block)
            transposeBlock(in + i0 * inputStride + g0, inputStride, out + g0 * outputStride + i0, outputStride,
                           std::min(block, pixels4 - i0), std::min(block, images4 - g0));
    for (std::uint64_t g = 0; g < images; ++g) {
        std::uint16_t* line = out + g * outputStride;
        for (std::uint64_t i = g < images4 ? pixels4 : 0; i < pixels; ++i)
            line[i] = in[i * inputStride + g];
    }
}

// A sample as a number, and a number as a sample: samples are moved as they
// are stored, and swapped only where they are computed with. The swap is
// kept to shifts that the compiler turns into vector code.
inline std::uint16_t sampleValue(std::uint16_t stored)
{
    return swapped(storedOrder) ? swapBytes(stored) : stored;
}

// earlier[i] becomes later[i] minus earlier[i], for i below count, as
// writeDifferenceImage computes a pixel: samples read as unsigned, the
// difference modulo 65536. later may be earlier + 1.
void subtract(std::uint16_t* earlier, const std::uint16_t* later, std::uint64_t count)
{
    for (std::uint64_t i = 0; i < count; ++i)
        earlier[i] = sampleValue(static_cast<std::uint16_t>(sampleValue(later[i]) - sampleValue(earlier[i])));
}

// Where a file ends inside the data set: pixels below `pixel` hold every
// image, pixel `pixel` (when there is one) holds images below `images`, the
// pixels after it hold none. A file ends, it has no holes.
struct FileEnd {
    std::uint64_t pixel = 0;
    std::int64_t images = 0;
};

FileEnd fileEnd(const ParameterHeader& header, std::uint64_t fileBytes)
{
    const auto imageCount = static_cast<std::uint64_t>(header.imageCount);
    const std::uint64_t held = fileBytes / 2;  // whole samples
    return {held / imageCount, static_cast<std::int64_t>(held % imageCount)};
}

// The held images of image k's window for a pixel that holds images below `held`.
std::int64_t heldInWindow(const ImageWindow& window, std::int64_t held)
{
    return std::max<std::int64_t>(0, std::min(window.last, held - 1) - window.first + 1);
}

// What a stack writer works with, whatever the stack's kind: the request,
// the data set and its file, the tiles and their buffers.
struct StackJob {
    StackRequest request;
    ParameterHeader header;
    bool windows = false;  // slopes or means, as floats; else 16-bit samples
    std::uint64_t pixels = 0;
    std::uint64_t made = 0;  // images of the stack
    std::uint64_t fileBytes = 0;
    FileEnd end;
    TilePlan plan;
    std::uint64_t madePerTile = 0;
    std::uint64_t lineStride = 0;  // of the transposed tile
    std::unique_ptr<std::uint16_t[]> input;
    std::unique_ptr<std::uint16_t[]> lines;  // transposed
    std::unique_ptr<double[]> sums;          // of slopes and means: over each pixel's window,
    std::unique_ptr<double[]> weighted;      // and of its samples times their image number
    std::unique_ptr<std::uint32_t[]> values;
};

// A tile: of the stack's images m0 to m0 + made - 1, `pixels` pixels from
// p0 on, made of `readImages` images of the data set from firstRead on.
struct Tile {
    std::uint64_t m0 = 0;
    std::uint64_t made = 0;
    std::int64_t firstRead = 0;
    std::uint64_t readImages = 0;
    std::uint64_t p0 = 0;
    std::uint64_t pixels = 0;
};

// The images read to make `count` of the stack's images from m0 on: those,
// with the image before each difference, or with the windows' margins.
ImageWindow imagesRead(const StackJob& job, std::uint64_t m0, std::uint64_t count)
{
    const StackRequest& request = job.request;
    const std::int64_t k0 = request.first + static_cast<std::int64_t>(m0);
    const std::int64_t k1 = k0 + static_cast<std::int64_t>(count) - 1;
    if (job.windows)
        return {imageWindow(k0, request.halfWidth, job.header.imageCount).first,
                imageWindow(k1, request.halfWidth, job.header.imageCount).last};
    return {k0, request.kind == StackKind::differences ? k1 + 1 : k1};
}

// The pixels at which the stack measures image k: those whose sample of
// image k the file holds (of a difference, k is its later image); for
// slopes and means, those below end.pixel, and that one where its window
// holds enough of its images. (A data set of one image has no slope at all.)
std::uint64_t measuredPixels(const StackJob& job, std::int64_t k)
{
    if (!job.windows)
        return completePixels(job.header, job.fileBytes, k);
    const std::int64_t needed = job.request.kind == StackKind::slope ? 2 : 1;
    const ImageWindow window = imageWindow(k, job.request.halfWidth, job.header.imageCount);
    if (window.last - window.first + 1 < needed)
        return 0;
    if (job.end.pixel >= job.pixels)
        return job.pixels;
    return job.end.pixel + (heldInWindow(window, job.end.images) >= needed ? 1 : 0);
}

// Each image of the stack lacks the pixels after its measured ones; the
// first missing sample in file order is that of the first image with the
// fewest measured pixels. A difference lacks what its later image lacks.
void countMissing(const StackJob& job, StackResult& result)
{
    std::uint64_t fewest = job.pixels;
    const bool differences = job.request.kind == StackKind::differences;
    for (std::int64_t k = job.request.first + (differences ? 1 : 0); k <= job.request.last; ++k) {
        const std::uint64_t measured = measuredPixels(job, k);
        result.missingSamples += job.pixels - measured;
        if (measured < fewest) {
            fewest = measured;
            result.firstMissingImage = k;
            result.firstMissingPixel = measured;
        }
    }
}

// The tiles and their buffers. Tiles of a band of images overlap the next
// band by the images they read beyond those they make: the one before a
// difference, the windows' margins. A tile makes at least one image, and of
// slopes or means a few beyond their margins, unless it reads all there is.
void planJob(StackJob& job, std::uint64_t tileSamples)
{
    constexpr std::uint64_t fewestMadeOfWindows = 32;
    const ImageWindow read = imagesRead(job, 0, job.made);
    const auto readImages = static_cast<std::uint64_t>(read.last - read.first + 1);
    const std::uint64_t overlap = job.windows ? static_cast<std::uint64_t>(2 * job.request.halfWidth)
                                              : job.request.kind == StackKind::differences ? 1 : 0;
    const std::uint64_t fewest = std::min(readImages, overlap + (job.windows ? fewestMadeOfWindows : 1));
    job.plan = planTiles(job.pixels, readImages, static_cast<std::uint64_t>(job.header.imageCount), tileSamples,
                         fewest);
    const TilePlan& plan = job.plan;
    job.madePerTile = plan.images >= readImages ? job.made : plan.images - overlap;
    // Left uninitialised: touching the pages first costs as much as a copy,
    // and every sample is read or set before it is used.
    job.input.reset(new std::uint16_t[plan.pixels * plan.inputStride]);
    job.lineStride = plan.pixels == job.pixels ? plan.pixels : plan.pixels + linePadding;
    job.lines.reset(new std::uint16_t[job.lineStride * plan.images]);
    if (job.windows) {
        job.sums.reset(new double[plan.pixels]);
        job.weighted.reset(new double[plan.pixels]);
        job.values.reset(new std::uint32_t[plan.pixels]);
    }
}

// Where the stack stream stands, so that writes that follow each other are
// not positioned.
struct StackOutput {
    std::ostream& stream;
    std::uint64_t written = 0;
};

bool writeAt(StackOutput& out, std::uint64_t offset, const void* bytes, std::uint64_t length)
{
    if (offset != out.written)
        out.stream.seekp(static_cast<std::streamoff>(offset));
    if (!out.stream.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length)))
        return false;
    out.written = offset + length;
    return true;
}

// The pixels of the tile that hold its difference g: those whose sample of
// the later image the file holds. Later images hold as many pixels or fewer.
std::uint64_t differencesHeld(const StackJob& job, const Tile& tile, std::uint64_t g)
{
    const std::int64_t later = tile.firstRead + static_cast<std::int64_t>(g + 1);
    const std::uint64_t complete = completePixels(job.header, job.fileBytes, later);
    return std::min(complete > tile.p0 ? complete - tile.p0 : 0, tile.pixels);
}

// A difference stack's tile is subtracted where its runs of samples are
// long: along each pixel's images as read, or, for tiles of few images,
// along the lines of the transposed tile, image by image.
constexpr std::uint64_t fewestImagesAlongPixels = 64;

void subtractAlongPixels(StackJob& job, const Tile& tile)
{
    std::uint64_t held = tile.made;  // differences of pixel i held
    std::uint64_t heldBelow = differencesHeld(job, tile, held - 1);
    for (std::uint64_t i = 0; i < tile.pixels; ++i) {
        while (held > 0 && heldBelow <= i)
            heldBelow = --held > 0 ? differencesHeld(job, tile, held - 1) : 0;
        std::uint16_t* run = job.input.get() + i * job.plan.inputStride;
        subtract(run, run + 1, held);
        std::fill(run + held, run + tile.made, std::uint16_t{0});
    }
}

void subtractAlongLines(StackJob& job, const Tile& tile)
{
    for (std::uint64_t g = 0; g < tile.made; ++g) {
        std::uint16_t* line = job.lines.get() + g * job.lineStride;
        const std::uint64_t held = differencesHeld(job, tile, g);
        subtract(line, line + job.lineStride, held);
        std::fill(line + held, line + tile.pixels, std::uint16_t{0});
    }
}

// A tile of images or differences, as 16-bit samples as the image writers
// make them. With whole images the tile's lines follow each other in the
// stack and go in one write.
bool writeSampleTile(StackJob& job, const Tile& tile, StackOutput& out)
{
    const bool differences = job.request.kind == StackKind::differences;
    const bool alongPixels = differences && tile.readImages >= fewestImagesAlongPixels;
    if (alongPixels)
        subtractAlongPixels(job, tile);
    transposeTile(job.input.get(), job.plan.inputStride, job.lines.get(), job.lineStride, tile.pixels,
                  tile.readImages);
    if (differences && !alongPixels)
        subtractAlongLines(job, tile);
    const std::uint64_t imagesPerWrite = tile.pixels == job.pixels ? tile.made : 1;
    for (std::uint64_t g = 0; g < tile.made; g += imagesPerWrite) {
        const std::uint64_t offset = job.request.offset + 2 * ((tile.m0 + g) * job.pixels + tile.p0);
        if (!writeAt(out, offset, job.lines.get() + g * job.lineStride, 2 * tile.pixels * imagesPerWrite))
            return false;
    }
    return true;
}

// A value of a window, from the sums over its `count` held images from
// `firstHeld` on: sum (of the samples) and weighted (of the samples times
// their image number counted from `origin`). All sums are of whole numbers
// below 2^53 and therefore exact, so the centred sum is too, however the
// window slid there.
inline double windowValue(const StackRequest& request, double sum, double weighted, std::int64_t origin,
                          std::int64_t firstHeld, std::int64_t count)
{
    if (request.kind == StackKind::mean)
        return meanOfSum(sum, count);
    const auto ends = static_cast<double>(2 * (firstHeld - origin) + count - 1);  // first + last held
    const double slope = slopeOfCentredSum((2 * weighted - ends * sum) / 2, count);
    return request.voltsPerStep == 1 ? slope : slopePerVolt(slope, request.voltsPerStep);
}

// The sums of a window over the images first to last (of the data set) of
// a tile's pixels below `pixels`, whose transposed lines start with image
// `origin`.
struct SlidingWindow {
    double* sums = nullptr;
    double* weighted = nullptr;
    std::uint64_t pixels = 0;
    std::int64_t first = 0;
    std::int64_t last = -1;
    std::int64_t origin = 0;
    const std::uint16_t* lines = nullptr;
    std::uint64_t lineStride = 0;
};

// No image, for slide.
constexpr std::int64_t noImage = -1;

// Adds the samples of image `entering` to the window's sums, and takes those
// of `leaving` away; either may be noImage. Kept to loops that the compiler
// turns into vector code.
void slide(const SlidingWindow& window, std::int64_t entering, std::int64_t leaving)
{
    const auto lineOf = [&window](std::int64_t image) {
        return window.lines + static_cast<std::uint64_t>(image - window.origin) * window.lineStride;
    };
    const auto value = [](std::uint16_t stored) { return static_cast<double>(sampleValue(stored)); };
    const std::uint16_t* in = entering != noImage ? lineOf(entering) : nullptr;
    const std::uint16_t* out = leaving != noImage ? lineOf(leaving) : nullptr;
    const auto jIn = static_cast<double>(entering - window.origin);
    const auto jOut = static_cast<double>(leaving - window.origin);
    double* sums = window.sums;
    double* weighted = window.weighted;
    if (in && out) {
        for (std::uint64_t i = 0; i < window.pixels; ++i) {
            const double a = value(in[i]);
            const double b = value(out[i]);
            sums[i] += a - b;
            weighted[i] += jIn * a - jOut * b;
        }
    } else if (in) {
        for (std::uint64_t i = 0; i < window.pixels; ++i) {
            const double a = value(in[i]);
            sums[i] += a;
            weighted[i] += jIn * a;
        }
    } else if (out) {
        for (std::uint64_t i = 0; i < window.pixels; ++i) {
            const double b = value(out[i]);
            sums[i] -= b;
            weighted[i] -= jOut * b;
        }
    }
}

// Moves the window's sums to the images of `to`. Once the window has its
// full width it slides by one image a step: one pass adds the image that
// enters and takes away the one that leaves.
void slideTo(SlidingWindow& window, const ImageWindow& to)
{
    if (window.last + 1 == to.last && window.first + 1 == to.first) {
        slide(window, to.last, window.first);
        window.first = to.first;
        window.last = to.last;
    }
    for (; window.last < to.last; ++window.last)
        slide(window, window.last + 1, noImage);
    for (; window.first < to.first; ++window.first)
        slide(window, noImage, window.first);
}

// The slopes or means of the window's pixels over the images of `held`,
// stored as 32-bit floats in `order`: computed into floats first, then put
// into that order, each in a loop of its own that the compiler turns into
// vector code.
void windowValues(const StackRequest& request, const SlidingWindow& window, const ImageWindow& held,
                  ByteOrder order, std::uint32_t* values)
{
    const StackKind kind = request.kind;
    float* numbers = reinterpret_cast<float*>(values);
    const std::int64_t count = held.last - held.first + 1;
    const std::uint64_t pixels = window.pixels;
    if (kind == StackKind::mean && count < 1) {
        std::fill(numbers, numbers + pixels, static_cast<float>(meanOfSum(0, count)));
    } else if (kind == StackKind::mean) {
        const double scale = meanScale(count);  // meanOfSum's
        for (std::uint64_t i = 0; i < pixels; ++i)
            numbers[i] = static_cast<float>(window.sums[i] * scale);
    } else if (count < 2) {
        std::fill(numbers, numbers + pixels, static_cast<float>(slopeOfCentredSum(0, count)));
    } else {
        // Twice the sum of the window's first and last image numbers: twice
        // the centred sum is 2 weighted - ends x sum, computed exactly, and
        // halving the scale instead of the sum gives slopeOfCentredSum's
        // product to the last bit.
        const auto ends = static_cast<double>(2 * (held.first - window.origin) + count - 1);
        const double halfScale = slopeScale(count) / 2;
        const double step = request.voltsPerStep;
        if (step == 1) {
            for (std::uint64_t i = 0; i < pixels; ++i)
                numbers[i] = static_cast<float>((2 * window.weighted[i] - ends * window.sums[i]) * halfScale);
        } else {
            for (std::uint64_t i = 0; i < pixels; ++i)
                numbers[i] = static_cast<float>(
                    slopePerVolt((2 * window.weighted[i] - ends * window.sums[i]) * halfScale, step));
        }
    }
    if (!swapped(order))
        return;
    for (std::uint64_t i = 0; i < pixels; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, numbers + i, 4);
        values[i] = swapBytes(bits);
    }
}

// The value of the window of `images` for the tile's pixel `partial`, which
// holds the images below end.images: its held samples summed one by one.
float partialPixelValue(const StackJob& job, const Tile& tile, const ImageWindow& images, std::uint64_t partial)
{
    const std::int64_t held = heldInWindow(images, job.end.images);
    const std::int64_t r0 = tile.firstRead;
    const std::uint16_t* run = job.input.get() + partial * job.plan.inputStride;
    double sum = 0;
    double weightedSum = 0;
    for (std::int64_t j = images.first; j < images.first + held; ++j) {
        const double s = sampleValue(run[j - r0]);
        sum += s;
        weightedSum += static_cast<double>(j - r0) * s;
    }
    return static_cast<float>(windowValue(job.request, sum, weightedSum, r0, images.first, held));
}

// A tile of slopes or window means. The window's sums slide along the
// transposed tile's lines, adding the image that enters and taking away
// the one that leaves, for all of the tile's pixels that hold every image
// at once. The pixel of the file's last partial record is summed on its
// own, those after it have nothing to sum.
bool writeWindowTile(StackJob& job, const Tile& tile, StackOutput& out)
{
    const StackRequest& request = job.request;
    const ByteOrder order = request.littleEndian ? ByteOrder::littleEndian : ByteOrder::bigEndian;
    const std::uint32_t notMeasured = floatBits(static_cast<float>(std::numeric_limits<double>::quiet_NaN()), order);
    transposeTile(job.input.get(), job.plan.inputStride, job.lines.get(), job.lineStride, tile.pixels,
                  tile.readImages);
    const std::uint64_t whole = std::min(tile.pixels, job.end.pixel > tile.p0 ? job.end.pixel - tile.p0 : 0);
    const std::uint64_t partial = job.end.pixel >= tile.p0 ? job.end.pixel - tile.p0 : tile.pixels;
    SlidingWindow window{job.sums.get(), job.weighted.get(), whole, tile.firstRead, tile.firstRead - 1,
                         tile.firstRead, job.lines.get(), job.lineStride};
    std::fill(window.sums, window.sums + whole, 0.0);
    std::fill(window.weighted, window.weighted + whole, 0.0);
    std::uint32_t* values = job.values.get();
    for (std::uint64_t m = tile.m0; m < tile.m0 + tile.made; ++m) {
        const ImageWindow images = imageWindow(request.first + static_cast<std::int64_t>(m), request.halfWidth,
                                               job.header.imageCount);
        slideTo(window, images);
        windowValues(request, window, images, order, values);
        if (partial < tile.pixels)
            values[partial] = floatBits(partialPixelValue(job, tile, images, partial), order);
        std::fill(values + whole + (partial < tile.pixels ? 1 : 0), values + tile.pixels, notMeasured);
        if (!writeAt(out, request.offset + 4 * (m * job.pixels + tile.p0), values, 4 * tile.pixels))
            return false;
    }
    return true;
}

// Reads a tile, makes its part of the stack and writes it.
StackStatus writeTile(StackJob& job, const Tile& tile, std::istream& spectroscopy, StackOutput& out)
{
    const std::uint64_t record = 2 * static_cast<std::uint64_t>(job.header.imageCount);
    const std::uint64_t start = tile.p0 * record + 2 * static_cast<std::uint64_t>(tile.firstRead);
    if (!readTile(spectroscopy, job.plan, start, record, job.fileBytes, tile.pixels, tile.readImages,
                  job.input.get()))
        return StackStatus::readFailed;
    const bool written = job.windows ? writeWindowTile(job, tile, out) : writeSampleTile(job, tile, out);
    return written ? StackStatus::written : StackStatus::writeFailed;
}

// The stack is written band by band of images, each band tile by tile
// across the pixels.
StackStatus writeTiles(StackJob& job, std::istream& spectroscopy, std::ostream& stack,
                       const StackProgress& progress, std::uint64_t total)
{
    StackOutput out{stack};
    std::uint64_t done = 0;
    for (Tile tile; tile.m0 < job.made; tile.m0 += job.madePerTile) {
        tile.made = std::min(job.madePerTile, job.made - tile.m0);
        const ImageWindow read = imagesRead(job, tile.m0, tile.made);
        tile.firstRead = read.first;
        tile.readImages = static_cast<std::uint64_t>(read.last - read.first + 1);
        for (tile.p0 = 0; tile.p0 < job.pixels; tile.p0 += job.plan.pixels) {
            tile.pixels = std::min(job.plan.pixels, job.pixels - tile.p0);
            const StackStatus status = writeTile(job, tile, spectroscopy, out);
            if (status != StackStatus::written)
                return status;
            done += tile.pixels * tile.made;
            if (progress)
                progress(done, total);
        }
    }
    return stack.flush() ? StackStatus::written : StackStatus::writeFailed;
}

}  // namespace

std::uint64_t stackImages(const StackRequest& request)
{
    return static_cast<std::uint64_t>(request.last - request.first +
                                      (request.kind == StackKind::differences ? 0 : 1));
}

std::uint64_t stackSampleBytes(StackKind kind)
{
    return kind == StackKind::slope || kind == StackKind::mean ? 4 : 2;
}

StackResult writeStack(std::istream& spectroscopy, std::ostream& stack, const ParameterHeader& header,
                       const StackRequest& request, const StackProgress& progress, std::uint64_t tileSamples)
{
    StackResult result;
    StackJob job;
    job.request = request;
    job.header = header;
    job.windows = stackSampleBytes(request.kind) == 4;
    job.pixels = static_cast<std::uint64_t>(header.rows * header.columns);
    job.made = stackImages(request);
    result.samples = job.pixels * job.made;
    if (result.samples == 0)
        return result;
    const std::streamoff size = spectroscopySize(spectroscopy);
    if (size < 0) {
        result.status = StackStatus::readFailed;
        return result;
    }
    job.fileBytes = static_cast<std::uint64_t>(size);
    if (job.windows)
        job.end = fileEnd(header, job.fileBytes);
    countMissing(job, result);
    planJob(job, tileSamples);
    result.status = writeTiles(job, spectroscopy, stack, progress, result.samples);
    return result;
}
