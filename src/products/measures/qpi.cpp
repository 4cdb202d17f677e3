#include "products/measures/qpi.hpp"

#include "products/measures/conductance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// How far outside the view a rotated point may fall and still count as on
// its edge: a rotation by a multiple of 90 degrees of an edge point lands on
// the opposite edge only up to the rounding of the cosines.
constexpr double edgeTolerance = 1e-6;

// The magnitude at fractional index (x, y), inside the view (clamped onto
// it), by bilinear interpolation of its four neighbours.
double bilinear(const double* half, std::int64_t columns, std::int64_t rows, double x, double y)
{
    x = std::min(std::max(x, 0.0), static_cast<double>(columns - 1));
    y = std::min(std::max(y, 0.0), static_cast<double>(rows - 1));
    const auto i0 = std::min(static_cast<std::int64_t>(x), columns - 1);
    const auto j0 = std::min(static_cast<std::int64_t>(y), rows - 1);
    const std::int64_t i1 = std::min(i0 + 1, columns - 1);
    const std::int64_t j1 = std::min(j0 + 1, rows - 1);
    const double fx = x - static_cast<double>(i0);
    const double fy = y - static_cast<double>(j0);
    const double top = (1 - fx) * viewMagnitude(half, columns, rows, i0, j0) + fx * viewMagnitude(half, columns, rows, i1, j0);
    const double bottom =
        (1 - fx) * viewMagnitude(half, columns, rows, i0, j1) + fx * viewMagnitude(half, columns, rows, i1, j1);
    return (1 - fy) * top + fy * bottom;
}

bool inside(double x, double extent)
{
    return x >= -edgeTolerance && x <= extent - 1 + edgeTolerance;
}

// The rotations of one view: cosines and sines, and the frequencies' steps.
struct Rotations {
    int count = 1;
    double cosines[6] = {1};
    double sines[6] = {0};
};

Rotations rotationsOf(const QpiView& view)
{
    Rotations r;
    r.count = view.symmetry;
    const double pi = std::acos(-1.0);
    for (int k = 0; k < r.count; ++k) {
        const double angle = 2 * pi * k / r.count;
        r.cosines[k] = std::cos(angle);
        r.sines[k] = std::sin(angle);
    }
    // Exact where they are: the quarter turns land on the grid.
    r.cosines[0] = 1;
    r.sines[0] = 0;
    return r;
}

double symmetrised(const double* half, std::int64_t columns, std::int64_t rows, const QpiView& view,
                   const Rotations& rotations, std::int64_t i, std::int64_t j)
{
    if (rotations.count == 1 && !view.mirror)
        return viewMagnitude(half, columns, rows, i, j);
    // Frequencies in 1/nm, and back to indices.
    const double du = 1 / (static_cast<double>(columns) * view.dx);
    const double dv = 1 / (static_cast<double>(rows) * view.dy);
    const double u = static_cast<double>(i - columns / 2) * du;
    const double v = static_cast<double>(j - rows / 2) * dv;
    const double ci = static_cast<double>(columns / 2);
    const double cj = static_cast<double>(rows / 2);
    double sum = 0;
    int count = 0;
    for (int r = 0; r < rotations.count; ++r) {
        const double ru = rotations.cosines[r] * u - rotations.sines[r] * v;
        const double rv = rotations.sines[r] * u + rotations.cosines[r] * v;
        for (int m = 0; m < (view.mirror ? 2 : 1); ++m) {
            const double x = ci + ru / du;
            const double y = cj + (m == 0 ? rv : -rv) / dv;
            if (r == 0 && m == 0) {
                sum += viewMagnitude(half, columns, rows, i, j);
                ++count;
            } else if (inside(x, static_cast<double>(columns)) && inside(y, static_cast<double>(rows))) {
                sum += bilinear(half, columns, rows, x, y);
                ++count;
            }
        }
    }
    return sum / count;
}

}  // namespace

double hannWeight(std::int64_t i, std::int64_t n)
{
    if (n <= 1)
        return 1;
    const double pi = std::acos(-1.0);
    return 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / static_cast<double>(n - 1));
}

bool isQpiSymmetry(std::int64_t symmetry)
{
    return symmetry == 1 || symmetry == 2 || symmetry == 3 || symmetry == 4 || symmetry == 6;
}

double symmetrisedMagnitude(const double* half, std::int64_t columns, std::int64_t rows, const QpiView& view,
                            std::int64_t i, std::int64_t j)
{
    return symmetrised(half, columns, rows, view, rotationsOf(view), i, j);
}

void qpiCutValues(const double* half, std::int64_t columns, std::int64_t rows, const QpiView& view,
                  const std::vector<Pixel>& points, double* values)
{
    const Rotations rotations = rotationsOf(view);
    for (std::size_t p = 0; p < points.size(); ++p)
        values[p] = symmetrised(half, columns, rows, view, rotations, points[p].x, points[p].y);
}

