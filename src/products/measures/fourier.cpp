#include "products/measures/fourier.hpp"

#include "products/formats/samples.hpp"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <ostream>
#include <vector>

namespace {

using Complex = std::complex<double>;

// One-dimensional transforms of one length n. Eigen's FFT (kissfft, which
// keeps a plan per length) takes a prime factor p of the length in about
// n p steps: a line of a prime length such as 1021 or 65521 would cost n^2.
// Lengths with a prime factor above maxDirectPrime go through Bluestein's
// chirp-z transform instead, which turns the transform of any length into a
// cyclic convolution of a length m with small factors, done by Eigen's FFT.
// We write it ourselves: no FFT library packaged in Debian that also builds
// into the static Windows program has it.
//
// With w(k) = e^(-i pi k^2 / n), and j k = (k^2 + j^2 - (k - j)^2) / 2:
//
//     X(k) = w(k) sum over j of (x(j) w(j)) conj(w(k - j))
//
// a convolution of x w with conj(w), which is even in k - j: conj(w) is
// laid out at 0 .. n - 1 and wrapped to m - n + 1 .. m - 1, m >= 2 n - 1
// so that the wrapped ends do not meet. The chirp and the transform of the
// wrapped conj(w) are kept for the length, as every line of a pass has it.
// Up to a prime factor of 17 Eigen's own way is the faster (maps of 200 to
// 2000 a side, measured), from 19 the chirp's.
constexpr std::int64_t maxDirectPrime = 17;

struct LineTransform {
    std::int64_t n = 0;
    std::int64_t m = 0;  // Bluestein's convolution length; 0 for the direct transform
    Eigen::FFT<double> fft;  // of length n, or of length m
    std::vector<Complex> chirp;  // w(k), k < n
    std::vector<Complex> kernel;  // the transform of conj(w) wrapped, divided by m
    std::vector<Complex> work, spectrum;  // m each
};

std::int64_t largestPrimeFactor(std::int64_t n)
{
    std::int64_t largest = 1;
    for (std::int64_t p = 2; p * p <= n; ++p)
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    return std::max(largest, n);
}

// The smallest length at least `least` with no prime factor above 5, which
// kissfft takes in its own butterflies.
std::int64_t smoothLength(std::int64_t least)
{
    std::int64_t best = 1;
    while (best < least)
        best *= 2;
    for (std::int64_t p5 = 1; p5 < best; p5 *= 5)
        for (std::int64_t p35 = p5; p35 < best; p35 *= 3) {
            std::int64_t length = p35;
            while (length < least)
                length *= 2;
            best = std::min(best, length);
        }
    return best;
}

void prepareLine(LineTransform& t, std::int64_t n)
{
    t.n = n;
    // Of a real line, only X(0) to X(n / 2): the rest are their conjugates.
    t.fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    if (largestPrimeFactor(n) <= maxDirectPrime)
        return;
    t.m = smoothLength(2 * n - 1);
    const auto m = static_cast<std::size_t>(t.m);
    t.chirp.resize(static_cast<std::size_t>(n));
    t.kernel.resize(m);
    t.work.resize(m);
    t.spectrum.resize(m);
    const double pi = std::acos(-1.0);
    for (std::int64_t k = 0; k < n; ++k) {
        // k^2 modulo 2 n, in integers: e^(-i pi k^2 / n) has period 2 n in
        // k^2, and the angle stays below 2 pi however large k is.
        const std::int64_t turn = k * k % (2 * n);
        const Complex w = std::polar(1.0, -pi * static_cast<double>(turn) / static_cast<double>(n));
        t.chirp[static_cast<std::size_t>(k)] = w;
        t.work[static_cast<std::size_t>(k)] = std::conj(w);
        if (k > 0)
            t.work[m - static_cast<std::size_t>(k)] = std::conj(w);
    }
    std::fill(t.work.begin() + n, t.work.end() - (n - 1), Complex{0});
    t.fft.fwd(t.kernel.data(), t.work.data(), t.m);
    for (Complex& value : t.kernel)
        value /= static_cast<double>(t.m);
}

// out = the transform of in[0 .. n - 1], real or complex, by Bluestein's
// convolution; out may be in. The inverse transform of the product is
// taken forward, between conjugates, so that one plan of length m does.
template <typename Number>
void transformByChirp(LineTransform& t, const Number* in, Complex* out)
{
    const auto n = static_cast<std::size_t>(t.n);
    for (std::size_t k = 0; k < n; ++k)
        t.work[k] = in[k] * t.chirp[k];
    std::fill(t.work.begin() + t.n, t.work.end(), Complex{0});
    t.fft.fwd(t.spectrum.data(), t.work.data(), t.m);
    for (std::size_t k = 0; k < t.spectrum.size(); ++k)
        t.spectrum[k] = std::conj(t.spectrum[k] * t.kernel[k]);
    t.fft.fwd(t.work.data(), t.spectrum.data(), t.m);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = t.chirp[k] * std::conj(t.work[k]);
}

// out = the transform of in (real or complex; not in place); of a real
// line only out[0 .. n / 2] are set (out holds n). A line of one is its own
// transform (and kissfft has no plan for it).
template <typename Value>
void transformWith(LineTransform& t, const Value* in, Complex* out)
{
    if (t.m > 0)
        transformByChirp(t, in, out);
    else if (t.n == 1)
        out[0] = in[0];
    else
        t.fft.fwd(out, in, t.n);
}

// The transforms of two real lines of a length the chirp takes, as one
// complex line z = x + i y, which costs half of two: with Z its transform,
// X(k) = (Z(k) + conj Z(n - k)) / 2 and Y(k) = (Z(k) - conj Z(n - k)) / 2i.
// outX[0 .. n / 2] and outY[0 .. n / 2] (both hold n).
void transformRealPair(LineTransform& t, const double* x, const double* y, Complex* outX, Complex* outY)
{
    const std::int64_t n = t.n;
    for (std::int64_t k = 0; k < n; ++k)
        outX[k] = {x[k], y[k]};
    transformByChirp(t, outX, outX);
    // Y from Z first; then X(k) over Z(k), going up, while Z(n - k) lies
    // above n / 2, not yet overwritten.
    for (std::int64_t k = 0; 2 * k <= n; ++k)
        outY[k] = (outX[k] - std::conj(outX[(n - k) % n])) * Complex{0, -0.5};
    for (std::int64_t k = 0; 2 * k <= n; ++k)
        outX[k] = (outX[k] + std::conj(outX[(n - k) % n])) * 0.5;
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
    std::int64_t row = 0;
    if (across.m > 0) {
        std::vector<Complex> second(static_cast<std::size_t>(columns));
        for (; row + 1 < rows; row += 2) {
            if (stopped())
                return false;
            transformRealPair(across, a + row * columns, a + (row + 1) * columns, spectrum.data(), second.data());
            packHalf(spectrum.data(), columns, a + row * columns, 1);
            packHalf(second.data(), columns, a + (row + 1) * columns, 1);
        }
    }
    for (; row < rows; ++row) {
        if (stopped())
            return false;
        transformWith(across, a + row * columns, spectrum.data());
        packHalf(spectrum.data(), columns, a + row * columns, 1);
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
            transformWith(down, line, spectrum.data());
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
        transformWith(down, real.data(), spectrum.data());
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

void transformLine(const std::complex<double>* in, std::complex<double>* out, std::int64_t n)
{
    LineTransform t;
    prepareLine(t, n);
    transformWith(t, in, out);
}

FourierStatus checkFourierShape(std::int64_t columns, std::int64_t rows, std::size_t values)
{
    if (columns < 1 || rows < 1)
        return FourierStatus::wrongSize;
    if (columns > maxFourierSide || rows > maxFourierSide || rows > maxFourierPixels / columns)
        return FourierStatus::tooLarge;
    if (values != static_cast<std::size_t>(columns * rows))
        return FourierStatus::wrongSize;
    return FourierStatus::written;
}

void centreMap(std::vector<double>& map)
{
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
}

bool fourierHalfMagnitudes(std::vector<double>& map, std::int64_t columns, std::int64_t rows,
                           const std::atomic<bool>* cancelled)
{
    if (!transformMap(map, columns, rows, cancelled))
        return false;
    // The real columns (0, and the last of an even width) are packed down
    // the column: their magnitudes first, aside, as the lines overwrite them.
    std::vector<double> first(static_cast<std::size_t>(rows));
    std::vector<double> middle(columns % 2 == 0 && columns > 1 ? static_cast<std::size_t>(rows) : 0);
    for (std::int64_t v = 0; v < rows; ++v) {
        first[static_cast<std::size_t>(v)] = magnitude(map.data(), columns, rows, 0, v);
        if (!middle.empty())
            middle[static_cast<std::size_t>(v)] = magnitude(map.data(), columns, rows, columns / 2, v);
    }
    // Going up in u, cell u is written after cells 2u - 1 and 2u, which
    // hold F(u, v), are read.
    for (std::int64_t v = 0; v < rows; ++v) {
        double* const line = map.data() + v * columns;
        for (std::int64_t u = 1; 2 * u < columns; ++u)
            line[u] = std::sqrt(line[2 * u - 1] * line[2 * u - 1] + line[2 * u] * line[2 * u]);
        line[0] = first[static_cast<std::size_t>(v)];
        if (!middle.empty())
            line[columns / 2] = middle[static_cast<std::size_t>(v)];
    }
    return true;
}

FourierStatus writeFourierMagnitude(std::vector<double> map, std::int64_t columns, std::int64_t rows,
                                    bool littleEndian, std::ostream& out, const std::atomic<bool>* cancelled)
{
    const FourierStatus shape = checkFourierShape(columns, rows, map.size());
    if (shape != FourierStatus::written)
        return shape;
    centreMap(map);
    if (!fourierHalfMagnitudes(map, columns, rows, cancelled))
        return FourierStatus::writeFailed;
    std::vector<double> line(static_cast<std::size_t>(columns));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < columns; ++c)
            line[static_cast<std::size_t>(c)] = viewMagnitude(map.data(), columns, rows, c, r);
        if (!writeFloat32(out, line.data(), line.size(), littleEndian ? ByteOrder::littleEndian : ByteOrder::bigEndian))
            return FourierStatus::writeFailed;
    }
    return FourierStatus::written;
}
