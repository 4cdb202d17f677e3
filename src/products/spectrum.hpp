#pragma once

#include "dataset/header.hpp"

#include <cstdint>
#include <iosfwd>
#include <string>

// A rectangle of pixels: columns x to x + width - 1, lines y to y + height - 1.
struct PixelRectangle {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 1;
    std::int64_t height = 1;
};

// Writes the spectrum of a rectangle inside the image as CSV to `csv`: the
// line "image,value", then "k,value" for every CITS image k. The value is
// the pixel's sample when `mean` is false (the rectangle is then one
// pixel), else the mean of the rectangle's samples with three decimals.
// It is empty where the file, of fileBytes bytes, holds no such sample.
// Reads each line of the rectangle in pieces of bounded size. Returns false
// when a read came up short (the file shrank, or failed).
bool writeSpectrum(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                   const PixelRectangle& rectangle, bool mean, std::ostream& csv);

// sum / count with three decimals, rounded half up: 1234 / 1000 -> "1.234".
std::string meanText(std::uint64_t sum, std::uint64_t count);
