#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// A spectrum as text: one line per CITS image, comma-separated.

struct Spectrum;  // products/measures/spectrum.hpp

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
