/*
 * Writes a line cut as a stream of float32 values. writeLineCut first checks the request, then
 * walks the pixels from linePoints in order, reads each pixel's spectrum and turns it into
 * samples, slopes or window means before writing them. Only one point's values are held at a time.
 * A failed read or write stops at that point, so earlier points may already be on the stream.
 */
#include "products/measures/linecut.hpp"

#include "products/formats/samples.hpp"

#include "products/measures/conductance.hpp"
#include "products/measures/spectrum.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

namespace {

// floor(a / b) for b > 0; C++ division truncates towards zero instead.
std::int64_t floorDivide(std::int64_t a, std::int64_t b)
{
    const std::int64_t quotient = a / b;
    // a % b takes the sign of a, so a negative remainder means truncation rounded up: -3 / 2 gives
    // -1 with remainder -1, floored to -2.
    return a % b < 0 ? quotient - 1 : quotient;
}

bool insideImage(const ParameterHeader& header, Pixel p)
{
    return p.x >= 0 && p.x < header.columns && p.y >= 0 && p.y < header.rows;
}

// The points of a checked request, one after the other.
LineCutStatus writePoints(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                          const LineCutRequest& request, bool littleEndian, std::ostream& out)
{
    const std::vector<Pixel> points = linePoints(request.from.x, request.from.y, request.to.x, request.to.y);
    std::vector<double> values;
    for (const Pixel& point : points) {
        if (!lineCutPointValues(spectroscopy, header, fileBytes, point, request.kind, request.halfWidth, values))
            return LineCutStatus::readFailed;
        if (!writeFloat32(out, values.data(), values.size(), littleEndian ? ByteOrder::littleEndian : ByteOrder::bigEndian))
            return LineCutStatus::writeFailed;
    }
    return LineCutStatus::written;
}

}  // namespace

std::vector<Pixel> linePoints(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1)
{
    const std::int64_t dx = x1 - x0;
    const std::int64_t dy = y1 - y0;
    const std::int64_t steps = std::max(std::abs(dx), std::abs(dy));  // L - 1
    std::vector<Pixel> points(static_cast<std::size_t>(steps + 1));
    // When both ends are the same pixel, steps is 0 and the loop never runs, so 2 * steps is never
    // used as a divisor.
    points[0] = {x0, y0};
    // i d / steps + 1/2 = (2 i d + steps) / (2 steps), floored.
    for (std::int64_t i = 1; i <= steps; ++i)
        points[static_cast<std::size_t>(i)] = {x0 + floorDivide(2 * i * dx + steps, 2 * steps),
                                               y0 + floorDivide(2 * i * dy + steps, 2 * steps)};
    // From (0, 0) to (3, 1): steps is 3, and y at i = 2 is floor((4 + 3) / 6) = 1, giving (0,0),
    // (1,0), (2,1), (3,1).
    return points;
}

LineCutStatus checkLineCut(const ParameterHeader& header, const LineCutRequest& request)
{
    if (!insideImage(header, request.from) || !insideImage(header, request.to))
        return LineCutStatus::outsideImage;
    // Only slope and mean use the half-width, so a value cut accepts any halfWidth.
    if (request.kind != LineCutKind::value && (request.halfWidth < 1 || request.halfWidth > maxHalfWidth))
        return LineCutStatus::badWindow;
    return LineCutStatus::written;
}

bool lineCutPointValues(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                        Pixel point, LineCutKind kind, std::int64_t halfWidth, std::vector<double>& values)
{
    // The spectrum of a one-pixel rectangle, and from it what the spectrum
    // plot and the maps show at that pixel.
    Spectrum spectrum;
    // For a 1 x 1 rectangle the sums are the pixel's raw samples with counts of 1, or 0 for images
    // past the file's end, which come out as NaN.
    if (!readSpectrum(spectroscopy, header, fileBytes, {point.x, point.y, 1, 1}, spectrum))
        return false;
    switch (kind) {
    case LineCutKind::value:
        values = spectrumValues(spectrum);
        break;
    case LineCutKind::slope:
        values = spectrumSlopes(spectrum, halfWidth);
        break;
    case LineCutKind::mean:
        values = spectrumMeans(spectrum, halfWidth);
        break;
    }
    return true;
}

LineCutStatus writeLineCut(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                           const LineCutRequest& request, bool littleEndian, std::ostream& out)
{
    // Checking before writePoints means a refused request writes nothing; here, written only means
    // that the request passed.
    const LineCutStatus checked = checkLineCut(header, request);
    if (checked != LineCutStatus::written)
        return checked;
    return writePoints(spectroscopy, header, fileBytes, request, littleEndian, out);
}
