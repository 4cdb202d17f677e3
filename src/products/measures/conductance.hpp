#pragma once

#include <cstdint>
#include <limits>
#include <string>

// The conductance of a CITS measurement: image k is the current at the k-th
// step of the bias sweep, and its derivative along the bias is taken as the
// least-squares slope over a window of images around k, smoothed by the
// window's width. Every map, spectrum and stack of slopes or window means
// goes through these functions, so they agree to the last bit.
//
// The window of image k with half-width W: the images from max(0, k - W) to
// min(n - 1, k + W) of a data set of n images, cut at the ends of the sweep,
// not shifted. Of those, a pixel holds the ones whose samples the file
// holds. A file ends, it has no holes, so the held images of a window are
// consecutive: first to first + count - 1.
struct ImageWindow {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// Half-widths from 1 to this many images.
constexpr std::int64_t maxHalfWidth = 65535;

ImageWindow imageWindow(std::int64_t k, std::int64_t halfWidth, std::int64_t imageCount);

// The images of k's window that values held up to image held - 1 hold;
// none (last below first) where the window lies wholly past them.
ImageWindow heldWindow(std::int64_t held, std::int64_t imageCount, std::int64_t k, std::int64_t halfWidth);

// The slope of the least-squares line through count points (j, s_j) at
// consecutive j, in samples per image step, from its centred sum
// sum (j - mean j) s_j: that sum over the sum of (j - mean j)^2, which is
// count (count^2 - 1) / 12. NaN for fewer than two points.
//
// For 16-bit samples the centred sum is an integer or a half-integer below
// 2^53 in magnitude, so however it was accumulated (point by point or by
// sliding sums) it is exact. It is multiplied by the reciprocal of the
// denominator, which a map computes once for all of its pixels: within a
// unit in the last place of a double of the exact slope, far below what a
// float32 holds, and the same double on every path.
inline double slopeScale(std::int64_t count)
{
    // count (count^2 - 1) is a product of three consecutive whole numbers
    // below 2^48, exact in a double.
    const auto m = static_cast<double>(count);
    return 12 / (m * (m * m - 1));
}

inline double slopeOfCentredSum(double centredSum, std::int64_t count)
{
    if (count < 2)
        return std::numeric_limits<double>::quiet_NaN();
    return centredSum * slopeScale(count);
}

// The mean of count values from their sum, by the reciprocal of the count
// as the slope is by its scale; NaN for none.
inline double meanScale(std::int64_t count)
{
    return 1 / static_cast<double>(count);
}

inline double meanOfSum(double sum, std::int64_t count)
{
    return count > 0 ? sum * meanScale(count) : std::numeric_limits<double>::quiet_NaN();
}

// The slope of the window of image k over values[j] (j below `held`, the
// values the file holds, of `imageCount`): point by point, straight from
// the definition, at a cost that grows with the window. The reference that
// the spectra's prefix sums (spectrumSlopes) and the maps' sliding sums
// are held to; neither calls it.
double windowSlope(const double* values, std::int64_t held, std::int64_t imageCount, std::int64_t k,
                   std::int64_t halfWidth);

// The mean of the same window.
double windowMean(const double* values, std::int64_t held, std::int64_t imageCount, std::int64_t k,
                  std::int64_t halfWidth);

// The bias of image k in volts for a sweep from `first` (image 0) to `last`
// (image n - 1), k whole or between two images, and the bias of one image
// step; slopes per volt are slopes per step over it.
double imageBias(double first, double last, std::int64_t imageCount, double k);
// A bias (or a length) as typed: a decimal number, a sign and digits with a
// decimal point where wanted ("-0.2", "+1", ".5"), nothing else. False otherwise.
bool parseVolts(const std::string& text, double& volts);

// The bias of a sweep's first and last image as typed: two such numbers,
// not the same. Sets them and returns an empty text, else says why not.
std::string parseBiasSweep(const std::string& first, const std::string& last, double& firstVolts,
                           double& lastVolts);
double biasStep(double first, double last, std::int64_t imageCount);

// A slope per volt from the slope per image step and the bias step (volts
// per image, negative on a sweep downwards): every slope per volt that a
// product holds is this quotient of the slope in double precision.
inline double slopePerVolt(double slopePerStep, double voltsPerStep)
{
    return slopePerStep / voltsPerStep;
}
