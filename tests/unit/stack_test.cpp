/*
 * Checks writeStack against references computed sample by sample from the raw spectroscopy bytes,
 * across random shapes, ranges, truncated files, tile sizes and output offsets, for image,
 * difference, slope and mean stacks. stackOf runs writeStack between two MemoryFile streams and
 * gathers its result, the bytes it wrote and its progress calls. The reference builders read the
 * file in pixel-major order, where sample k of pixel p sits at byte 2 * (k + imageCount * p), and
 * lay their output out image by image. Further tests make MemoryFile fail on reads and writes, and
 * check that ProgressLine limits what it prints and how often.
 */
#include "stack/progress.hpp"
#include "products/measures/spectrum.hpp"
#include "products/engine/stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file in memory as the stack writer sees a real one: reads and writes at
// any position, a write past the end extends it. Writes fail past `room`
// bytes (a full disk); the size it tells may exceed what it holds (a file
// that shrank after its size was taken).
class MemoryFile : public std::streambuf {
public:
    // The file's content; a read at or past its end gets no bytes.
    std::string bytes;
    // Writes stop at this position: xsputn then returns fewer bytes than asked, which the stream
    // takes as a failed write.
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    std::int64_t toldSize = -1;  // -1: the size of bytes

protected:
    // Seeks are never bounds-checked, so the position may lie past the held bytes; reads there
    // return nothing and writes there grow the file.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override
    {
        const std::int64_t size = toldSize >= 0 ? toldSize : static_cast<std::int64_t>(bytes.size());
        // For example, with toldSize 9600 and 3000 bytes held, seeking to the end reports 9600,
        // but any read from byte 3000 on comes back short.
        const std::int64_t base = direction == std::ios_base::end ? size : direction == std::ios_base::cur ? position_ : 0;
        position_ = base + offset;
        return position_;
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        // An absolute position is just an offset from the start.
        return seekoff(position, std::ios_base::beg, which);
    }
    std::streamsize xsgetn(char* into, std::streamsize count) override
    {
        const auto at = static_cast<std::size_t>(position_);
        // got is 0 when the position is at or past the end, so the caller sees a short read rather
        // than an error.
        const std::size_t got = at < bytes.size() ? std::min(bytes.size() - at, static_cast<std::size_t>(count)) : 0;
        bytes.copy(into, got, at);
        position_ += static_cast<std::int64_t>(got);
        return static_cast<std::streamsize>(got);
    }
    std::streamsize xsputn(const char* from, std::streamsize count) override
    {
        const auto at = static_cast<std::uint64_t>(position_);
        // Clipped to room: with room 1000, a 20-byte write at position 990 stores 10 bytes and
        // returns 10.
        const std::uint64_t put = at < room ? std::min(room - at, static_cast<std::uint64_t>(count)) : 0;
        // A write past the end pads the gap with zero bytes, as resize fills with '\0'.
        if (bytes.size() < at + put)
            bytes.resize(static_cast<std::size_t>(at + put));
        bytes.replace(static_cast<std::size_t>(at), static_cast<std::size_t>(put), from, static_cast<std::size_t>(put));
        position_ += static_cast<std::int64_t>(put);
        return static_cast<std::streamsize>(put);
    }
    int_type overflow(int_type c) override
    {
        // Single characters go through xsputn too, so room limits them the same way.
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }

private:
    // One cursor shared by reads and writes.
    std::int64_t position_ = 0;
};

struct Written {
    StackResult result;
    std::string stack;
    // The `done` count of each progress call, in order.
    std::vector<std::uint64_t> progress;
};

Written stackOf(const std::string& spectroscopy, const ParameterHeader& h, const StackRequest& request,
                std::uint64_t tileSamples = defaultTileSamples)
{
    MemoryFile in;
    in.bytes = spectroscopy;
    MemoryFile out;
    // The bytes before the offset are filled with 'F', so anything writeStack wrote there would
    // show up in the check below.
    const std::string frame(request.offset, 'F');
    out.bytes = frame;
    std::istream input(&in);
    std::ostream output(&out);
    // writeStack is handed a stream already at the offset and must write its stack from there.
    output.seekp(static_cast<std::streamoff>(request.offset));
    Written w;
    w.result = writeStack(input, output, h, request,
                          [&w](std::uint64_t done, std::uint64_t) { w.progress.push_back(done); }, tileSamples);
    // What lies before the offset (a file format's header) is left alone.
    EXPECT_EQ(out.bytes.substr(0, request.offset), frame);
    // Only what follows the offset is the stack that gets compared.
    w.stack = out.bytes.substr(request.offset);
    return w;
}

