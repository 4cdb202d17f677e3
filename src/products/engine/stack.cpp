#include "products/engine/stack.hpp"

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

// Samples are moved as they are, two bytes at a time; four of them, read as
// one 64-bit word, lie in its lanes in memory order on a little-endian
// processor, which is what the word-wise transpose below relies on.
bool isLittleEndian()
{
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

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

// out[g][i] = in[i][g] for the tile's images g and pixels i, in blocks of
// 32 x 32 samples whose lines stay in the first-level cache while the block
// is copied; the lines of `out` are outputStride apart. What the blocks of
// 4 x 4 leave at the edges is moved sample by sample.
void transposeTile(const std::uint16_t* in, std::uint64_t inputStride, std::uint16_t* out,
                   std::uint64_t outputStride, std::uint64_t pixels, std::uint64_t images)
{
    constexpr std::uint64_t block = 32;
    static const bool wordWise = isLittleEndian();
    const std::uint64_t pixels4 = wordWise ? pixels & ~std::uint64_t{3} : 0;
    const std::uint64_t images4 = wordWise ? images & ~std::uint64_t{3} : 0;
    for (std::uint64_t i0 = 0; i0 < pixels4; i0 += block) {
        const std::uint64_t i1 = std::min(pixels4, i0 + block);
        for (std::uint64_t g0 = 0; g0 < images4; g0 += block) {
            const std::uint64_t g1 = std::min(images4, g0 + block);
            for (std::uint64_t g = g0; g < g1; g += 4)
                for (std::uint64_t i = i0; i < i1; i += 4)
                    transpose4x4(in + i * inputStride + g, inputStride, out + g * outputStride + i, outputStride);
        }
    }
    for (std::uint64_t g = 0; g < images; ++g) {
        std::uint16_t* line = out + g * outputStride;
        for (std::uint64_t i = g < images4 ? pixels4 : 0; i < pixels; ++i)
            line[i] = in[i * inputStride + g];
    }
}

// earlier[i] becomes later[i] minus earlier[i], for i below count, as
// writeDifferenceImage computes a pixel: big-endian samples read as
// unsigned, the difference modulo 65536. later may be earlier + 1.
void subtract(std::uint16_t* earlier, const std::uint16_t* later, std::uint64_t count)
{
    // Samples held as they are stored, most significant byte first, are
    // numbers in memory on a big-endian processor and byte-swapped ones on
    // a little-endian one; the swap is kept to shifts the compiler turns
    // into vector code.
    static const bool swapped = isLittleEndian();
    const auto swap = [](std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); };
    if (swapped) {
        for (std::uint64_t i = 0; i < count; ++i)
            earlier[i] = swap(static_cast<std::uint16_t>(swap(later[i]) - swap(earlier[i])));
    } else {
        for (std::uint64_t i = 0; i < count; ++i)
            earlier[i] = static_cast<std::uint16_t>(later[i] - earlier[i]);
    }
}

// A difference stack's tile is subtracted where its runs of samples are
// long: along each pixel's images as read, or, for tiles of few images,
// along the lines of the transposed tile, image by image.
constexpr std::uint64_t fewestImagesAlongPixels = 64;

std::uint16_t sampleValue(std::uint16_t stored)
{
    static const bool swapped = isLittleEndian();
    return swapped ? static_cast<std::uint16_t>((stored >> 8) | (stored << 8)) : stored;
}


