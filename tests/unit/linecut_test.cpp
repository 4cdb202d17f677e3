/*
 * Tests the line-cut measure: which pixels a line visits, the values, slopes and means written for
 * each visited pixel across all images, their TIFF packaging through the product catalogue, and
 * the statuses for out-of-range requests and failed streams. Slope and mean cuts are checked bit
 * for bit against the stack engine's per-image maps, and value cuts against the raw big-endian
 * samples. A second group compares spectrumSlopes and spectrumMeans with windowSlope and
 * windowMean evaluated image by image, for a single pixel and for rectangles whose file ends
 * inside a record.
 */
#include "products/catalogue.hpp"
#include "products/measures/conductance.hpp"
#include "products/measures/linecut.hpp"
#include "products/measures/spectrum.hpp"
#include "products/engine/stack.hpp"
#include "products/formats/tiff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns points into {x, y} pairs, so a whole line compares with one EXPECT_EQ and prints readably
// on failure.
std::vector<std::vector<std::int64_t>> coordinates(const std::vector<Pixel>& points)
{
    std::vector<std::vector<std::int64_t>> xy;
    for (const Pixel& p : points)
        xy.push_back({p.x, p.y});
    return xy;
}

TEST(LinePoints, StepsAlongTheLongerAxisRoundingHalvesUpInEitherDirection)
{
    const struct {
        std::int64_t x0, y0, x1, y1;
        std::vector<std::vector<std::int64_t>> points;
    } lines[] = {
        {3, 4, 3, 4, {{3, 4}}},
        {3, 0, 0, 0, {{3, 0}, {2, 0}, {1, 0}, {0, 0}}},
        // y = i / 2 + 1/2 and y = 2 - i / 2 + 1/2, floored: halves go up both ways.
        {0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
        {4, 2, 0, 0, {{4, 2}, {3, 2}, {2, 1}, {1, 1}, {0, 0}}},
        {1, 0, 0, 3, {{1, 0}, {1, 1}, {0, 2}, {0, 3}}},
    };
    // Each line must give its listed points exactly, in order from the first end to the second.
    for (const auto& line : lines)
        EXPECT_EQ(coordinates(linePoints(line.x0, line.y0, line.x1, line.y1)), line.points)
            << line.x0 << "," << line.y0 << " to " << line.x1 << "," << line.y1;

    // Against the formula in doubles, exact here: i d / (L - 1) is a
    // fraction of denominator below 100, never within a rounding of a half
    // unless it is one, and then a double holds it.
    std::mt19937_64 random(11);
    // Ends in -40 to 40 give spans up to 80, so a line reaches 81 points.
    const auto pick = [&] { return std::uniform_int_distribution<std::int64_t>(-40, 40)(random); };
    for (int round = 0; round < 2000; ++round) {
        const std::int64_t x0 = pick(), y0 = pick(), x1 = pick(), y1 = pick();
        // The point count is the larger span plus one, so both ends are included: (0, 0) to (4, 2)
        // gives 5.
        const std::int64_t length = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
        std::vector<std::vector<std::int64_t>> expected;
        for (std::int64_t i = 0; i < length; ++i) {
            const auto at = [&](std::int64_t from, std::int64_t to) {
                // One point would divide by zero, so it is its own coordinate.
                if (length == 1)
                    return from;
                const double step = static_cast<double>(i * (to - from)) / static_cast<double>(length - 1);
                // Adding one half and flooring rounds halves up, toward the larger coordinate,
                // whichever way the line runs.
                return from + static_cast<std::int64_t>(std::floor(step + 0.5));
            };
            expected.push_back({at(x0, x1), at(y0, y1)});
        }
        ASSERT_EQ(coordinates(linePoints(x0, y0, x1, y1)), expected) << x0 << "," << y0 << " to " << x1 << "," << y1;
    }
}

// A data set of 7 x 5 pixels and 37 images whose file ends inside the
// record of pixel 20 (column 6, line 2), in the middle of a sample: lines
// 3 and 4 are not measured, pixel 20 only up to image 10.
class LineCutTest : public testing::Test {
protected:
    // Seven columns, five lines, 37 images: 35 records of 74 bytes.
    const ParameterHeader header{7, 5, 37};
    std::string file;

    void SetUp() override
    {
        std::mt19937_64 random(5);
        // 2 (20 * 37 + 11) + 1 = 1503 bytes: pixels 0 to 19 whole, the first 11 samples of pixel
        // 20, and one lone byte of its 12th.
        file.resize(2 * (20 * 37 + 11) + 1);
        for (char& c : file)
            c = static_cast<char>(random() & 0xFF);
    }

    // Passes the file's full size as its known length and returns the bytes written, with the
    // result through status.
    std::string cut(const LineCutRequest& request, bool littleEndian, LineCutStatus& status) const
    {
        std::istringstream in(file);
        std::ostringstream out;
        status = writeLineCut(in, header, file.size(), request, littleEndian, out);
        return out.str();
    }

    // The maps of all images as the stack engine writes them, little-endian.
    std::string maps(StackKind kind, std::int64_t halfWidth) const
    {
        std::istringstream in(file);
        // Pre-sized to 4 bytes for each of 35 pixels and 37 images; the maps lie image after
        // image, each in line order.
        std::stringstream out(std::string(static_cast<std::size_t>(4 * 7 * 5 * 37), '\0'));
        StackRequest request;
        // Images 0 to 36, every image of the data set.
        request.last = 36;
        request.kind = kind;
        request.halfWidth = halfWidth;
        request.littleEndian = true;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(writeStack(in, out, header, request, nullptr).status, StackStatus::written);
        return out.str();
    }
};

// The points the cut visits, in the order writeLineCut writes them.
std::vector<Pixel> pointsOf(const LineCutRequest& request)
{
    return linePoints(request.from.x, request.from.y, request.to.x, request.to.y);
}

// Decodes float i of a cut: bits are gathered most significant first, taking the float's bytes
// from 3 down to 0 when little-endian, then copied into a float.
float floatAt(const std::string& bytes, std::size_t i, bool littleEndian)
{
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b)
        bits = bits << 8 | static_cast<unsigned char>(bytes[4 * i + (littleEndian ? 3 - b : b)]);
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

// The cut as a TIFF product of the catalogue.
ProductRequest lineCutTiff(const LineCutRequest& cut)
{
    ProductRequest asked;
    asked.kind = ProductKind::lineCut;
    asked.frame = ProductFrame::tiff;
    asked.from = cut.from;
    asked.to = cut.to;
    asked.cut = cut.kind;
    asked.halfWidth = cut.halfWidth;
    return asked;
}

const LineCutRequest lines[] = {
    {{0, 4}, {6, 0}, LineCutKind::value, 0},  // across measured and unmeasured pixels
    {{3, 0}, {3, 4}, LineCutKind::value, 0},
    {{6, 2}, {6, 2}, LineCutKind::value, 0},  // the pixel the file ends in
};

TEST_F(LineCutTest, SlopesAndMeansAreTheStackEnginesMapsBitForBit)
{
    // Half-widths 1, 4 and 40, the last wider than the 37 images.
    for (const StackKind kind : {StackKind::slope, StackKind::mean})
        for (const std::int64_t halfWidth : {1, 4, 40}) {
            const std::string stack = maps(kind, halfWidth);
            for (LineCutRequest request : lines) {
                request.kind = kind == StackKind::slope ? LineCutKind::slope : LineCutKind::mean;
                request.halfWidth = halfWidth;
                LineCutStatus status;
                const std::string bytes = cut(request, true, status);
                ASSERT_EQ(status, LineCutStatus::written);
                const std::vector<Pixel> points = pointsOf(request);
                ASSERT_EQ(bytes.size(), 4 * 37 * points.size());
                for (std::size_t i = 0; i < points.size(); ++i)
                    for (std::size_t k = 0; k < 37; ++k) {
                        // The cut lists 37 floats per point, point after point, while the stack
                        // lists 35 pixels per image, so float k of point i sits at k * 35 + pixel
                        // there.
                        const auto pixel = static_cast<std::size_t>(points[i].y * 7 + points[i].x);
                        // Compared as bytes, so NaNs and signed zeros must match as well.
                        ASSERT_EQ(bytes.substr(4 * (i * 37 + k), 4), stack.substr(4 * (k * 35 + pixel), 4))
                            << (kind == StackKind::slope ? "slope" : "mean") << " W " << halfWidth << " point "
                            << points[i].x << "," << points[i].y << " image " << k;
                    }
            }
        }
}

TEST_F(LineCutTest, ValuesAreTheSamplesAndNaNWhereTheFileHasNone)
{
    for (const bool littleEndian : {true, false})
        for (const LineCutRequest& request : lines) {
            LineCutStatus status;
            const std::string bytes = cut(request, littleEndian, status);
            ASSERT_EQ(status, LineCutStatus::written);
            const std::vector<Pixel> points = pointsOf(request);
            ASSERT_EQ(bytes.size(), 4 * 37 * points.size());
            for (std::size_t i = 0; i < points.size(); ++i)
                for (std::size_t k = 0; k < 37; ++k) {
                    // The big-endian sample at 2 (k + images (x + columns y)), if the file holds it.
                    const auto at = static_cast<std::size_t>(2 * (points[i].x + 7 * points[i].y) * 37) + 2 * k;
                    const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(file[j]); };
                    float expected = std::numeric_limits<float>::quiet_NaN();
                    // A sample needs both its bytes; pixel 20's 12th has only one, so it must be
                    // NaN.
                    if (at + 2 <= file.size())
                        expected = byte(at) * 256.0F + byte(at + 1);
                    const float value = floatAt(bytes, i * 37 + k, littleEndian);
                    // NaN never compares equal, so it is checked with isnan.
                    if (std::isnan(expected))
                        ASSERT_TRUE(std::isnan(value)) << points[i].x << "," << points[i].y << " image " << k;
                    else
                        ASSERT_EQ(value, expected) << points[i].x << "," << points[i].y << " image " << k;
                }
        }
}

