#include "products/spectrum.hpp"

#include <algorithm>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Bytes read at a time, or one pixel's whole record where that is longer:
// every client may be reading a spectrum at once.
constexpr std::uint64_t pieceBytes = std::uint64_t{256} << 10;

}  // namespace

std::string meanText(std::uint64_t sum, std::uint64_t count)
{
    std::uint64_t whole = sum / count;
    std::uint64_t thousandths = ((sum % count) * 2000 + count) / (2 * count);
    if (thousandths == 1000) {
        ++whole;
        thousandths = 0;
    }
    std::string decimals = std::to_string(thousandths);
    return std::to_string(whole) + "." + std::string(3 - decimals.size(), '0') + decimals;
}

bool writeSpectrum(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                   const PixelRectangle& rectangle, bool mean, std::ostream& csv)
{
    const auto images = static_cast<std::size_t>(header.imageCount);
    const auto record = static_cast<std::uint64_t>(2 * header.imageCount);
    const std::uint64_t recordsPerPiece = std::max<std::uint64_t>(1, pieceBytes / record);
    std::vector<std::uint64_t> sums(images, 0);
    std::vector<std::uint64_t> counts(images, 0);
    std::vector<unsigned char> piece(static_cast<std::size_t>(recordsPerPiece * record));

    for (std::int64_t y = rectangle.y; y < rectangle.y + rectangle.height; ++y) {
        const auto lineStart = static_cast<std::uint64_t>(sampleOffset(header, y, rectangle.x, 0));
        const std::uint64_t lineEnd = lineStart + static_cast<std::uint64_t>(rectangle.width) * record;
        for (std::uint64_t at = lineStart; at < lineEnd && at < fileBytes; at += recordsPerPiece * record) {
            // Whole samples only: a file of odd size holds half of its last one.
            const std::uint64_t wanted = std::min(recordsPerPiece * record, lineEnd - at);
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
                    sums[k] += sample[2 * k] * 256U + sample[2 * k + 1];
                    ++counts[k];
                }
            }
        }
    }

    csv << "image,value\n";
    for (std::size_t k = 0; k < images; ++k) {
        csv << k << ',';
        if (counts[k] > 0)
            csv << (mean ? meanText(sums[k], counts[k]) : std::to_string(sums[k]));
        csv << '\n';
    }
    return static_cast<bool>(csv);
}
