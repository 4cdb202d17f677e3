#include "products/measures/fourier.hpp"

#include "reference_fourier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

float floatAt(const std::string& bytes, std::size_t i, bool littleEndian)
{
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b)
        bits = bits << 8 | static_cast<unsigned char>(bytes[4 * i + (littleEndian ? 3 - b : b)]);
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

struct View {
    FourierStatus status;
    std::vector<float> values;
};

View viewOf(const std::vector<double>& map, std::int64_t columns, std::int64_t rows, bool littleEndian = true)
{
    std::ostringstream out;
    View view{writeFourierMagnitude(map, columns, rows, littleEndian, out), {}};
    const std::string bytes = out.str();
    for (std::size_t i = 0; i < bytes.size() / 4; ++i)
        view.values.push_back(floatAt(bytes, i, littleEndian));
    return view;
}


TEST(FourierLine, EqualsTheSumOfItsDefinitionForPrimeCompositeAndSmoothLengths)
{
    // One; lengths whose prime factors are 17 at most (Eigen's transform,
    // its own butterflies and its generic one); primes and composites with a
    // prime factor of 19 or more (the chirp convolution, of a power of two
    // or not), up to the largest prime a side can be.
    const std::int64_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 12, 13, 17, 19, 64, 97, 360,
                                    509, 1021, 1024, 2 * 509, 3 * 1021, 4 * 17 * 19, 2 * 11 * 13 * 17, 65521};
    std::mt19937_64 random(20260302);
    const double pi = std::acos(-1.0);
    for (const std::int64_t n : lengths) {
        std::vector<std::complex<double>> x(static_cast<std::size_t>(n));
        double norm = 0;
        for (auto& value : x) {
            value = {std::uniform_real_distribution<double>(-1, 1)(random),
                     std::uniform_real_distribution<double>(-1, 1)(random)};
            norm += std::norm(value);
        }
        norm = std::sqrt(norm);
        std::vector<std::complex<double>> transform(x.size());
        transformLine(x.data(), transform.data(), n);
        // Long ones at forty frequencies or so: the sum costs n a frequency.
        const std::int64_t step = n > 2048 ? n / 40 + 1 : 1;
        for (std::int64_t k = 0; k < n; k += step) {
            std::complex<double> expected = 0;
            for (std::int64_t j = 0; j < n; ++j)
                expected += x[static_cast<std::size_t>(j)] *
                            std::polar(1.0, -2 * pi * static_cast<double>(j * k % n) / static_cast<double>(n));
            // |X(k)| is up to sqrt(n) times the line's norm.
            ASSERT_LT(std::abs(transform[static_cast<std::size_t>(k)] - expected), 1e-9 * norm)
                << "length " << n << ", X(" << k << ")";
        }
    }
}

TEST(FourierMagnitude, EqualsTheDoubleSumOfItsDefinitionOnOddEvenAndLongShapesWithHoles)
{
    std::mt19937_64 random(20260301);
    // Odd, even, multiples of four (kissfft's real path), single lines and
    // columns, lengths with a prime factor of 11 or 13 (kissfft's generic
    // butterfly), and with one of 19 or more (the chirp convolution, its
    // lines taken in pairs), odd and even, with an even and odd number of lines.
    const struct {
        std::int64_t columns, rows;
    } shapes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {4, 6}, {8, 8},  {9, 6}, {13, 11}, {12, 20},
                  {16, 3}, {67, 5}, {6, 53}, {71, 1}, {1, 106}, {37, 41}, {31, 17}, {38, 20}};
    for (const auto& shape : shapes) {
        for (const bool samples : {true, false}) {
            // Samples (whole numbers), or slopes of either sign; holes here
            // and there, and a run of them at the end, as a short file leaves.
            const auto pixels = static_cast<std::size_t>(shape.columns * shape.rows);
            std::vector<double> map(pixels);
            for (double& value : map)
                value = samples ? static_cast<double>(random() % 65536)
                                : std::uniform_real_distribution<double>(-300, 300)(random);
            for (std::size_t i = 0; i < pixels; ++i)
                if (random() % 7 == 0 || (pixels > 4 && i >= pixels - pixels / 5))
                    map[i] = nan;
            double scale = 0;
            const std::vector<double> expected = referenceFourierView(map, shape.columns, shape.rows, false, scale);
            const View view = viewOf(map, shape.columns, shape.rows, samples);
            const std::string what = std::to_string(shape.columns) + " x " + std::to_string(shape.rows) +
                                     (samples ? " samples" : " slopes");
            ASSERT_EQ(view.status, FourierStatus::written) << what;
            ASSERT_EQ(view.values.size(), pixels) << what;
            for (std::size_t i = 0; i < pixels; ++i)
                // A float's rounding of the magnitude, and the doubles' of the sums.
                ASSERT_NEAR(view.values[i], expected[i], 1.2e-7 * expected[i] + 1e-12 * scale)
                    << what << " pixel " << i;
        }
    }
}

