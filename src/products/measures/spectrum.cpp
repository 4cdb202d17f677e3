#include "products/measures/spectrum.hpp"

#include "products/measures/conductance.hpp"

#include <algorithm>
#include <istream>
#include <limits>
#include <string>
#include <vector>

namespace {

// Bytes read at a time, or one pixel's whole record where that is longer:
// every client may be reading a spectrum at once.
constexpr std::uint64_t pieceBytes = std::uint64_t{256} << 10;

}  // namespace

double Spectrum::value(std::size_t k) const
{
    if (counts[k] == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(sums[k]) / static_cast<double>(counts[k]);
}

bool readSpectrum(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                  const PixelRectangle& rectangle, Spectrum& spectrum)
{
    const auto images = static_cast<std::size_t>(header.imageCount);
    const auto record = static_cast<std::uint64_t>(2 * header.imageCount);
    const std::uint64_t recordsPerPiece = std::max<std::uint64_t>(1, pieceBytes / record);
    spectrum.sums.assign(images, 0);
    spectrum.counts.assign(images, 0);
    // No larger than a line of the rectangle: a pixel's spectrum, read for
    // every point of a line cut, takes one record, not a piece of 256 KiB
    // zeroed and first touched each time.
    const std::uint64_t pieceRecords = std::min(recordsPerPiece, static_cast<std::uint64_t>(rectangle.width));
    std::vector<unsigned char> piece(static_cast<std::size_t>(pieceRecords * record));

    for (std::int64_t y = rectangle.y; y < rectangle.y + rectangle.height; ++y) {
        const auto lineStart = static_cast<std::uint64_t>(sampleOffset(header, y, rectangle.x, 0));
        const std::uint64_t lineEnd = lineStart + static_cast<std::uint64_t>(rectangle.width) * record;
        for (std::uint64_t at = lineStart; at < lineEnd && at < fileBytes; at += pieceRecords * record) {
            // Whole samples only: a file of odd size holds half of its last one.
            const std::uint64_t wanted = std::min(pieceRecords * record, lineEnd - at);
            const std::uint64_t length = std::min(wanted, (fileBytes - at) & ~std::uint64_t{1});
            spectroscopy.seekg(static_cast<std::streamoff>(at));
            spectroscopy.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(length));
            if (spectroscopy.gcount() != static_cast<std::streamsize>(length))
                return false;
            // Record after record; the last one may end early with the file.
            const auto samples = static_cast<std::size_t>(length / 2);
            for (std::size_t start = 0; start < samples; start += images) {
                const unsigned char* sample = piece.data() + 2 * start;
                const std::size_t held = std::min(images, samples - start);
                for (std::size_t k = 0; k < held; ++k) {
                    spectrum.sums[k] += sample[2 * k] * 256U + sample[2 * k + 1];
                    ++spectrum.counts[k];
                }
            }
        }
    }
    spectrum.held = static_cast<std::int64_t>(
        std::find(spectrum.counts.begin(), spectrum.counts.end(), std::uint64_t{0}) - spectrum.counts.begin());
    return true;
}

std::vector<double> spectrumValues(const Spectrum& spectrum)
{
    std::vector<double> values(spectrum.sums.size());
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = spectrum.value(k);
    return values;
}

std::vector<double> spectrumSlopes(const Spectrum& spectrum, std::int64_t halfWidth)
{
    const std::vector<double> values = spectrumValues(spectrum);
    const auto images = static_cast<std::int64_t>(values.size());
    std::vector<double> slopes(values.size());
    for (std::int64_t k = 0; k < images; ++k)
        slopes[static_cast<std::size_t>(k)] = windowSlope(values.data(), spectrum.held, images, k, halfWidth);
    return slopes;
}