TEST_F(LineCutTest, TiffHoldsTheCutBigEndianAsOneImageOfImagesByPoints)
{
    // A slope of half-width 4 along the seven-point diagonal.
    const LineCutRequest request{{0, 4}, {6, 0}, LineCutKind::slope, 4};
    LineCutStatus status;
    // The big-endian cut is what the TIFF's data must hold.
    const std::string big = cut(request, false, status);
    ASSERT_EQ(status, LineCutStatus::written);
    const ProductPlan plan = planProduct(lineCutTiff(request), header);
    ASSERT_EQ(plan.status, ProductStatus::planned);
    const TiffLayout& layout = plan.tiff;
    // One image of 37 columns, the images, by 7 rows, the points.
    EXPECT_EQ(layout.columns, 37U);
    EXPECT_EQ(layout.rows, 7U);
    EXPECT_EQ(layout.images, 1U);
    EXPECT_EQ(layout.samples, SampleType::float32);
    // The frame is exactly the bytes that precede the data.
    EXPECT_EQ(plan.frame.size(), layout.dataOffset);
    std::istringstream in(file);
    std::ostringstream tiff;
    tiff << plan.frame;
    // Writes every unit of the plan after the frame, reading the same in-memory file.
    EXPECT_EQ(writeProductRange(plan, in, file.size(), 0, plan.units, tiff), ProductWrite::written);
    EXPECT_EQ(tiff.str(), plan.frame + big);
    EXPECT_EQ(tiff.str().size(), layout.fileBytes);
    EXPECT_EQ(plan.totalBytes, layout.fileBytes);
}

