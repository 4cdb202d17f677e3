#pragma once

#include "products/measures/conductance.hpp"
#include "products/measures/fourier.hpp"
#include "products/measures/linecut.hpp"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <vector>

// Quasiparticle interference: what the Fourier view of the maps shows of
// the standing waves, symmetrised and cut along a line of frequencies
// through every image; and where along the sweep each pixel's dI/dV peaks,
// and the gap between the peaks on either side of an image.

// The window a map is multiplied by before its transform, so that the
// jump between its opposite edges puts no streaks through the view:
// w_N(i) = 1/2 - 1/2 cos(2 pi i / (N - 1)) for N > 1, w_1 = 1 (Hann's).
double hannWeight(std::int64_t i, std::int64_t n);

// How the Fourier view is made. `hann`: the map centred (see centreMap)
// times w_columns(x) w_rows(y). `symmetry` S (1, 2, 3, 4 or 6): the value at
// index (i, j) of the view is the mean of the magnitudes at the frequency
// of (i, j) rotated by 2 pi r / S about zero, r = 0 to S - 1, each read by
// bilinear interpolation at its fractional index; with `mirror` each
// rotated frequency enters mirrored across the u axis (v -> -v) too. The
// frequency of (i, j) is ((i - columns / 2) / (columns dx),
// (j - rows / 2) / (rows dy)), dx and dy a pixel's size in nm (1 without a
// scan size), so that a rotation is one in space, whatever the pixels'
// shape. A rotated point within 1e-6 of the view (in index units) is
// clamped onto it; one further out is left out of the mean.
struct QpiView {
    bool hann = false;
    int symmetry = 1;
    bool mirror = false;
    double dx = 1;
    double dy = 1;
};

// Whether S is one of the symmetries: 1, 2, 3, 4, 6.
bool isQpiSymmetry(std::int64_t symmetry);

// The map made ready and transformed in place into its half magnitudes
// (see fourierHalfMagnitudes): centred, then windowed where `view.hann`.
// wrongSize or tooLarge as writeFourierMagnitude refuses a shape;
// writeFailed once `cancelled` is set.
FourierStatus qpiMagnitudes(std::vector<double>& map, std::int64_t columns, std::int64_t rows,
                            const QpiView& view, const std::atomic<bool>* cancelled = nullptr);

// The symmetrised value at index (i, j) of the view from the half
// magnitudes; the magnitude itself where S is 1 without a mirror.
double symmetrisedMagnitude(const double* half, std::int64_t columns, std::int64_t rows, const QpiView& view,
                            std::int64_t i, std::int64_t j);

// The whole view as writeFourierMagnitude writes it (rows x columns float32,
// in the given order), windowed and symmetrised as `view` says. The map is
// used for the transform.
FourierStatus writeQpiView(std::vector<double>& map, std::int64_t columns, std::int64_t rows, const QpiView& view,
                           bool littleEndian, std::ostream& out, const std::atomic<bool>* cancelled = nullptr);

// The dispersion cut of one map: the symmetrised values at the points of a
// line of the view (linePoints from (i0, j0) to (i1, j1), each inside the
// view), from the half magnitudes, into values[0 .. points - 1].
void qpiCutValues(const double* half, std::int64_t columns, std::int64_t rows, const QpiView& view,
                  const std::vector<Pixel>& points, double* values);

// The peak of a pixel's dI/dV between images `low` and `high` (low <= high):
// slopes[k - low] for each k, NaN where not measured, per volt or per image
// step. The image k whose slope is largest (compared as doubles, the first
// on a tie), refined by the parabola through k - 1, k, k + 1 where both lie
// in the range and are measured: k + d, d = (s- - s+) / (2 (s- - 2 s0 + s+)),
// 0 where that denominator is 0, clamped to [-1/2, 1/2]. In images; NaN
// where fewer than three slopes are measured.
double slopePeak(const double* slopes, std::int64_t low, std::int64_t high);

// The slopes of a pixel's windows (see conductance.hpp) for the images k
// from `from` to `to`, into slopes[k - from]: exactly windowSlope's, over
// the pixel's samples of images `first` on (samples[j - first]; the file
// holds images up to held - 1), divided by voltsPerStep as slopePerVolt
// does (1: per image step). From prefix sums, at a cost independent of the
// window; the samples must cover every image the windows reach, `first` at
// most the first of them.
void pixelSlopes(const std::uint16_t* samples, std::int64_t first, std::int64_t held, std::int64_t imageCount,
                 std::int64_t from, std::int64_t to, std::int64_t halfWidth, double voltsPerStep, double* slopes);

// The images a peak of images a to b (either order) reads with windows of
// halfWidth, and those a gap map of centre k and range d reads: the peaks'
// ranges cut at the data set's ends.
ImageWindow peakRange(std::int64_t a, std::int64_t b, std::int64_t imageCount);
ImageWindow gapLowRange(std::int64_t centre, std::int64_t range, std::int64_t imageCount);
ImageWindow gapHighRange(std::int64_t centre, std::int64_t range, std::int64_t imageCount);

// The gap between the peaks below and above the centre: |p+ - p-| / 2 in
// images, times |voltsPerStep| (1: in images); NaN where either is.
double gapWidth(double peakBelow, double peakAbove, double voltsPerStep);