// The stack sample by sample, in file order for the missing ones.
struct Reference {
    std::string stack;
    // Counted over the requested images only; the first missing one is the first met in
    // pixel-major order.
    std::uint64_t missing = 0;
    std::int64_t firstMissingImage = 0;
    std::uint64_t firstMissingPixel = 0;
};

Reference referenceStack(const std::string& file, const ParameterHeader& h, std::int64_t first, std::int64_t last)
{
    const auto pixels = static_cast<std::uint64_t>(h.rows * h.columns);
    Reference r;
    // Image-major output, two bytes a sample, left zero where the sample is missing.
    r.stack.assign(static_cast<std::size_t>(2 * pixels * static_cast<std::uint64_t>(last - first + 1)), '\0');
    for (std::uint64_t p = 0; p < pixels; ++p)
        for (std::int64_t k = first; k <= last; ++k) {
            // Example: with 37 images, sample 5 of pixel 2 starts at byte 2 * (5 + 74) = 158.
            const auto offset = static_cast<std::size_t>(2 * (k + h.imageCount * static_cast<std::int64_t>(p)));
            // A sample counts as held only when both of its bytes are in the file, so a cut
            // between them makes it missing.
            if (offset + 2 <= file.size()) {
                r.stack.replace(static_cast<std::size_t>(2 * (static_cast<std::uint64_t>(k - first) * pixels + p)), 2,
                                file, offset, 2);
            } else if (r.missing++ == 0) {
                r.firstMissingImage = k;
                r.firstMissingPixel = p;
            }
        }
    return r;
}

// Image k + 1 minus image k of a reference stack of images first to last,
// 0 where the sample of k + 1 is missing; the missing samples are those of
// the stack of images first + 1 to last.
Reference referenceDifferences(const std::string& file, const ParameterHeader& h, std::int64_t first,
                               std::int64_t last)
{
    const Reference images = referenceStack(file, h, first, last);
    // Its missing counts and its size of last - first images are those of the difference stack;
    // every sample of its stack is overwritten below.
    Reference r = referenceStack(file, h, first + 1, last);
    const auto pixels = static_cast<std::size_t>(h.rows * h.columns);
    // Difference g, image first + g + 1 minus image first + g, goes in slot g.
    for (std::size_t g = 0; g + 1 < static_cast<std::size_t>(last - first + 1); ++g)
        for (std::size_t p = 0; p < pixels; ++p) {
            const std::size_t a = 2 * ((g + 1) * pixels + p);
            const std::size_t b = 2 * (g * pixels + p);
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(images.stack[i]); };
            // Wraps to 16 bits: 3 - 5 gives 0xFFFE. A missing earlier sample reads as 0, so the
            // difference is then the later sample itself.
            const unsigned difference = ((byte(a) * 256U + byte(a + 1)) - (byte(b) * 256U + byte(b + 1))) & 0xFFFFU;
            const std::uint64_t later = static_cast<std::uint64_t>(first) + g + 1;
            // Only the later image's sample decides whether the difference is held.
            const bool held = 2 * (later + static_cast<std::uint64_t>(h.imageCount) * p) + 2 <= file.size();
            r.stack[b] = static_cast<char>(held ? difference >> 8 : 0);
            r.stack[b + 1] = static_cast<char>(held ? difference & 0xFFU : 0);
        }
    return r;
}