TEST(FourierMagnitude, PutsTheOriginAtTheMiddleAndAWaveAtItsFrequencyAndTheOpposite)
{
    // A wave cos(2 pi (u x / columns + v y / rows)) has |F| = columns rows / 2
    // at (u, v) and at (-u, -v), columns rows where those are the same.
    const struct {
        std::int64_t columns, rows, u, v;
        std::int64_t spots[2][2];  // (column, line) of both, as numpy.fft.fftshift places them
    } waves[] = {
        {6, 5, 2, 1, {{5, 3}, {1, 1}}},
        {5, 4, 1, 1, {{3, 3}, {1, 1}}},
        {7, 7, 3, 0, {{6, 3}, {0, 3}}},
        {1, 9, 0, 4, {{0, 8}, {0, 0}}},
        {4, 3, 2, 0, {{0, 1}, {0, 1}}},  // the highest frequency: its own opposite
    };
    const double pi = std::acos(-1.0);
    for (const auto& wave : waves) {
        std::vector<double> map;
        for (std::int64_t y = 0; y < wave.rows; ++y)
            for (std::int64_t x = 0; x < wave.columns; ++x) {
                const double turns = static_cast<double>(wave.u * x) / static_cast<double>(wave.columns) +
                                     static_cast<double>(wave.v * y) / static_cast<double>(wave.rows);
                map.push_back(1000 + std::cos(2 * pi * turns));
            }
        const View view = viewOf(map, wave.columns, wave.rows);
        ASSERT_EQ(view.status, FourierStatus::written);
        const bool same = wave.spots[0][0] == wave.spots[1][0] && wave.spots[0][1] == wave.spots[1][1];
        const double peak = static_cast<double>(wave.columns * wave.rows) / (same ? 1 : 2);
        for (std::int64_t r = 0; r < wave.rows; ++r)
            for (std::int64_t c = 0; c < wave.columns; ++c) {
                const bool spot = (c == wave.spots[0][0] && r == wave.spots[0][1]) ||
                                  (c == wave.spots[1][0] && r == wave.spots[1][1]);
                EXPECT_NEAR(view.values[static_cast<std::size_t>(r * wave.columns + c)], spot ? peak : 0, 1e-9)
                    << wave.columns << " x " << wave.rows << " wave " << wave.u << ", " << wave.v << " at " << c
                    << ", " << r;
            }
    }
}

TEST(FourierMagnitude, IsZeroEverywhereForAConstantMapAndForOneWithoutMeasuredPixels)
{
    const std::vector<double> maps[] = {
        std::vector<double>(20, nan),
        std::vector<double>(20, 1234.5),
        {7, nan, 7, 7, 7, nan, nan, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, nan, nan},
    };
    for (const std::vector<double>& map : maps) {
        const View view = viewOf(map, 5, 4);
        ASSERT_EQ(view.status, FourierStatus::written);
        ASSERT_EQ(view.values.size(), 20U);
        for (const float value : view.values)
            EXPECT_EQ(value, 0.0F);
    }
}

// Counts what is written, and checks that it is all zero bytes.
class ZeroSink : public std::streambuf {
public:
    std::uint64_t bytes = 0;
    bool allZero = true;

protected:
    std::streamsize xsputn(const char* from, std::streamsize count) override
    {
        for (std::streamsize i = 0; i < count; ++i)
            allZero = allZero && from[i] == 0;
        bytes += static_cast<std::uint64_t>(count);
        return count;
    }
    int_type overflow(int_type c) override
    {
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }
};

TEST(FourierMagnitude, TransformsMapsUpToItsBoundAndRefusesLargerOnesWrongSizesAndFailedWrites)
{
    // 2048 x 2048 is the largest map.
    ASSERT_EQ(maxFourierPixels, 2048 * 2048);
    ZeroSink sink;
    std::ostream zeros(&sink);
    EXPECT_EQ(writeFourierMagnitude(std::vector<double>(2048 * 2048, 5.0), 2048, 2048, true, zeros),
              FourierStatus::written);
    EXPECT_EQ(sink.bytes, 4U * 2048 * 2048);
    EXPECT_TRUE(sink.allZero);

    const struct {
        std::int64_t columns, rows;
        std::size_t size;
        FourierStatus status;
    } refused[] = {
        {2048, 2049, 0, FourierStatus::tooLarge},
        {maxFourierPixels + 1, 1, 0, FourierStatus::tooLarge},
        {2, maxFourierSide + 1, 0, FourierStatus::tooLarge},
        {1, std::numeric_limits<std::int64_t>::max(), 0, FourierStatus::tooLarge},
        {0, 5, 0, FourierStatus::wrongSize},
        {5, -1, 0, FourierStatus::wrongSize},
        {4, 3, 11, FourierStatus::wrongSize},
    };
    for (const auto& r : refused) {
        std::ostringstream out;
        EXPECT_EQ(writeFourierMagnitude(std::vector<double>(r.size, 1.0), r.columns, r.rows, true, out), r.status)
            << r.columns << " x " << r.rows;
        EXPECT_EQ(out.str(), "");
    }

    std::ostream broken(nullptr);
    EXPECT_EQ(writeFourierMagnitude({1, 2, 3, 4}, 2, 2, true, broken), FourierStatus::writeFailed);
}

}  // namespace