TEST_F(LineCutTest, RefusesWhatDoesNotFitBeforeWritingAndReportsFailedReadsAndWrites)
{
    const struct {
        LineCutRequest request;
        LineCutStatus status;
    } cases[] = {
        {{{0, 0}, {7, 0}, LineCutKind::value, 0}, LineCutStatus::outsideImage},
        {{{0, 5}, {0, 0}, LineCutKind::value, 0}, LineCutStatus::outsideImage},
        {{{-1, 2}, {3, 2}, LineCutKind::slope, 3}, LineCutStatus::outsideImage},
        {{{0, 0}, {6, 4}, LineCutKind::slope, 0}, LineCutStatus::badWindow},
        {{{0, 0}, {6, 4}, LineCutKind::mean, maxHalfWidth + 1}, LineCutStatus::badWindow},
        {{{6, 4}, {0, 0}, LineCutKind::mean, maxHalfWidth}, LineCutStatus::written},
        {{{6, 4}, {0, 0}, LineCutKind::value, 0}, LineCutStatus::written},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkLineCut(header, c.request), c.status);
        LineCutStatus status;
        const std::string bytes = cut(c.request, true, status);
        EXPECT_EQ(status, c.status);
        // A refused request writes nothing at all.
        EXPECT_EQ(bytes.empty(), c.status != LineCutStatus::written);
        // The catalogue reports both kinds of refusal as notInDataSet.
        EXPECT_EQ(planProduct(lineCutTiff(c.request), header).status,
                  c.status == LineCutStatus::written ? ProductStatus::planned : ProductStatus::notInDataSet);
    }

    // No TIFF image without images, nor one past 4 GiB: 65535 images by
    // 16385 points.
    const struct {
        // 65535 images by 16385 points of 4-byte floats are 4,295,163,900 bytes, already past 2^32
        // = 4,294,967,296 before any frame.
        ParameterHeader header;
        LineCutRequest request;
        ProductStatus status;
    } noTiffs[] = {
        {{4, 4, 0}, {{0, 0}, {3, 3}, LineCutKind::value, 0}, ProductStatus::noPixels},
        {{16385, 1, 65535}, {{0, 0}, {16384, 0}, LineCutKind::value, 0}, ProductStatus::tooLarge},
    };
    for (const auto& n : noTiffs)
        EXPECT_EQ(planProduct(lineCutTiff(n.request), n.header).status, n.status);

    // A file that shrank after its size was taken; an output that fails.
    const LineCutRequest request{{0, 0}, {6, 4}, LineCutKind::value, 0};
    // Only 100 bytes arrive though 1503 are claimed, so the reads come up short.
    std::istringstream shrunk(file.substr(0, 100));
    std::ostringstream out;
    EXPECT_EQ(writeLineCut(shrunk, header, file.size(), request, true, out), LineCutStatus::readFailed);
    std::istringstream in(file);
    // A stream built without a buffer starts bad, so the first write fails.
    std::ostream broken(nullptr);
    EXPECT_EQ(writeLineCut(in, header, file.size(), request, true, broken), LineCutStatus::writeFailed);
}

