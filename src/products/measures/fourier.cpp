#include "products/measures/fourier.hpp"

#include "products/formats/samples.hpp"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <ostream>

namespace {

using Complex = std::complex<double>;

// One-dimensional transforms of one length n by Eigen's FFT (kissfft, which
// keeps a plan per length). It takes a prime factor p of the length in
// about n p steps: maps of sides with a large prime factor (509, 1021)
// take longer than the usual sizes, tenths of a second to seconds.
struct LineTransform {
    std::int64_t n = 0;
    Eigen::FFT<double> fft;
};

void prepareLine(LineTransform& t, std::int64_t n)
{
    t.n = n;
    // Of a real line, only X(0) to X(n / 2): the rest are their conjugates.
    t.fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
}

// out[0 .. n / 2] = the transform of the real in[0 .. n - 1] (out holds n).
// A line of one is its own transform (and kissfft has no plan for it).
void transformReal(LineTransform& t, const double* in, Complex* out)
{
    if (t.n == 1)
        out[0] = in[0];
    else
        t.fft.fwd(out, in, t.n);
}

// out = the transform of in; not in place.
void transformComplex(LineTransform& t, const Complex* in, Complex* out)
{
    if (t.n == 1)
        out[0] = in[0];
    else
        t.fft.fwd(out, in, t.n);
}

// The transform X(0) to X(n / 2) of a real sequence of n packed into n
// doubles, `stride` apart: X(0), then the real and imaginary parts of X(1),
// X(2) and on, and for even n the real X(n / 2) last. X(0) and X(n / 2) are
// real for a real sequence, so nothing is lost.
void packHalf(const Complex* half, std::int64_t n, double* to, std::int64_t stride)
{
    to[0] = half[0].real();
    for (std::int64_t k = 1; 2 * k < n; ++k) {
        to[(2 * k - 1) * stride] = half[k].real();
        to[2 * k * stride] = half[k].imag();
    }
    if (n % 2 == 0)
        to[(n - 1) * stride] = half[n / 2].real();
}

// |X(k)| for any k from 0 to n - 1 of a sequence packed so: X(n - k) is
// the conjugate of X(k).
double packedMagnitude(const double* from, std::int64_t n, std::int64_t stride, std::int64_t k)
{
    if (2 * k > n)
        k = n - k;
    if (k == 0)
        return std::abs(from[0]);
    if (2 * k == n)
        return std::abs(from[(n - 1) * stride]);
    const double re = from[(2 * k - 1) * stride];
    const double im = from[2 * k * stride];
    return std::sqrt(re * re + im * im);
}

// Transforms the real map in place. Each line becomes its packed half
// spectrum: column 0 holds F_line(0) and, for even columns, the last
// column F_line(columns / 2), both real; columns 2u - 1 and 2u hold the
// complex F_line(u) for 0 < u < columns / 2. Down the columns, each complex
// pair is transformed as one complex sequence, giving F(u, v) for every v;
// the real columns are real sequences, transformed and packed like the
// lines. F(u, v) for u > columns / 2 is the conjugate of F(columns - u,
// -v mod rows).
bool transformMap(std::vector<double>& map, std::int64_t columns, std::int64_t rows,
                  const std::atomic<bool>* cancelled)
{
    const auto stopped = [cancelled] { return cancelled != nullptr && cancelled->load(std::memory_order_relaxed); };
    double* const a = map.data();
    LineTransform across;
    prepareLine(across, columns);
    std::vector<Complex> spectrum(static_cast<std::size_t>(std::max(columns, rows)));
    for (std::int64_t y = 0; y < rows; ++y) {
        if (stopped())
            return false;
        transformReal(across, a + y * columns, spectrum.data());
        packHalf(spectrum.data(), columns, a + y * columns, 1);
    }

    // The complex columns a few at a time, so that each pass down the map
    // uses whole cache lines: eight, or fewer where the lines would pass
    // 1 MiB together.
    LineTransform down;
    prepareLine(down, rows);
    const std::int64_t batch = std::max<std::int64_t>(1, std::min<std::int64_t>(8, (std::int64_t{1} << 16) / rows));
    const std::int64_t complexColumns = (columns - 1) / 2;
    std::vector<Complex> lines(static_cast<std::size_t>(std::min(batch, complexColumns) * rows));
    for (std::int64_t first = 1; first <= complexColumns; first += batch) {
        if (stopped())
            return false;
        const std::int64_t count = std::min(batch, complexColumns - first + 1);
        for (std::int64_t y = 0; y < rows; ++y)
            for (std::int64_t j = 0; j < count; ++j) {
                const double* pair = a + y * columns + 2 * (first + j) - 1;
                lines[static_cast<std::size_t>(j * rows + y)] = {pair[0], pair[1]};
            }
        for (std::int64_t j = 0; j < count; ++j) {
            Complex* const line = lines.data() + j * rows;
            transformComplex(down, line, spectrum.data());
            std::copy(spectrum.begin(), spectrum.begin() + rows, line);
        }
        for (std::int64_t y = 0; y < rows; ++y)
            for (std::int64_t j = 0; j < count; ++j) {
                double* pair = a + y * columns + 2 * (first + j) - 1;
                const Complex value = lines[static_cast<std::size_t>(j * rows + y)];
                pair[0] = value.real();
                pair[1] = value.imag();
            }
    }
    // Column 0, and for even columns the last: real.
    std::vector<double> real(static_cast<std::size_t>(rows));
    const std::int64_t realColumns[] = {0, columns - 1};
    for (std::int64_t i = 0; i < (columns % 2 == 0 ? 2 : 1); ++i) {
        const std::int64_t column = realColumns[i];
        for (std::int64_t y = 0; y < rows; ++y)
            real[static_cast<std::size_t>(y)] = a[y * columns + column];
        transformReal(down, real.data(), spectrum.data());
        packHalf(spectrum.data(), rows, a + column, columns);
    }
    return true;
}

// |F(u, v)| of a transformed map.
double magnitude(const double* a, std::int64_t columns, std::int64_t rows, std::int64_t u, std::int64_t v)
{
    if (2 * u > columns) {
        u = columns - u;
        v = v == 0 ? 0 : rows - v;
    }
    if (u == 0)
        return packedMagnitude(a, rows, columns, v);
    if (2 * u == columns)
        return packedMagnitude(a + columns - 1, rows, columns, v);
    const double re = a[v * columns + 2 * u - 1];
    const double im = a[v * columns + 2 * u];
    return std::sqrt(re * re + im * im);
}

}  // namespace