// The stack of images or differences: 16-bit samples as the image writers
// make them.
StackResult writeSampleStack(std::istream& spectroscopy, std::ostream& stack, const ParameterHeader& header,
                             const StackRequest& request, const StackProgress& progress, std::uint64_t tileSamples)
{
    StackResult result;
    const std::int64_t first = request.first;
    const std::int64_t last = request.last;
    const bool differences = request.kind == StackKind::differences;
    const auto pixels = static_cast<std::uint64_t>(header.rows * header.columns);
    const auto images = static_cast<std::uint64_t>(last - first + 1);  // read
    const std::uint64_t made = stackImages(request);                    // written
    const auto imageCount = static_cast<std::uint64_t>(header.imageCount);
    const auto firstImage = static_cast<std::uint64_t>(first);
    result.samples = pixels * made;
    if (result.samples == 0)
        return result;
    const auto fail = [&result](StackStatus status) {
        result.status = status;
        return result;
    };

    const std::streamoff size = spectroscopySize(spectroscopy);
    if (size < 0)
        return fail(StackStatus::readFailed);
    const auto fileBytes = static_cast<std::uint64_t>(size);
    const std::uint64_t record = 2 * imageCount;

    // Each image lacks the pixels after its complete ones, later images as
    // many or more; the first missing sample in file order is that of the
    // first image with the fewest complete pixels. A difference lacks what
    // its later image lacks.
    std::uint64_t fewest = pixels;
    for (std::int64_t k = differences ? first + 1 : first; k <= last; ++k) {
        const std::uint64_t complete = completePixels(header, fileBytes, k);
        result.missingSamples += pixels - complete;
        if (complete < fewest) {
            fewest = complete;
            result.firstMissingPixel = complete;
            result.firstMissingImage = k;
        }
    }

    const TilePlan plan = planTiles(pixels, images, imageCount, tileSamples, differences ? 2 : 1);
    // Left uninitialised: touching the pages first costs as much as a copy,
    // and every sample is read or set to 0 before it is used.
    const std::unique_ptr<std::uint16_t[]> input(new std::uint16_t[plan.pixels * plan.inputStride]);
    const std::uint64_t outputStride = plan.pixels == pixels ? plan.pixels : plan.pixels + linePadding;
    const std::unique_ptr<std::uint16_t[]> output(new std::uint16_t[outputStride * plan.images]);

    std::uint64_t done = 0;
    std::uint64_t written = 0;  // where the stack stream stands
    // Tiles of a difference stack overlap by one image: the last image of
    // one is the first of the next.
    const std::uint64_t step = differences ? plan.images - 1 : plan.images;
    for (std::uint64_t g0 = 0; g0 < made; g0 += step) {
        const std::uint64_t tileImages = std::min(plan.images, images - g0);
        const std::uint64_t tileMade = differences ? tileImages - 1 : tileImages;
        for (std::uint64_t p0 = 0; p0 < pixels; p0 += plan.pixels) {
            const std::uint64_t tilePixels = std::min(plan.pixels, pixels - p0);
            if (!readTile(spectroscopy, plan, p0 * record + 2 * (firstImage + g0), record, fileBytes, tilePixels,
                          tileImages, input.get()))
                return fail(StackStatus::readFailed);

            // Difference g of pixel i is held while the file holds the pixel's
            // sample of the later image, for pixels below laterComplete(g);
            // later images hold as many pixels or fewer.
            const auto laterComplete = [&](std::uint64_t g) {
                const auto later = first + static_cast<std::int64_t>(g0 + g + 1);
                const std::uint64_t complete = completePixels(header, fileBytes, later);
                return std::min(complete > p0 ? complete - p0 : 0, tilePixels);
            };
            const bool alongPixels = differences && tileImages >= fewestImagesAlongPixels;
            if (alongPixels) {
                std::uint64_t held = tileMade;  // differences of pixel i held
                std::uint64_t heldBelow = laterComplete(held - 1);
                for (std::uint64_t i = 0; i < tilePixels; ++i) {
                    while (held > 0 && heldBelow <= i)
                        heldBelow = --held > 0 ? laterComplete(held - 1) : 0;
                    std::uint16_t* run = input.get() + i * plan.inputStride;
                    subtract(run, run + 1, held);
                    std::fill(run + held, run + tileMade, std::uint16_t{0});
                }
            }
            transposeTile(input.get(), plan.inputStride, output.get(), outputStride, tilePixels, tileImages);
            if (differences && !alongPixels) {
                for (std::uint64_t g = 0; g < tileMade; ++g) {
                    std::uint16_t* line = output.get() + g * outputStride;
                    const std::uint64_t held = laterComplete(g);
                    subtract(line, line + outputStride, held);
                    std::fill(line + held, line + tilePixels, std::uint16_t{0});
                }
            }

            // With whole images the tile's lines follow each other in the stack.
            const std::uint64_t imagesPerWrite = tilePixels == pixels ? tileMade : 1;
            const std::uint64_t writeBytes = 2 * tilePixels * imagesPerWrite;
            for (std::uint64_t g = 0; g < tileMade; g += imagesPerWrite) {
                const std::uint64_t offset = request.offset + 2 * ((g0 + g) * pixels + p0);
                if (offset != written)
                    stack.seekp(static_cast<std::streamoff>(offset));
                if (!stack.write(reinterpret_cast<const char*>(output.get() + g * outputStride),
                                 static_cast<std::streamsize>(writeBytes)))
                    return fail(StackStatus::writeFailed);
                written = offset + writeBytes;
            }
            done += tilePixels * tileMade;
            if (progress)
                progress(done, result.samples);
        }
    }
    if (!stack.flush())
        return fail(StackStatus::writeFailed);
    return result;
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

// A value of a window, from the sums over its `count` held images from
// `firstHeld` on: sum (of the samples) and weighted (of the samples times
// their image number counted from `origin`). All sums are of whole numbers
// below 2^53 and therefore exact, so the centred sum is too, however the
// window slid there.
inline double windowValue(StackKind kind, double sum, double weighted, std::int64_t origin, std::int64_t firstHeld,
                          std::int64_t count)
{
    if (kind == StackKind::mean)
        return meanOfSum(sum, count);
    const auto ends = static_cast<double>(2 * (firstHeld - origin) + count - 1);  // first + last held
    return slopeOfCentredSum((2 * weighted - ends * sum) / 2, count);
}

// Stores a value as a 32-bit float, in the byte order asked for.
inline std::uint32_t storedFloat(double value, bool swap)
{
    const auto single = static_cast<float>(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, 4);
    if (swap)
        bits = (bits >> 24) | ((bits >> 8) & 0xFF00U) | ((bits << 8) & 0xFF0000U) | (bits << 24);
    return bits;
}

// Adds the samples of image line `entering` (image number jIn, counted
// from the tile's first) to the window's sums of `count` pixels, and takes
// those of `leaving` (jOut) away; either may be absent. The samples are
// stored most significant byte first; Swap says that they must be swapped
// to be numbers here. Kept to loops that the compiler turns into vector code.
template <bool Swap>
void slideWindowAs(double* sums, double* weighted, std::uint64_t count, const std::uint16_t* entering,
                   std::int64_t jIn, const std::uint16_t* leaving, std::int64_t jOut)
{
    const auto value = [](std::uint16_t stored) {
        return static_cast<double>(Swap ? static_cast<std::uint16_t>((stored >> 8) | (stored << 8)) : stored);
    };
    const auto in = static_cast<double>(jIn);
    const auto out = static_cast<double>(jOut);
    if (entering && leaving) {
        for (std::uint64_t i = 0; i < count; ++i) {
            const double a = value(entering[i]);
            const double b = value(leaving[i]);
            sums[i] += a - b;
            weighted[i] += in * a - out * b;
        }
    } else if (entering) {
        for (std::uint64_t i = 0; i < count; ++i) {
            const double a = value(entering[i]);
            sums[i] += a;
            weighted[i] += in * a;
        }
    } else if (leaving) {
        for (std::uint64_t i = 0; i < count; ++i) {
            const double b = value(leaving[i]);
            sums[i] -= b;
            weighted[i] -= out * b;
        }
    }
}

void slideWindow(double* sums, double* weighted, std::uint64_t count, const std::uint16_t* entering,
                 std::int64_t jIn, const std::uint16_t* leaving, std::int64_t jOut)
{
    if (isLittleEndian())
        slideWindowAs<true>(sums, weighted, count, entering, jIn, leaving, jOut);
    else
        slideWindowAs<false>(sums, weighted, count, entering, jIn, leaving, jOut);
}

// The slopes or means of `pixels` pixels from their window's sums over
// `count` images from firstHeld on (counted from the tile's first image),
// stored as 32-bit floats, byte-swapped when `Swap`.
template <bool Swap>
void windowValuesAs(StackKind kind, const double* sums, const double* weighted, std::uint64_t pixels,
                    std::int64_t firstHeld, std::int64_t count, std::uint32_t* values)
{
    // Computed into floats first, then put into the order asked for, each in
    // a loop of its own that the compiler turns into vector code.
    float* numbers = reinterpret_cast<float*>(values);
    if (kind == StackKind::mean) {
        if (count < 1) {
            std::fill(numbers, numbers + pixels, static_cast<float>(meanOfSum(0, count)));
        } else {
            const double scale = meanScale(count);  // meanOfSum's
            for (std::uint64_t i = 0; i < pixels; ++i)
                numbers[i] = static_cast<float>(sums[i] * scale);
        }
    } else if (count < 2) {
        std::fill(numbers, numbers + pixels, static_cast<float>(slopeOfCentredSum(0, count)));
    } else {
        // Twice the sum of the window's first and last image numbers: twice
        // the centred sum is 2 weighted - ends x sum, computed exactly, and
        // halving the scale instead of the sum gives slopeOfCentredSum's
        // product to the last bit.
        const auto ends = static_cast<double>(2 * firstHeld + count - 1);
        const double halfScale = slopeScale(count) / 2;
        for (std::uint64_t i = 0; i < pixels; ++i)
            numbers[i] = static_cast<float>((2 * weighted[i] - ends * sums[i]) * halfScale);
    }
    if (Swap) {
        for (std::uint64_t i = 0; i < pixels; ++i) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, numbers + i, 4);
            bits = (bits << 16) | (bits >> 16);
            values[i] = ((bits & 0x00FF00FFU) << 8) | ((bits >> 8) & 0x00FF00FFU);
        }
    }
}