// Each byte takes the generator's low eight bits.
std::string randomSamples(std::mt19937_64& random, std::size_t bytes)
{
    std::string file(bytes, '\0');
    for (char& c : file)
        c = static_cast<char>(random() & 0xFF);
    return file;
}

// A pixel's slopes and means from prefix sums against windowSlope and
// windowMean over its values, image by image: windows of one and two
// images, wider than the data set, cut at both ends of the sweep and
// reaching past the end of a cut file, or lying wholly past it.
TEST(SpectrumWindows, PixelSlopesAndMeansAreThePointByPointDefinitionsToTheLastBit)
{
    // images is the data set's length and held the number of samples the file holds; held below
    // images cuts the file, 0 leaves it empty, and 2000 images test long sums.
    const struct {
        std::int64_t images;
        std::int64_t held;
        std::int64_t halfWidth;
    } cases[] = {
        {37, 37, 1},   {37, 37, 2},   {37, 37, 5},  {37, 37, maxHalfWidth},  {37, 11, 1},
        {37, 11, 2},   {37, 11, 5},   {37, 11, 40}, {37, 11, maxHalfWidth},  {37, 1, 1},
        {37, 0, 5},    {1, 1, 1},     {2, 2, 1},    {2000, 2000, 700},       {2000, 1500, maxHalfWidth},
    };
    std::mt19937_64 random(11);
    for (const auto& c : cases) {
        const ParameterHeader h{1, 1, c.images};
        const std::string file = randomSamples(random, static_cast<std::size_t>(2 * c.held));
        std::istringstream in(file);
        Spectrum spectrum;
        // The rectangle {0, 0, 1, 1} covers the only pixel of the 1 x 1 data set.
        ASSERT_TRUE(readSpectrum(in, h, file.size(), {0, 0, 1, 1}, spectrum));
        const std::vector<double> values = spectrumValues(spectrum);
        const std::vector<double> slopes = spectrumSlopes(spectrum, c.halfWidth);
        const std::vector<double> means = spectrumMeans(spectrum, c.halfWidth);
        for (std::int64_t k = 0; k < c.images; ++k) {
            const auto i = static_cast<std::size_t>(k);
            // The reference is also told how many samples are held, so images past the cut are
            // treated alike by both.
            const double slope = windowSlope(values.data(), spectrum.held, c.images, k, c.halfWidth);
            const double mean = windowMean(values.data(), spectrum.held, c.images, k, c.halfWidth);
            // memcmp compares the bits, so even NaN against NaN or 0 against -0 must agree
            // exactly, unlike with ==.
            ASSERT_EQ(std::memcmp(&slopes[i], &slope, sizeof slope), 0)
                << "slope, images " << c.images << " held " << c.held << " W " << c.halfWidth << " k " << k << ": "
                << slopes[i] << " " << slope;
            ASSERT_EQ(std::memcmp(&means[i], &mean, sizeof mean), 0)
                << "mean, images " << c.images << " held " << c.held << " W " << c.halfWidth << " k " << k << ": "
                << means[i] << " " << mean;
        }
    }
}