FourierStatus writeFourierMagnitude(std::vector<double> map, std::int64_t columns, std::int64_t rows,
                                    bool littleEndian, std::ostream& out, const std::atomic<bool>* cancelled)
{
    if (columns < 1 || rows < 1)
        return FourierStatus::wrongSize;
    if (columns > maxFourierSide || rows > maxFourierSide || rows > maxFourierPixels / columns)
        return FourierStatus::tooLarge;
    if (map.size() != static_cast<std::size_t>(columns * rows))
        return FourierStatus::wrongSize;

    // The mean of the measured pixels; every pixel minus it, 0 where not
    // measured.
    double sum = 0;
    std::int64_t measured = 0;
    for (const double value : map)
        if (!std::isnan(value)) {
            sum += value;
            ++measured;
        }
    const double mean = measured > 0 ? sum / static_cast<double>(measured) : 0;
    for (double& value : map)
        value = std::isnan(value) ? 0 : value - mean;
    if (!transformMap(map, columns, rows, cancelled))
        return FourierStatus::writeFailed;

    // Line r, column c of the view: (u, v) = (c - columns / 2, r - rows / 2),
    // modulo the sides.
    std::vector<double> line(static_cast<std::size_t>(columns));
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t v = (r + rows - rows / 2) % rows;
        for (std::int64_t c = 0; c < columns; ++c) {
            const std::int64_t u = (c + columns - columns / 2) % columns;
            line[static_cast<std::size_t>(c)] = magnitude(map.data(), columns, rows, u, v);
        }
        if (!writeFloat32(out, line.data(), line.size(), littleEndian ? ByteOrder::littleEndian : ByteOrder::bigEndian))
            return FourierStatus::writeFailed;
    }
    return FourierStatus::written;
}