double slopePeak(const double* slopes, std::int64_t low, std::int64_t high)
{
    std::int64_t measured = 0;
    std::int64_t best = -1;
    for (std::int64_t k = low; k <= high; ++k) {
        const double s = slopes[k - low];
        if (std::isnan(s))
            continue;
        ++measured;
        if (best < 0 || s > slopes[best - low])
            best = k;
    }
    if (measured < 3)
        return notANumber;
    double delta = 0;
    if (best > low && best < high && !std::isnan(slopes[best - 1 - low]) && !std::isnan(slopes[best + 1 - low])) {
        const double below = slopes[best - 1 - low];
        const double at = slopes[best - low];
        const double above = slopes[best + 1 - low];
        const double denominator = 2 * (below - 2 * at + above);
        if (denominator != 0)
            delta = std::min(0.5, std::max(-0.5, (below - above) / denominator));
    }
    return static_cast<double>(best) + delta;
}

void pixelSlopes(const std::uint16_t* samples, std::int64_t first, std::int64_t held, std::int64_t imageCount,
                 std::int64_t from, std::int64_t to, std::int64_t halfWidth, double voltsPerStep, double* slopes)
{
    // Prefix sums of s_j and of j s_j over the samples held, in whole
    // numbers: below 2^16 x 2^16 x 2^16, exact, so that the centred sum
    // 2 sum (j - middle) s_j = 2 sum j s_j - (first + last) sum s_j is too,
    // and the slope windowSlope's to the last bit.
    const ImageWindow reach = imageWindow(from, halfWidth, imageCount);
    const std::int64_t end = std::min(held, imageWindow(to, halfWidth, imageCount).last + 1);
    const std::int64_t start = reach.first;
    // Kept from call to call: a map calls this for every pixel.
    thread_local std::vector<std::int64_t> prefix;
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(0, end - start) + 1);
    if (prefix.size() < 2 * length)
        prefix.resize(2 * length);
    std::int64_t* const sums = prefix.data();
    std::int64_t* const moments = prefix.data() + length;
    sums[0] = 0;
    moments[0] = 0;
    for (std::int64_t j = start; j < end; ++j) {
        const std::int64_t s = samples[j - first];
        sums[j - start + 1] = sums[j - start] + s;
        moments[j - start + 1] = moments[j - start] + j * s;
    }
    // The scale of a window's count, as slopeOfCentredSum takes it, once per count.
    std::int64_t scaled = -1;
    double scale = 0;
    // The windows whole and held, the same count each: the bulk of a map's
    // slopes, without the cuts at the ends.
    const std::int64_t fullFrom = std::max(from, halfWidth);
    const std::int64_t fullTo = std::min(to, std::min(held, imageCount) - 1 - halfWidth);
    if (fullFrom <= fullTo) {
        const double fullScale = slopeScale(2 * halfWidth + 1);
        for (std::int64_t k = fullFrom; k <= fullTo; ++k) {
            const std::int64_t a = k - halfWidth - start;
            const std::int64_t b = k + halfWidth - start + 1;
            const std::int64_t twice = 2 * (moments[b] - moments[a]) - 2 * k * (sums[b] - sums[a]);
            slopes[k - from] = slopePerVolt(static_cast<double>(twice) / 2 * fullScale, voltsPerStep);
        }
    }
    for (std::int64_t k = from; k <= to; ++k) {
        if (k == fullFrom && fullFrom <= fullTo) {
            k = fullTo;
            continue;
        }
        const ImageWindow w = heldWindow(held, imageCount, k, halfWidth);
        const std::int64_t count = w.last - w.first + 1;
        double slope = slopeOfCentredSum(0, count);
        if (count >= 2) {
            if (count != scaled) {
                scaled = count;
                scale = slopeScale(count);
            }
            const std::int64_t a = w.first - start;
            const std::int64_t b = w.last - start + 1;
            const std::int64_t twice = 2 * (moments[b] - moments[a]) - (w.first + w.last) * (sums[b] - sums[a]);
            slope = static_cast<double>(twice) / 2 * scale;
        }
        slopes[k - from] = slopePerVolt(slope, voltsPerStep);
    }
}

ImageWindow peakRange(std::int64_t a, std::int64_t b, std::int64_t)
{
    return {std::min(a, b), std::max(a, b)};
}

ImageWindow gapLowRange(std::int64_t centre, std::int64_t range, std::int64_t)
{
    return {std::max<std::int64_t>(0, centre - range), centre - 1};
}

ImageWindow gapHighRange(std::int64_t centre, std::int64_t range, std::int64_t imageCount)
{
    return {centre + 1, std::min(imageCount - 1, centre + range)};
}

double gapWidth(double peakBelow, double peakAbove, double voltsPerStep)
{
    return std::fabs(peakAbove - peakBelow) / 2 * std::fabs(voltsPerStep);
}