// A rectangle's are those of its mean spectrum. The file ends inside the
// record of pixel (2, 1), after its 7th of 40 images: a count changes
// there, from 5 to 4 in the first rectangle and from 1 to none in the
// second, and windows straddle the change.
TEST(SpectrumWindows, RectangleSlopesAndMeansAreThoseOfItsMeanSpectrum)
{
    // Four columns, three lines, 40 images: 6 whole records, then 7 samples of pixel 6, which is
    // (2, 1).
    const ParameterHeader h{4, 3, 40};
    std::mt19937_64 random(12);
    const std::string file = randomSamples(random, 2 * (6 * 40 + 7));
    // Read as x, y, width and height, these cover pixels 1 to 3 and 5 to 7, then pixels 6 and 7,
    // then the whole first line, which the file fully holds.
    for (const PixelRectangle& rectangle : {PixelRectangle{1, 0, 3, 2}, PixelRectangle{2, 1, 2, 1},
                                            PixelRectangle{0, 0, 4, 1}})
        for (const std::int64_t halfWidth : {std::int64_t{1}, std::int64_t{5}, maxHalfWidth}) {
            std::istringstream in(file);
            Spectrum spectrum;
            ASSERT_TRUE(readSpectrum(in, h, file.size(), rectangle, spectrum));
            const std::vector<double> values = spectrumValues(spectrum);
            const std::vector<double> slopes = spectrumSlopes(spectrum, halfWidth);
            const std::vector<double> means = spectrumMeans(spectrum, halfWidth);
            for (std::int64_t k = 0; k < 40; ++k) {
                const auto i = static_cast<std::size_t>(k);
                // The reference rounds every term of its sums.
                const double expected[] = {windowSlope(values.data(), spectrum.held, 40, k, halfWidth),
                                           windowMean(values.data(), spectrum.held, 40, k, halfWidth)};
                const double got[] = {slopes[i], means[i]};
                for (std::size_t m = 0; m < 2; ++m) {
                    const auto where = [&] {
                        return (m == 0 ? "slope" : "mean") + std::string(" x ") + std::to_string(rectangle.x) +
                               " y " + std::to_string(rectangle.y) + " W " + std::to_string(halfWidth) + " k " +
                               std::to_string(k);
                    };
                    // Compared within 1e-9 rather than bit for bit; where the reference is NaN,
                    // the result must be NaN as well.
                    if (std::isnan(expected[m]))
                        ASSERT_TRUE(std::isnan(got[m])) << where();
                    else
                        ASSERT_NEAR(got[m], expected[m], 1e-9) << where();
                }
            }
        }
}

}  // namespace
