#pragma once

#include "dataset/header.hpp"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// A rectangle of pixels: columns x to x + width - 1, lines y to y + height - 1.
struct PixelRectangle {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 1;
    std::int64_t height = 1;
};

// The spectrum of a rectangle: for every CITS image k the sum of the
// rectangle's samples of k that the file holds, and how many it holds. The
// file ends, it has no holes: the images held by at least one pixel are
// 0 to held - 1.
struct Spectrum {
    std::vector<std::uint64_t> sums;
    std::vector<std::uint64_t> counts;
    std::int64_t held = 0;

    // The value of image k: the pixel's sample, or the mean of the
    // rectangle's; NaN where none is held.
    double value(std::size_t k) const;
};

// Reads the spectrum of a rectangle inside the image from a spectroscopy
// file of fileBytes bytes, each line of the rectangle in pieces of bounded
// size. Returns false when a read came up short (the file shrank, or failed).
bool readSpectrum(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                  const PixelRectangle& rectangle, Spectrum& spectrum);

// The spectrum's values, NaN where not held, and their slopes by the
// window of the given half-width (the slope of the mean spectrum for a
// rectangle): what the spectrum plot draws.
std::vector<double> spectrumValues(const Spectrum& spectrum);
std::vector<double> spectrumSlopes(const Spectrum& spectrum, std::int64_t halfWidth);

// How a spectrum is written as CSV: with the slope of the window of
// halfWidth images, and, with a bias, the bias of each image and the slope
// per volt.
struct SpectrumColumns {
    bool mean = false;  // a rectangle's mean rather than one pixel's samples
    std::int64_t halfWidth = 5;
    bool bias = false;
    double biasFirst = 0;  // volts at image 0
    double biasLast = 0;   // volts at image n - 1
};

// Writes the spectrum as CSV: the line "image,[bias_V,]value,slope[,slope_per_V]",
// then one line per CITS image k. The value is the pixel's sample, or the
// mean of the rectangle's with three decimals; biases with nine significant
// digits; slopes as the float32 that a slope map holds at that pixel, with
// six to nine digits, as many as it takes to read it back the same. A field
// is empty where not measured.
bool writeSpectrumCsv(const Spectrum& spectrum, const SpectrumColumns& columns, std::ostream& csv);

// sum / count with three decimals, rounded half up: 1234 / 1000 -> "1.234".
std::string meanText(std::uint64_t sum, std::uint64_t count);

// A number with nine significant digits, trailing zeros left out.
std::string decimalText(double value);

// A float32 with the fewest digits, six at least, that read back the same.
std::string floatText(float value);