std::string randomBytes(std::mt19937_64& random, std::size_t size)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(WriteStack, EqualsTheSampleBySampleReferenceOnRandomShapesRangesCutsTilesAndOffsets)
{
    // A fixed seed makes every round repeatable.
    std::mt19937_64 random(20261211);
    const auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    // Tiles of one sample, of a few, of odd sizes and of the whole data set;
    // records read whole and pixel by pixel; edges of every width.
    const std::uint64_t tiles[] = {1, 2, 3, 7, 16, 50, 257, 4096, defaultTileSamples};
    for (int round = 0; round < 800; ++round) {
        // Runs of many images too, which a difference stack subtracts along each pixel's samples.
        const ParameterHeader h{pick(0, 13), pick(0, 9), pick(0, 3) == 0 ? pick(64, 150) : pick(1, 40)};
        const std::int64_t first = pick(0, h.imageCount - 1);
        const std::int64_t last = pick(first, h.imageCount - 1);
        const std::string whole = randomBytes(random, static_cast<std::size_t>(2 * h.rows * h.columns * h.imageCount));
        // In a quarter of the rounds the file is cut to a random length up to twice its size;
        // substr clamps, so lengths past the end keep the whole file.
        const std::string file = whole.substr(0, static_cast<std::size_t>(pick(0, 3) == 0 ? pick(0, 2 * static_cast<std::int64_t>(whole.size())) : static_cast<std::int64_t>(whole.size())));
        const std::uint64_t tile = tiles[pick(0, std::size(tiles) - 1)];
        StackRequest request;
        request.first = first;
        request.last = last;
        // A difference stack needs at least two images in the range.
        request.kind = first < last && pick(0, 1) == 1 ? StackKind::differences : StackKind::images;
        // Offset 0 in at least a third of the rounds, otherwise up to 600 bytes.
        request.offset = static_cast<std::uint64_t>(pick(0, 2) * pick(0, 300));
        const Written w = stackOf(file, h, request, tile);
        const Reference r = request.kind == StackKind::differences ? referenceDifferences(file, h, first, last)
                                                : referenceStack(file, h, first, last);
        const std::string shape = std::string(request.kind == StackKind::differences ? "differences " : "") + "offset " +
                                  std::to_string(request.offset) + " columns " + std::to_string(h.columns) + " rows " + std::to_string(h.rows) +
                                  " images " + std::to_string(h.imageCount) + " range " + std::to_string(first) +
                                  "-" + std::to_string(last) + " file " + std::to_string(file.size()) + " tile " +
                                  std::to_string(tile);
        ASSERT_EQ(w.result.status, StackStatus::written) << shape;
        ASSERT_EQ(w.stack, r.stack) << shape;
        // The sample count includes the missing samples, which are written as well.
        EXPECT_EQ(w.result.samples, r.stack.size() / 2) << shape;
        EXPECT_EQ(w.result.missingSamples, r.missing) << shape;
        if (r.missing > 0) {
            EXPECT_EQ(w.result.firstMissingImage, r.firstMissingImage) << shape;
            EXPECT_EQ(w.result.firstMissingPixel, r.firstMissingPixel) << shape;
        }
        // The progress rises to the whole stack.
        EXPECT_TRUE(std::is_sorted(w.progress.begin(), w.progress.end())) << shape;
        // With no pixels there may be no progress calls at all, and the count then stays 0.
        EXPECT_EQ(w.progress.empty() ? 0 : w.progress.back(), w.result.samples) << shape;
    }
}

// Slopes or window means of images first to last, straight from their
// definition: for each pixel and image, the held samples of the window, their
// mean, and the least-squares slope sum (j - mean j)(s - mean s) / sum (j - mean j)^2.
std::vector<double> referenceWindowStack(const std::string& file, const ParameterHeader& h, StackKind kind,
                                         std::int64_t halfWidth, std::int64_t first, std::int64_t last)
{
    const auto pixels = static_cast<std::uint64_t>(h.rows * h.columns);
    std::vector<double> values;
    for (std::int64_t k = first; k <= last; ++k)
        for (std::uint64_t p = 0; p < pixels; ++p) {
            std::vector<double> j;
            std::vector<double> s;
            // The window is clipped to the sweep, so near either end it holds fewer images.
            for (std::int64_t i = std::max<std::int64_t>(0, k - halfWidth); i <= std::min(h.imageCount - 1, k + halfWidth); ++i) {
                const auto offset = static_cast<std::size_t>(2 * (i + h.imageCount * static_cast<std::int64_t>(p)));
                if (offset + 2 <= file.size()) {
                    j.push_back(static_cast<double>(i));
                    s.push_back(static_cast<unsigned char>(file[offset]) * 256.0 + static_cast<unsigned char>(file[offset + 1]));
                }
            }
            // Means and sums run over the held samples only; their positions j are distinct, so
            // the variance is positive whenever two or more are held.
            const double n = static_cast<double>(j.size());
            double meanJ = 0, meanS = 0;
            for (std::size_t i = 0; i < j.size(); ++i) {
                meanJ += j[i] / n;
                meanS += s[i] / n;
            }
            double covariance = 0, variance = 0;
            for (std::size_t i = 0; i < j.size(); ++i) {
                covariance += (j[i] - meanJ) * (s[i] - meanS);
                variance += (j[i] - meanJ) * (j[i] - meanJ);
            }
            const double nan = std::numeric_limits<double>::quiet_NaN();
            // A mean with no held sample, or a slope with fewer than two, is NaN.
            values.push_back(kind == StackKind::mean ? (j.empty() ? nan : meanS)
                                                      : (j.size() < 2 ? nan : covariance / variance));
        }
    return values;
}

