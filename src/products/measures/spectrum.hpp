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

// The spectrum's values, NaN where not held, and their slopes and means by
// the window of the given half-width (those of the mean spectrum for a
// rectangle): what the spectrum plot and a line cut draw.
//
// From prefix sums, at a cost independent of the window. For one pixel they
// are windowSlope's and windowMean's (conductance.hpp) over the values, and
// the maps', to the last bit. For a rectangle the window's sum over the
// mean spectrum is a fraction of whole numbers computed exactly and
// rounded twice (its numerator, then the quotient): within a few units in
// the last place of the exact slope or mean.
std::vector<double> spectrumValues(const Spectrum& spectrum);
std::vector<double> spectrumSlopes(const Spectrum& spectrum, std::int64_t halfWidth);
std::vector<double> spectrumMeans(const Spectrum& spectrum, std::int64_t halfWidth);
