/*
 * Writes a spectrum as CSV, one line per image, with helpers that format means, biases and float
 * slopes. writeSpectrumCsv computes the slopes and the bias step once, builds each line in one
 * string, writes it whole, and returns the stream's state after the last line.
 */
#include "products/formats/csv.hpp"

#include "products/measures/conductance.hpp"
#include "products/measures/spectrum.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

std::string meanText(std::uint64_t sum, std::uint64_t count)
{
    std::uint64_t whole = sum / count;
    // The remainder's thousandths, rounded half up by adding count before dividing by 2 count: 2 /
    // 3 gives 4003 / 6 = 667, so "0.667".
    std::uint64_t thousandths = ((sum % count) * 2000 + count) / (2 * count);
    // A remainder that rounds up to a whole carries: 19999 / 10000 gives 1000 thousandths, so
    // "2.000".
    if (thousandths == 1000) {
        ++whole;
        thousandths = 0;
    }
    std::string decimals = std::to_string(thousandths);
    // Pads to three digits: 5 thousandths becomes "005".
    return std::to_string(whole) + "." + std::string(3 - decimals.size(), '0') + decimals;
}

std::string decimalText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string floatText(float value)
{
    // Nine digits always read back the same float; fewer often do.
    char text[32];
    // Starts at six digits and adds one until the text reads back as the same float.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value)
            break;
    }
    return text;
}

bool writeSpectrumCsv(const Spectrum& spectrum, const SpectrumColumns& columns, std::ostream& csv)
{
    const auto images = static_cast<std::int64_t>(spectrum.sums.size());
    const std::vector<double> slopes = spectrumSlopes(spectrum, columns.halfWidth);
    const double step = biasStep(columns.biasFirst, columns.biasLast, images);
    // Slopes as a slope map holds them.
    const auto slopeText = [](double slope) {
        return std::isnan(slope) ? std::string() : floatText(static_cast<float>(slope));
    };
    csv << (columns.bias ? "image,bias_V,value,slope,slope_per_V\n" : "image,value,slope\n");
    std::string line;
    for (std::int64_t k = 0; k < images; ++k) {
        const auto i = static_cast<std::size_t>(k);
        line = std::to_string(k) + ',';
        if (columns.bias)
            line += decimalText(imageBias(columns.biasFirst, columns.biasLast, images, static_cast<double>(k))) + ',';
        // An unsampled image leaves the value empty, which also keeps meanText from dividing by
        // zero.
        if (spectrum.counts[i] > 0)
            line += columns.mean ? meanText(spectrum.sums[i], spectrum.counts[i]) : std::to_string(spectrum.sums[i]);
        line += ',' + slopeText(slopes[i]);
        if (columns.bias)
            line += ',' + slopeText(slopePerVolt(slopes[i], step));
        line += '\n';
        csv << line;
    }
    return static_cast<bool>(csv);
}
