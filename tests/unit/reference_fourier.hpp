#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

// The Fourier view straight from its definition, for the tests: holes set
// to the mean of the measured pixels, the mean subtracted, with `hann` the
// map times the Hann window along each side, then the double sum for every
// frequency, |F(u, v)| put where (u, v) lands once the origin is moved to
// (columns / 2, rows / 2). Also the sum of |m|, the scale of the rounding.
inline std::vector<double> referenceFourierView(const std::vector<double>& map, std::int64_t columns, std::int64_t rows,
                                        bool hann, double& scale)
{
    const double pi = std::acos(-1.0);
    double sum = 0;
    int measured = 0;
    for (const double value : map)
        if (!std::isnan(value)) {
            sum += value;
            ++measured;
        }
    const double mean = measured > 0 ? sum / measured : 0;
    const auto weight = [pi](std::int64_t i, std::int64_t n) {
        return n == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / static_cast<double>(n - 1));
    };
    std::vector<double> m(map.size());
    scale = 0;
    for (std::int64_t y = 0; y < rows; ++y)
        for (std::int64_t x = 0; x < columns; ++x) {
            const double value = map[static_cast<std::size_t>(y * columns + x)];
            double centred = (std::isnan(value) ? mean : value) - mean;
            if (hann)
                centred *= weight(x, columns) * weight(y, rows);
            m[static_cast<std::size_t>(y * columns + x)] = centred;
            scale += std::abs(centred);
        }
    std::vector<double> view(map.size());
    for (std::int64_t u = 0; u < columns; ++u)
        for (std::int64_t v = 0; v < rows; ++v) {
            double re = 0;
            double im = 0;
            for (std::int64_t y = 0; y < rows; ++y)
                for (std::int64_t x = 0; x < columns; ++x) {
                    const double turns = static_cast<double>(u * x % columns) / static_cast<double>(columns) +
                                         static_cast<double>(v * y % rows) / static_cast<double>(rows);
                    re += m[static_cast<std::size_t>(y * columns + x)] * std::cos(2 * pi * turns);
                    im -= m[static_cast<std::size_t>(y * columns + x)] * std::sin(2 * pi * turns);
                }
            const std::int64_t c = (u + columns / 2) % columns;
            const std::int64_t r = (v + rows / 2) % rows;
            view[static_cast<std::size_t>(r * columns + c)] = std::sqrt(re * re + im * im);
        }
    return view;
}
