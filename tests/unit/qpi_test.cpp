/*
 * Checks the QPI measures against references written from their definitions. These cover the Hann
 * window, the Fourier magnitude view with rotational symmetry and mirroring (qpiMagnitudes, then
 * symmetrisedMagnitude per point), cuts along lines, the peak of per-volt slopes, and the gap
 * width between two peaks. Maps and spectra are random, from fixed seeds, with NaNs mixed in.
 * Exact equality is required where the same arithmetic is repeated, and a relative tolerance is
 * used against the reference view.
 */
#include "products/measures/conductance.hpp"
#include "products/measures/linecut.hpp"
#include "products/measures/qpi.hpp"

#include "reference_fourier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double pi = std::acos(-1.0);


// The symmetrised value at (i, j) of a full view, from the words: the
// frequency rotated by 2 pi r / S (and mirrored, v -> -v), back to a
// fractional index, the four neighbours' bilinear mean, points more than
// 1e-6 outside left out, those within clamped.
double referenceSymmetrised(const std::vector<double>& view, std::int64_t columns, std::int64_t rows, int symmetry,
                            bool mirror, double dx, double dy, std::int64_t i, std::int64_t j)
{
    // The frequency of column i is zero at column columns / 2 (integer division), in steps of 1 /
    // (columns * dx); with 6 columns and dx 1, i = 0 gives -0.5.
    const double u = static_cast<double>(i - columns / 2) / (static_cast<double>(columns) * dx);
    const double v = static_cast<double>(j - rows / 2) / (static_cast<double>(rows) * dy);
    double sum = 0;
    int count = 0;
    for (int r = 0; r < symmetry; ++r)
        for (int m = 0; m < (mirror ? 2 : 1); ++m) {
            const double angle = 2 * pi * r / symmetry;
            const double ru = std::cos(angle) * u - std::sin(angle) * v;
            double rv = std::sin(angle) * u + std::cos(angle) * v;
            if (m == 1)
                rv = -rv;
            // The inverse of the frequency above: r = 0 without a mirror returns (i, j) up to
            // rounding, so count is at least 1 and the final division is defined.
            double x = static_cast<double>(columns / 2) + ru * static_cast<double>(columns) * dx;
            double y = static_cast<double>(rows / 2) + rv * static_cast<double>(rows) * dy;
            // The 1e-6 margin keeps points that reach an edge only through rounding, and the clamp
            // then puts them on it.
            if (x < -1e-6 || x > static_cast<double>(columns - 1) + 1e-6 || y < -1e-6 ||
                y > static_cast<double>(rows - 1) + 1e-6)
                continue;
            x = std::min(std::max(x, 0.0), static_cast<double>(columns - 1));
            y = std::min(std::max(y, 0.0), static_cast<double>(rows - 1));
            const auto x0 = static_cast<std::int64_t>(std::floor(x));
            const auto y0 = static_cast<std::int64_t>(std::floor(y));
            // On the last column or line, x1 or y1 stays in place; fx or fy is then 0, so no index
            // runs past the map.
            const std::int64_t x1 = std::min(x0 + 1, columns - 1);
            const std::int64_t y1 = std::min(y0 + 1, rows - 1);
            const auto at = [&](std::int64_t a, std::int64_t b) { return view[static_cast<std::size_t>(b * columns + a)]; };
            const double fx = x - static_cast<double>(x0);
            const double fy = y - static_cast<double>(y0);
            sum += (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
            ++count;
        }
    return sum / count;
}

std::vector<double> randomMap(std::mt19937_64& random, std::int64_t columns, std::int64_t rows)
{
    std::vector<double> map(static_cast<std::size_t>(columns * rows));
    for (double& value : map)
        value = random() % 9 == 0 ? nan : static_cast<double>(random() % 65536);
    return map;
}

TEST(QpiWindow, IsHannsWithOneForASinglePixel)
{
    // One pixel weighs 1. On 5 pixels the ends weigh 0, the middle 1 and index 1 0.5. On 2 pixels
    // both are ends, so index 1 is 0 up to rounding.
    EXPECT_EQ(hannWeight(0, 1), 1);
    EXPECT_EQ(hannWeight(0, 5), 0);
    EXPECT_EQ(hannWeight(4, 5), 0);
    EXPECT_DOUBLE_EQ(hannWeight(2, 5), 1);
    EXPECT_DOUBLE_EQ(hannWeight(1, 5), 0.5);
    EXPECT_NEAR(hannWeight(1, 2), 0, 1e-16);
}

TEST(QpiView, EqualsTheDefinitionsOnOddEvenAndNonSquareMapsWithAScanSize)
{
    std::mt19937_64 random(20260401);
    const struct {
        std::int64_t columns, rows;
        double dx, dy;
    } shapes[] = {{1, 1, 1, 1}, {7, 1, 1, 1}, {1, 6, 1, 1}, {8, 8, 1, 1}, {9, 9, 1, 1},
                  {12, 7, 0.5, 0.8}, {11, 16, 2, 0.25}, {20, 13, 1, 1}, {19, 24, 0.3, 0.3}};
    const struct {
        bool hann;
        int symmetry;
        bool mirror;
    } views[] = {{false, 1, false}, {true, 1, false}, {false, 2, false}, {true, 3, false},
                 {false, 4, true},  {true, 6, false}, {false, 6, true},  {true, 1, true}};
    for (const auto& shape : shapes) {
        const std::vector<double> map = randomMap(random, shape.columns, shape.rows);
        for (const auto& v : views) {
            double scale = 0;
            // Fills scale, which the tolerance below uses for values near zero.
            const std::vector<double> full = referenceFourierView(map, shape.columns, shape.rows, v.hann, scale);
            QpiView view;
            view.hann = v.hann;
            view.symmetry = v.symmetry;
            view.mirror = v.mirror;
            view.dx = shape.dx;
            view.dy = shape.dy;
            // qpiMagnitudes works in place, so it gets a copy of the map; symmetrisedMagnitude
            // then reads that copy.
            std::vector<double> half = map;
            ASSERT_EQ(qpiMagnitudes(half, shape.columns, shape.rows, view), FourierStatus::written);
            for (std::int64_t j = 0; j < shape.rows; ++j)
                for (std::int64_t i = 0; i < shape.columns; ++i) {
                    const double expected = referenceSymmetrised(full, shape.columns, shape.rows, v.symmetry, v.mirror,
                                                                 shape.dx, shape.dy, i, j);
                    ASSERT_NEAR(symmetrisedMagnitude(half.data(), shape.columns, shape.rows, view, i, j), expected,
                                1e-9 * expected + 1e-12 * scale)
                        << shape.columns << " x " << shape.rows << " hann " << v.hann << " S " << v.symmetry
                        << " mirror " << v.mirror << " at (" << i << ", " << j << ")";
                }
        }
    }
}

TEST(QpiView, AveragesOnlyTheRotationsThatStayInsideAndCountsTheEdgesIn)
{
    // A 6 x 4 map: a quarter turn takes line frequencies (1/4 apart) to
    // column frequencies (1/6 apart), so that some points leave the view
    // and others land exactly on its edge.
    std::mt19937_64 random(20260402);
    const std::vector<double> map = randomMap(random, 6, 4);
    double scale = 0;
    const std::vector<double> full = referenceFourierView(map, 6, 4, false, scale);
    QpiView view;
    view.symmetry = 4;
    std::vector<double> half = map;
    ASSERT_EQ(qpiMagnitudes(half, 6, 4, view), FourierStatus::written);
    for (std::int64_t j = 0; j < 4; ++j)
        for (std::int64_t i = 0; i < 6; ++i)
            ASSERT_NEAR(symmetrisedMagnitude(half.data(), 6, 4, view, i, j),
                        referenceSymmetrised(full, 6, 4, 4, false, 1, 1, i, j), 1e-9 * scale)
                << i << ", " << j;
    // (0, 0), the top left corner: every turn but r = 0 leaves the view; its own value.
    EXPECT_NEAR(symmetrisedMagnitude(half.data(), 6, 4, view, 0, 0), full[0], 1e-9 * scale);
}

TEST(QpiCut, TakesTheSymmetrisedValuesAtTheLinesPoints)
{
    std::mt19937_64 random(20260403);
    const std::vector<double> map = randomMap(random, 10, 9);
    QpiView view;
    view.hann = true;
    view.symmetry = 6;
    view.mirror = true;
    view.dx = 0.7;
    std::vector<double> half = map;
    ASSERT_EQ(qpiMagnitudes(half, 10, 9, view), FourierStatus::written);
    // Lines in several directions plus a single point (3, 3); each value must equal
    // symmetrisedMagnitude at the same pixel exactly.
    for (const auto& ends : {std::vector<std::int64_t>{5, 4, 9, 0}, {0, 8, 9, 0}, {3, 3, 3, 3}, {9, 2, 1, 7}}) {
        const std::vector<Pixel> points = linePoints(ends[0], ends[1], ends[2], ends[3]);
        std::vector<double> values(points.size());
        qpiCutValues(half.data(), 10, 9, view, points, values.data());
        for (std::size_t p = 0; p < points.size(); ++p)
            EXPECT_EQ(values[p], symmetrisedMagnitude(half.data(), 10, 9, view, points[p].x, points[p].y));
    }
}

// The peak from the words: the slopes of every k in [low, high] by
// windowSlope, per volt by slopePerVolt, the largest (first on a tie), the
// parabola where both neighbours are in the range and measured.
double referencePeak(const std::vector<double>& values, std::int64_t held, std::int64_t n, std::int64_t low,
                     std::int64_t high, std::int64_t w, double step)
{
    std::vector<double> s;
    int measured = 0;
    for (std::int64_t k = low; k <= high; ++k) {
        // One slope per k in [low, high], converted per volt; measured counts the slopes that are
        // not NaN.
        s.push_back(slopePerVolt(windowSlope(values.data(), held, n, k, w), step));
        measured += std::isnan(s.back()) ? 0 : 1;
    }
    // Fewer than three measured slopes give no peak.
    if (measured < 3)
        return nan;
    const auto at = [&](std::int64_t k) { return s[static_cast<std::size_t>(k - low)]; };
    std::int64_t best = -1;
    for (std::int64_t k = low; k <= high; ++k)
        if (!std::isnan(at(k)) && (best < 0 || at(k) > at(best)))
            best = k;
    double delta = 0;
    if (best - 1 >= low && best + 1 <= high && !std::isnan(at(best - 1)) && !std::isnan(at(best + 1))) {
        // This is the vertex of the parabola through the three slopes, clamped to half a step
        // either way, and zero curvature leaves k itself. For slopes 1, 5, 5 around k = 11, d = -8
        // and the offset is 0.5, so the peak is 11.5.
        const double d = 2 * (at(best - 1) - 2 * at(best) + at(best + 1));
        if (d != 0)
            delta = std::max(-0.5, std::min(0.5, (at(best - 1) - at(best + 1)) / d));
    }
    return static_cast<double>(best) + delta;
}

double peakOf(const std::vector<std::uint16_t>& samples, std::int64_t held, std::int64_t n, std::int64_t low,
              std::int64_t high, std::int64_t w, double step)
{
    std::vector<double> slopes(static_cast<std::size_t>(high - low + 1));
    // slopes is indexed from low: element 0 is the slope at k = low.
    pixelSlopes(samples.data(), 0, held, n, low, high, w, step, slopes.data());
    return slopePeak(slopes.data(), low, high);
}

TEST(QpiPeak, EqualsTheDefinitionOnRandomSpectraCutFilesAndBothSweeps)
{
    std::mt19937_64 random(20260404);
    const std::int64_t n = 40;
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<std::uint16_t> samples(static_cast<std::size_t>(n));
        // Smooth rises with noise, or plain noise, or a flat run (ties).
        const int shape = trial % 3;
        for (std::int64_t k = 0; k < n; ++k) {
            const auto noise = static_cast<double>(random() % 200);
            const auto any = static_cast<double>(random() % 65536);
            const auto rise = 30000 + 8000 * std::tanh((static_cast<double>(k) - 20) / 4) + noise;
            const auto flat = static_cast<double>(1000 + 7 * std::min<std::int64_t>(k, 25));
            samples[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(shape == 0 ? rise : shape == 1 ? any : flat);
        }
        // Every fifth trial holds a random count from 0 to n instead of n.
        const std::int64_t held = trial % 5 == 0 ? static_cast<std::int64_t>(random() % (n + 1)) : n;
        std::vector<double> values(samples.begin(), samples.end());
        const std::int64_t a = static_cast<std::int64_t>(random() % n);
        const std::int64_t b = static_cast<std::int64_t>(random() % n);
        const ImageWindow range = peakRange(a, b, n);
        const std::int64_t w = 1 + static_cast<std::int64_t>(random() % 6);
        // Steps of both signs stand for both sweeps. Slopes are compared exactly first, with NaN
        // matching NaN, and then the peak is compared.
        for (const double step : {1.0, 0.05, -0.05}) {
            std::vector<double> slopes(static_cast<std::size_t>(range.last - range.first + 1));
            pixelSlopes(samples.data(), 0, held, n, range.first, range.last, w, step, slopes.data());
            for (std::int64_t k = range.first; k <= range.last; ++k) {
                const double expected = slopePerVolt(windowSlope(values.data(), held, n, k, w), step);
                const double got = slopes[static_cast<std::size_t>(k - range.first)];
                ASSERT_TRUE((std::isnan(expected) && std::isnan(got)) || expected == got) << "slope of " << k;
            }
            const double expected = referencePeak(values, held, n, range.first, range.last, w, step);
            const double got = slopePeak(slopes.data(), range.first, range.last);
            ASSERT_TRUE((std::isnan(expected) && std::isnan(got)) || expected == got)
                << "trial " << trial << " step " << step << ": " << got << " for " << expected;
        }
    }
}

TEST(QpiPeak, TakesTheFirstOfTiesClampsTheParabolaAndNeedsThreeSlopes)
{
    const double ties[] = {1, 5, 5, 2};
    // Slopes 1, 5, 5, 2 at k = 10 to 13. The first 5 is at 11, and its neighbours 1 and 5 give (1
    // - 5) / (2 (1 - 10 + 5)) = 0.5, so the peak is 11.5.
    EXPECT_EQ(slopePeak(ties, 10, 13), 11 + (1.0 - 5) / (2 * (1 - 10 + 5.0)));
    const double flat[] = {3, 3, 3};
    EXPECT_EQ(slopePeak(flat, 0, 2), 0);  // the first, at the range's end: no parabola
    const double edge[] = {1, 2, 9};
    // The largest slope is at the range's last k and has no right neighbour, so the peak is 6 with
    // no offset.
    EXPECT_EQ(slopePeak(edge, 4, 6), 6);
    const double two[] = {nan, 4, 2, nan};
    // Only two slopes are measured, one fewer than needed.
    EXPECT_TRUE(std::isnan(slopePeak(two, 0, 3)));
    const double hole[] = {0, 8, nan, 7};
    EXPECT_EQ(slopePeak(hole, 0, 3), 1);  // a neighbour not measured: k itself
}

TEST(QpiGap, IsHalfTheDistanceOfThePeaksAroundTheCentreInImagesOrVolts)
{
    const std::int64_t n = 30;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(n));
    // Steps up at 8 and 21: slope peaks there.
    for (std::int64_t k = 0; k < n; ++k)
        samples[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(1000 + (k >= 8 ? 500 : 0) + (k >= 21 ? 800 : 0));
    const std::int64_t centre = 15;
    // Ten images on each side of the centre, the centre itself left out: [5, 14] below and [16,
    // 25] above.
    const ImageWindow low = gapLowRange(centre, 10, n);
    const ImageWindow high = gapHighRange(centre, 10, n);
    EXPECT_EQ(low.first, 5);
    EXPECT_EQ(low.last, 14);
    EXPECT_EQ(high.first, 16);
    EXPECT_EQ(high.last, 25);
    const double below = peakOf(samples, n, n, low.first, low.last, 1, 1);
    const double above = peakOf(samples, n, n, high.first, high.last, 1, 1);
    EXPECT_NEAR(below, 7.5, 0.5);
    EXPECT_NEAR(above, 20.5, 0.5);
    // The gap is half the distance between the peaks, times the step's size without its sign, so
    // -0.01 scales by 0.01; a NaN peak gives a NaN gap.
    EXPECT_EQ(gapWidth(below, above, 1), std::fabs(above - below) / 2);
    EXPECT_EQ(gapWidth(below, above, -0.01), std::fabs(above - below) / 2 * 0.01);
    EXPECT_TRUE(std::isnan(gapWidth(nan, above, 1)));
    // Ranges cut at the ends: none below image 0, none above the last.
    EXPECT_LT(gapLowRange(0, 5, n).last, gapLowRange(0, 5, n).first);
    EXPECT_EQ(gapHighRange(27, 5, n).last, n - 1);
    EXPECT_LT(gapHighRange(n - 1, 5, n).last, gapHighRange(n - 1, 5, n).first);
}

}  // namespace