float floatAt(const std::string& bytes, std::size_t i, bool littleEndian)
{
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
        // Byte b of the assembled value is byte b of the value in the stream, or byte 3 - b when
        // littleEndian, so the bits come out most significant byte first.
        const auto byte = static_cast<unsigned char>(bytes[4 * i + static_cast<std::size_t>(littleEndian ? 3 - b : b)]);
        bits = bits << 8 | byte;
    }
    float value = 0;
    // The bits are reinterpreted as a float, not converted to one.
    std::memcpy(&value, &bits, 4);
    return value;
}

TEST(WriteStack, SlopesAndMeansEqualTheirDefinitionOnRandomShapesWindowsCutsAndTiles)
{
    std::mt19937_64 random(20261212);
    const auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    const std::uint64_t tiles[] = {1, 3, 16, 50, 257, 4096, defaultTileSamples};
    for (int round = 0; round < 600; ++round) {
        const ParameterHeader h{pick(0, 11), pick(0, 7), pick(0, 3) == 0 ? pick(60, 140) : pick(1, 30)};
        // Windows within the sweep, reaching past either end, and wider than it.
        const std::int64_t halfWidth = pick(0, 3) == 0 ? pick(h.imageCount, h.imageCount + 5) : pick(1, 12);
        const std::int64_t first = pick(0, h.imageCount - 1);
        const std::int64_t last = pick(first, h.imageCount - 1);
        const std::string whole = randomBytes(random, static_cast<std::size_t>(2 * h.rows * h.columns * h.imageCount));
        // Cut anywhere, inside a pixel's record and inside a sample too.
        const std::string file = whole.substr(0, static_cast<std::size_t>(pick(0, 2) == 0 ? pick(0, static_cast<std::int64_t>(whole.size())) : static_cast<std::int64_t>(whole.size())));
        StackRequest request;
        request.first = first;
        request.last = last;
        request.kind = pick(0, 1) == 1 ? StackKind::slope : StackKind::mean;
        request.halfWidth = halfWidth;
        request.littleEndian = pick(0, 1) == 1;
        request.offset = static_cast<std::uint64_t>(pick(0, 1) * pick(0, 300));
        // Slopes per volt, on sweeps up and down; a mean has no such unit.
        const double voltsPerStep = pick(0, 2) == 0 ? 1 : (pick(0, 1) == 1 ? 0.0025 : -0.0125);
        // Only slopes are scaled; the reference divides by this, and a negative step flips the
        // slope's sign.
        request.voltsPerStep = request.kind == StackKind::slope ? voltsPerStep : 1;
        const std::uint64_t tile = tiles[pick(0, std::size(tiles) - 1)];
        const Written w = stackOf(file, h, request, tile);
        std::vector<double> r = referenceWindowStack(file, h, request.kind, halfWidth, first, last);
        for (double& value : r)
            value /= request.voltsPerStep;
        const std::string shape = std::string(request.kind == StackKind::slope ? "slope " : "mean ") + "W " +
                                  std::to_string(halfWidth) + " columns " + std::to_string(h.columns) + " rows " +
                                  std::to_string(h.rows) + " images " + std::to_string(h.imageCount) + " range " +
                                  std::to_string(first) + "-" + std::to_string(last) + " file " +
                                  std::to_string(file.size()) + " tile " + std::to_string(tile) + " volts " +
                                  std::to_string(request.voltsPerStep);
        ASSERT_EQ(w.result.status, StackStatus::written) << shape;
        // Four bytes a value, one value per requested image and pixel.
        ASSERT_EQ(w.stack.size(), 4 * r.size()) << shape;
        std::uint64_t missing = 0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const float value = floatAt(w.stack, i, request.littleEndian);
            if (std::isnan(r[i])) {
                ++missing;
                ASSERT_TRUE(std::isnan(value)) << shape << " value " << i;
            } else {
                // The reference rounds on its way; within a float's rounding.
                ASSERT_NEAR(value, r[i], 1e-6 * std::max(1.0, std::abs(r[i]))) << shape << " value " << i;
            }
        }
        EXPECT_EQ(w.result.samples, r.size()) << shape;
        EXPECT_EQ(w.result.missingSamples, missing) << shape;
        EXPECT_EQ(w.progress.empty() ? 0 : w.progress.back(), w.result.samples) << shape;
    }
}

