/*
 * Builds the QPI Fourier view. qpiMagnitudes checks the shape, centres the map, optionally applies
 * a separable Hann window, and transforms it in place into half magnitudes. writeQpiView then
 * symmetrises the view a row at a time and writes each row as float32. A set cancel flag ends
 * either with writeFailed.
 */
#include "products/measures/qpi.hpp"

#include "products/formats/samples.hpp"

#include <ostream>

// The parts of the Fourier view's window and symmetry that transform: with
// the transform, in the library that has it.

FourierStatus qpiMagnitudes(std::vector<double>& map, std::int64_t columns, std::int64_t rows,
                            const QpiView& view, const std::atomic<bool>* cancelled)
{
    const FourierStatus shape = checkFourierShape(columns, rows, map.size());
    if (shape != FourierStatus::written)
        return shape;
    centreMap(map);
    if (view.hann) {
        // The column weights are computed once and reused for every row, with each row adding its
        // own single factor.
        std::vector<double> across(static_cast<std::size_t>(columns));
        for (std::int64_t x = 0; x < columns; ++x)
            across[static_cast<std::size_t>(x)] = hannWeight(x, columns);
        for (std::int64_t y = 0; y < rows; ++y) {
            const double down = hannWeight(y, rows);
            double* const line = map.data() + y * columns;
            for (std::int64_t x = 0; x < columns; ++x)
                line[x] = line[x] * across[static_cast<std::size_t>(x)] * down;
        }
    }
    return fourierHalfMagnitudes(map, columns, rows, cancelled) ? FourierStatus::written : FourierStatus::writeFailed;
}

FourierStatus writeQpiView(std::vector<double>& map, std::int64_t columns, std::int64_t rows, const QpiView& view,
                           bool littleEndian, std::ostream& out, const std::atomic<bool>* cancelled)
{
    const FourierStatus made = qpiMagnitudes(map, columns, rows, view, cancelled);
    if (made != FourierStatus::written)
        return made;
    // A line of the view at a time, as the points of a cut along it.
    std::vector<double> line(static_cast<std::size_t>(columns));
    // Each row is passed as a cut of points (i, j), so the rotations are computed once per row
    // instead of once per pixel.
    std::vector<Pixel> points(static_cast<std::size_t>(columns));
    for (std::int64_t j = 0; j < rows; ++j) {
        // Cancellation is checked before each row, so rows written earlier stay on the stream.
        if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed))
            return FourierStatus::writeFailed;
        for (std::int64_t i = 0; i < columns; ++i)
            points[static_cast<std::size_t>(i)] = {i, j};
        qpiCutValues(map.data(), columns, rows, view, points, line.data());
        if (!writeFloat32(out, line.data(), line.size(), littleEndian ? ByteOrder::littleEndian : ByteOrder::bigEndian))
            return FourierStatus::writeFailed;
    }
    return FourierStatus::written;
}

