#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstddef>
#include <iosfwd>
#include <vector>

// The Fourier view of a map: the magnitude of its two-dimensional discrete
// Fourier transform, which shows a lattice as spots and standing waves as
// rings.
//
// The map is rows x columns numbers, line by line, NaN where not measured
// (image k: its samples as unsigned numbers; a difference image as citsconv
// writes it, read as signed 16-bit, NaN where either sample is not in the
// file; a slope or mean map as it is). Every pixel not measured is set to
// the mean of the measured ones, and that mean is subtracted from all, so
// that neither the mean nor the holes put a peak at the origin:
//
//     m(x, y) = map(x, y) - mean where measured, else 0
//     F(u, v) = sum over x, y of m(x, y) e^(-2 pi i (u x / columns + v y / rows))
//
// The view is |F|, rows x columns, moved so that F(0, 0) stands at column
// floor(columns / 2), line floor(rows / 2): the pixel at column c, line r
// holds |F((c - floor(columns / 2)) mod columns, (r - floor(rows / 2)) mod
// rows)|, as numpy.fft.fftshift arranges it. A map without a measured pixel
// gives zeros. Any size: odd, even, a single line or column.
//
// Memory. The transform is computed in double precision inside the map's
// own memory: the map is real, so F(-u, -v) is the complex conjugate of
// F(u, v), and half of the spectrum, packed as real and imaginary parts,
// fits into the rows x columns doubles that held the map. Beyond the map a
// call holds lines of the one-dimensional transforms: about 1 MiB for
// sides up to 2048, about 12 MiB for a side of 65535. The time grows as
// rows x columns x log(rows x columns), whatever the sides, prime or not.
// Maps of up to maxFourierPixels pixels (32 MiB of doubles, 2048 x 2048)
// with sides of up to maxFourierSide (what a parameter file can hold) are
// transformed; larger ones are refused, so a caller checks the shape
// against these before it builds the map.
constexpr std::int64_t maxFourierPixels = std::int64_t{4} << 20;
constexpr std::int64_t maxFourierSide = 65535;

enum class FourierStatus {
    written,
    wrongSize,  // the map does not hold rows x columns numbers, or has no pixel
    tooLarge,   // more than maxFourierPixels pixels, or a side above maxFourierSide
    writeFailed
};

// Writes the view of `map` (taken over and used for the transform: move it
// in) as rows x columns 32-bit floating-point numbers, line by line; least
// significant byte first when `littleEndian` (what a browser's
// Float32Array reads), else most significant first. The magnitudes are
// accumulated in double and rounded once to float. Stops between line
// transforms, writing nothing (writeFailed), once `cancelled` (when given)
// is set: the viewer's client has gone.
FourierStatus writeFourierMagnitude(std::vector<double> map, std::int64_t columns, std::int64_t rows,
                                    bool littleEndian, std::ostream& out,
                                    const std::atomic<bool>* cancelled = nullptr);

// The steps of writeFourierMagnitude, for what reads the magnitudes in
// double precision before anything is written (the dispersion cut, the
// symmetrised view): the shape checked (written when it is transformed),
// the map centred, then transformed into its magnitudes in place.
FourierStatus checkFourierShape(std::int64_t columns, std::int64_t rows, std::size_t values);

// Every pixel not measured set to the mean of the measured ones, and that
// mean subtracted from all: 0 where not measured.
void centreMap(std::vector<double>& map);

// Transforms a map (rows x columns, its shape checked) in place into the
// magnitudes |F(u, v)| for u from 0 to columns / 2, at map[v * columns + u];
// the other half is their mirror, |F(u, v)| = |F(-u, -v)|. False, the map
// spoilt, once `cancelled` is set.
bool fourierHalfMagnitudes(std::vector<double>& map, std::int64_t columns, std::int64_t rows,
                           const std::atomic<bool>* cancelled = nullptr);

// The view's value at column c, line r (the zero frequency at column
// columns / 2, line rows / 2) from such half magnitudes.
inline double viewMagnitude(const double* half, std::int64_t columns, std::int64_t rows, std::int64_t c,
                            std::int64_t r)
{
    std::int64_t u = c - columns / 2;
    std::int64_t v = r - rows / 2;
    if (u < 0) {
        u = -u;
        v = -v;
    }
    // u may still pass columns / 2 (column 0 of an even width): F(u) = F(u - columns).
    if (2 * u > columns) {
        u = columns - u;
        v = -v;
    }
    if (v < 0)
        v += rows;
    return half[v * columns + u];
}

// out = the discrete Fourier transform of in, n numbers each (n >= 1, not
// in place): X(k) = sum over j of x(j) e^(-2 pi i j k / n), as the view
// transforms its lines, for any n in about n log n steps.
void transformLine(const std::complex<double>* in, std::complex<double>* out, std::int64_t n);