void windowValues(StackKind kind, const double* sums, const double* weighted, std::uint64_t pixels,
                  std::int64_t firstHeld, std::int64_t count, bool swap, std::uint32_t* values)
{
    if (swap)
        windowValuesAs<true>(kind, sums, weighted, pixels, firstHeld, count, values);
    else
        windowValuesAs<false>(kind, sums, weighted, pixels, firstHeld, count, values);
}

// The stack of slopes or window means. A tile of pixels holds, for the
// images it makes, the images of their windows: tiles overlap by the
// windows' margins. The tile is transposed as for images, and the window's
// sums slide along its lines, adding the image that enters and taking away
// the one that leaves, for all of the tile's pixels at once. Pixels of the
// file's last partial record are summed one by one, those after it have
// nothing to sum.
StackResult writeWindowStack(std::istream& spectroscopy, std::ostream& stack, const ParameterHeader& header,
                             const StackRequest& request, const StackProgress& progress, std::uint64_t tileSamples)
{
    StackResult result;
    const StackKind kind = request.kind;
    const std::int64_t first = request.first;
    const std::int64_t last = request.last;
    const std::int64_t halfWidth = request.halfWidth;
    const std::int64_t imageCount = header.imageCount;
    const auto pixels = static_cast<std::uint64_t>(header.rows * header.columns);
    const auto made = static_cast<std::uint64_t>(last - first + 1);
    result.samples = pixels * made;
    if (result.samples == 0)
        return result;
    const auto fail = [&result](StackStatus status) {
        result.status = status;
        return result;
    };
    const std::streamoff size = spectroscopySize(spectroscopy);
    if (size < 0)
        return fail(StackStatus::readFailed);
    const auto fileBytes = static_cast<std::uint64_t>(size);
    const FileEnd end = fileEnd(header, fileBytes);
    const std::int64_t needed = kind == StackKind::slope ? 2 : 1;

    // Image k is measured at the pixels below end.pixel, and at that pixel
    // where its window holds enough of its images.
    // (A data set of one image has no slope at all.)
    const auto measuredPixels = [&](std::int64_t k) -> std::uint64_t {
        const ImageWindow window = imageWindow(k, halfWidth, imageCount);
        if (window.last - window.first + 1 < needed)
            return 0;
        if (end.pixel >= pixels)
            return pixels;
        return end.pixel + (heldInWindow(window, end.images) >= needed ? 1 : 0);
    };
    std::uint64_t fewest = pixels;
    for (std::int64_t k = first; k <= last; ++k) {
        const std::uint64_t measured = measuredPixels(k);
        result.missingSamples += pixels - measured;
        if (measured < fewest) {
            fewest = measured;
            result.firstMissingImage = k;
            result.firstMissingPixel = measured;
        }
    }

    const std::int64_t readFirst = imageWindow(first, halfWidth, imageCount).first;
    const std::int64_t readLast = imageWindow(last, halfWidth, imageCount).last;
    const auto readImages = static_cast<std::uint64_t>(readLast - readFirst + 1);
    const auto margins = static_cast<std::uint64_t>(2 * halfWidth);
    // A tile makes at least a few images beyond its margins, unless it reads all there is.
    constexpr std::uint64_t fewestMade = 32;
    const TilePlan plan = planTiles(pixels, readImages, static_cast<std::uint64_t>(imageCount), tileSamples,
                                    std::min(readImages, margins + fewestMade));
    const std::uint64_t madePerTile = plan.images >= readImages ? made : plan.images - margins;

    const std::unique_ptr<std::uint16_t[]> input(new std::uint16_t[plan.pixels * plan.inputStride]);
    const std::uint64_t lineStride = plan.pixels == pixels ? plan.pixels : plan.pixels + linePadding;
    const std::unique_ptr<std::uint16_t[]> lines(new std::uint16_t[lineStride * plan.images]);
    const std::unique_ptr<double[]> sums(new double[plan.pixels]);
    const std::unique_ptr<double[]> weighted(new double[plan.pixels]);
    const std::unique_ptr<std::uint32_t[]> values(new std::uint32_t[plan.pixels]);
    const bool swap = request.littleEndian != isLittleEndian();
    const std::uint32_t notMeasured = storedFloat(std::numeric_limits<double>::quiet_NaN(), swap);
    const std::uint64_t record = 2 * static_cast<std::uint64_t>(imageCount);

    std::uint64_t done = 0;
    std::uint64_t written = 0;  // where the stack stream stands
    for (std::uint64_t m0 = 0; m0 < made; m0 += madePerTile) {
        const std::int64_t k0 = first + static_cast<std::int64_t>(m0);
        const std::int64_t k1 = std::min(last, k0 + static_cast<std::int64_t>(madePerTile) - 1);
        const std::int64_t r0 = imageWindow(k0, halfWidth, imageCount).first;
        const std::int64_t r1 = imageWindow(k1, halfWidth, imageCount).last;
        const auto tileImages = static_cast<std::uint64_t>(r1 - r0 + 1);
        for (std::uint64_t p0 = 0; p0 < pixels; p0 += plan.pixels) {
            const std::uint64_t tilePixels = std::min(plan.pixels, pixels - p0);
            if (!readTile(spectroscopy, plan, p0 * record + 2 * static_cast<std::uint64_t>(r0), record, fileBytes,
                          tilePixels, tileImages, input.get()))
                return fail(StackStatus::readFailed);
            transposeTile(input.get(), plan.inputStride, lines.get(), lineStride, tilePixels, tileImages);

            // Pixels below `whole` hold every image; pixel `partial` (when
            // below tilePixels) holds images below end.images.
            const std::uint64_t whole = std::min(tilePixels, end.pixel > p0 ? end.pixel - p0 : 0);
            const std::uint64_t partial = end.pixel >= p0 ? end.pixel - p0 : tilePixels;
            std::fill(sums.get(), sums.get() + whole, 0.0);
            std::fill(weighted.get(), weighted.get() + whole, 0.0);
            std::int64_t summedFirst = imageWindow(k0, halfWidth, imageCount).first;  // the images in the sums
            std::int64_t summedLast = summedFirst - 1;
            for (std::int64_t k = k0; k <= k1; ++k) {
                const ImageWindow window = imageWindow(k, halfWidth, imageCount);
                const auto lineOf = [&](std::int64_t image) {
                    return lines.get() + static_cast<std::uint64_t>(image - r0) * lineStride;
                };
                // Once the window has its full width it slides by one image
                // a step: one pass adds the image that enters and takes away
                // the one that leaves.
                if (summedLast + 1 == window.last && summedFirst + 1 == window.first) {
                    slideWindow(sums.get(), weighted.get(), whole, lineOf(window.last), window.last - r0,
                                lineOf(summedFirst), summedFirst - r0);
                    summedLast = window.last;
                    summedFirst = window.first;
                }
                for (; summedLast < window.last; ++summedLast)
                    slideWindow(sums.get(), weighted.get(), whole, lineOf(summedLast + 1), summedLast + 1 - r0,
                                nullptr, 0);
                for (; summedFirst < window.first; ++summedFirst)
                    slideWindow(sums.get(), weighted.get(), whole, nullptr, 0, lineOf(summedFirst), summedFirst - r0);
                const std::int64_t count = window.last - window.first + 1;
                windowValues(kind, sums.get(), weighted.get(), whole, window.first - r0, count, swap, values.get());
                if (partial < tilePixels) {
                    const std::int64_t held = heldInWindow(window, end.images);
                    double sum = 0;
                    double weightedSum = 0;
                    const std::uint16_t* run = input.get() + partial * plan.inputStride;
                    for (std::int64_t j = window.first; j < window.first + held; ++j) {
                        const double s = sampleValue(run[j - r0]);
                        sum += s;
                        weightedSum += static_cast<double>(j - r0) * s;
                    }
                    values[partial] = storedFloat(windowValue(kind, sum, weightedSum, r0, window.first, held), swap);
                }
                std::fill(values.get() + whole + (partial < tilePixels ? 1 : 0), values.get() + tilePixels, notMeasured);

                const std::uint64_t offset =
                    request.offset + 4 * (static_cast<std::uint64_t>(k - first) * pixels + p0);
                if (offset != written)
                    stack.seekp(static_cast<std::streamoff>(offset));
                if (!stack.write(reinterpret_cast<const char*>(values.get()),
                                 static_cast<std::streamsize>(4 * tilePixels)))
                    return fail(StackStatus::writeFailed);
                written = offset + 4 * tilePixels;
            }
            done += tilePixels * static_cast<std::uint64_t>(k1 - k0 + 1);
            if (progress)
                progress(done, result.samples);
        }
    }
    if (!stack.flush())
        return fail(StackStatus::writeFailed);
    return result;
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
    if (stackSampleBytes(request.kind) == 4)
        return writeWindowStack(spectroscopy, stack, header, request, progress, tileSamples);
    return writeSampleStack(spectroscopy, stack, header, request, progress, tileSamples);
}
