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

namespace {

// Whole numbers of 128 bits: a rectangle's sums of j times its samples
// pass 2^64 (65535 images of 2^20 pixels: about 2^67).
__extension__ typedef __int128 Wide;

// A spectrum's prefix sums, from which the sums over any window of its held
// images follow by two subtractions. They are whole numbers, so however
// large the prefixes grow beside a window's sums, and however much
// (j - middle) s_j cancels within a window, nothing rounds before the one
// division by the counts.
//
// A rectangle's mean spectrum divides each image's sum by its count. The
// file ends, it has no holes: of the rectangle's pixels only the one the
// file ends in holds part of its record, so the count changes at most once
// before `held`, at `drop`, and a window falls into at most two parts of
// one count each.
class PrefixSums {
public:
    explicit PrefixSums(const Spectrum& spectrum)
        : images(static_cast<std::int64_t>(spectrum.sums.size())), held(spectrum.held),
          sums(static_cast<std::size_t>(held) + 1), weighted(static_cast<std::size_t>(held) + 1)
    {
        for (std::size_t j = 0; j + 1 < sums.size(); ++j) {
            sums[j + 1] = sums[j] + spectrum.sums[j];
            weighted[j + 1] = weighted[j] + static_cast<Wide>(j) * spectrum.sums[j];
        }
        if (held == 0)
            return;
        const auto heldEnd = spectrum.counts.begin() + held;
        before = spectrum.counts[0];
        const auto changed = std::find_if(spectrum.counts.begin(), heldEnd,
                                          [this](std::uint64_t count) { return count != before; });
        drop = changed - spectrum.counts.begin();
        after = changed != heldEnd ? *changed : before;
    }

    double slope(std::int64_t k, std::int64_t halfWidth) const
    {
        const ImageWindow window = heldWindow(held, images, k, halfWidth);
        const std::int64_t count = window.last - window.first + 1;
        if (count < 2)
            return slopeOfCentredSum(0, count);
        // Twice the centred sum, about the window's middle (first + last) / 2:
        // 2 sum j s_j - (first + last) sum s_j over each part, a whole
        // number; halving the double is exact.
        const Wide ends = window.first + window.last;
        const double twiceCentred = overCounts(window, [this, ends](std::int64_t a, std::int64_t b) {
            return 2 * between(weighted, a, b) - ends * between(sums, a, b);
        });
        return slopeOfCentredSum(twiceCentred / 2, count);
    }

    double mean(std::int64_t k, std::int64_t halfWidth) const
    {
        const ImageWindow window = heldWindow(held, images, k, halfWidth);
        const std::int64_t count = window.last - window.first + 1;
        if (count < 1)
            return meanOfSum(0, count);
        return meanOfSum(overCounts(window, [this](std::int64_t a, std::int64_t b) { return between(sums, a, b); }),
                         count);
    }

private:
    // The sum of images a to b - 1 from the prefix sums.
    static Wide between(const std::vector<Wide>& prefix, std::int64_t a, std::int64_t b)
    {
        return prefix[static_cast<std::size_t>(b)] - prefix[static_cast<std::size_t>(a)];
    }

    // The sum over the window's parts of part(a, b) (over images a to b - 1)
    // divided by the part's count, as one fraction of whole numbers: for a
    // pixel (count 1) the whole number itself, exact in a double below 2^53.
    template <class Part>
    double overCounts(const ImageWindow& window, const Part& part) const
    {
        const std::int64_t end = window.last + 1;
        const std::int64_t split = std::clamp(drop, window.first, end);
        Wide numerator = 0;
        Wide denominator = 1;
        if (split > window.first) {
            numerator = part(window.first, split);
            denominator = before;
        }
        if (end > split) {
            numerator = numerator * after + part(split, end) * denominator;
            denominator *= after;
        }
        return static_cast<double>(numerator) / static_cast<double>(denominator);
    }

    std::int64_t images = 0;
    std::int64_t held = 0;
    std::vector<Wide> sums;      // of s_j for j below the index
    std::vector<Wide> weighted;  // of j s_j
    std::int64_t drop = 0;
    std::uint64_t before = 0;  // the count of the held images below drop
    std::uint64_t after = 0;   // and of those from drop on
};

template <class Value>
std::vector<double> everyImage(const Spectrum& spectrum, const Value& value)
{
    std::vector<double> values(spectrum.sums.size());
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = value(static_cast<std::int64_t>(k));
    return values;
}

}  // namespace

std::vector<double> spectrumSlopes(const Spectrum& spectrum, std::int64_t halfWidth)
{
    const PrefixSums prefix(spectrum);
    return everyImage(spectrum, [&](std::int64_t k) { return prefix.slope(k, halfWidth); });
}

std::vector<double> spectrumMeans(const Spectrum& spectrum, std::int64_t halfWidth)
{
    const PrefixSums prefix(spectrum);
    return everyImage(spectrum, [&](std::int64_t k) { return prefix.mean(k, halfWidth); });
}