TEST(WriteStack, SlopeAndMeanMapsHoldTheSpectrumsSlopesAndMeansToTheLastBit)
{
    std::mt19937_64 random(5);
    // 35 pixels of 37 samples each.
    const ParameterHeader h{7, 5, 37};
    const std::string whole = randomBytes(random, 2 * 7 * 5 * 37);
    // Whole, and cut inside pixel 20's record.
    for (const std::size_t size : {whole.size(), std::size_t{2 * (20 * 37 + 11) + 1}}) {
        const std::string file = whole.substr(0, size);
        for (const std::int64_t halfWidth : {1, 4, 40}) {
            for (const StackKind kind : {StackKind::slope, StackKind::mean}) {
                StackRequest request;
                request.last = 36;
                request.kind = kind;
                request.halfWidth = halfWidth;
                // A tile of 50 samples cuts across pixel records.
                const Written w = stackOf(file, h, request, 50);
                for (std::int64_t p = 0; p < 35; ++p) {
                    std::istringstream in(file);
                    Spectrum spectrum;
                    // A 1 by 1 region read at (p % 7, p / 7), given the cut file's size.
                    ASSERT_TRUE(readSpectrum(in, h, file.size(), {p % 7, p / 7, 1, 1}, spectrum));
                    const std::vector<double> values = spectrumValues(spectrum);
                    const std::vector<double> slopes = spectrumSlopes(spectrum, halfWidth);
                    for (std::int64_t k = 0; k < 37; ++k) {
                        const double expected =
                            kind == StackKind::slope ? slopes[static_cast<std::size_t>(k)]
                                                     : windowMean(values.data(), spectrum.held, 37, k, halfWidth);
                        // Image-major: value k * 35 + p, read most significant byte first.
                        const float value = floatAt(w.stack, static_cast<std::size_t>(k * 35 + p), false);
                        const auto single = static_cast<float>(expected);
                        // Comparing bits requires the same rounding and also matches NaN against
                        // NaN, which == would reject.
                        ASSERT_EQ(std::memcmp(&value, &single, 4), 0)
                            << "pixel " << p << " image " << k << " W " << halfWidth << " size " << size << ": "
                            << value << " " << single;
                    }
                }
            }
        }
    }
}

TEST(WriteStack, ReportsReadAndWriteFailures)
{
    const ParameterHeader h{30, 20, 8};
    std::mt19937_64 random(7);
    // 9600 bytes: 8 images of 600 pixels.
    const std::string file = randomBytes(random, 2 * 30 * 20 * 8);
    const auto run = [&](MemoryFile& in, MemoryFile& out, std::int64_t first, std::uint64_t tile) {
        std::istream input(&in);
        std::ostream output(&out);
        StackRequest request;
        request.first = first;
        request.last = 7;
        // No progress callback is passed here.
        return writeStack(input, output, h, request, nullptr, tile).status;
    };
    for (const std::uint64_t tile : {std::uint64_t{64}, defaultTileSamples}) {
        for (const std::int64_t first : {0, 5}) {  // records read whole, and pixel by pixel
            MemoryFile shrunk;
            // Only 3000 of the 9600 bytes are held, but the full size is reported, so reads come
            // back short where a truly cut file would report missing samples instead.
            shrunk.bytes = file.substr(0, 3000);
            shrunk.toldSize = static_cast<std::int64_t>(file.size());
            MemoryFile sink;
            EXPECT_EQ(run(shrunk, sink, first, tile), StackStatus::readFailed) << tile << " " << first;
            MemoryFile source;
            source.bytes = file;
            MemoryFile full;
            // Either range needs at least 3600 bytes of output, more than the 1000 the file takes.
            full.room = 1000;
            EXPECT_EQ(run(source, full, first, tile), StackStatus::writeFailed) << tile << " " << first;
        }
    }
}

TEST(ProgressLine, ShowsTheShareDoneOnlyOnATerminalAndAtMostAFewTimesASecond)
{
    std::ostringstream pipe;
    // Not a terminal: nothing is printed, however much time passes.
    ProgressLine hidden(pipe, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hidden.update(1, 2);
    hidden.clear();
    EXPECT_EQ(pipe.str(), "");

    std::ostringstream terminal;
    ProgressLine shown(terminal, true);
    shown.update(1, 4);  // a run this short shows nothing
    EXPECT_EQ(terminal.str(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first update after the wait prints 25%; the update right after it is held back by the
    // rate limit.
    shown.update(1, 4);
    shown.update(2, 4);
    EXPECT_EQ(terminal.str(), "\rWriting the stack: 25%");
    shown.clear();
    // Whatever clear() wrote after the last percentage.
    const std::string cleared = terminal.str().substr(terminal.str().rfind('%') + 1);
    EXPECT_EQ(cleared.front(), '\r');
    EXPECT_EQ(cleared.back(), '\r');
    // Between the two carriage returns there are only spaces, which blank the line.
    EXPECT_EQ(cleared.find_first_not_of(' ', 1), cleared.size() - 1);
}

}  // namespace
