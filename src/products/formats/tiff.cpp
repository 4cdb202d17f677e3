#include "products/formats/tiff.hpp"

#include <cmath>
#include <ostream>

namespace {

constexpr std::uint64_t classicLimit = std::uint64_t{1} << 32;  // offsets and counts are 32-bit
constexpr std::uint64_t largestLong = classicLimit - 1;
constexpr std::uint64_t headerBytes = 8;
constexpr std::uint64_t entryBytes = 12;
// Every directory has the 12 entries NewSubfileType to SampleFormat, and
// with a pixel size XResolution, YResolution and ResolutionUnit; the first
// adds ImageDescription and, with texts for ImageJ, its two tags.
constexpr std::uint64_t entries = 12;
constexpr std::uint64_t resolutionEntries = 3;
constexpr std::uint64_t rationalBytes = 8;

enum : std::uint16_t { byteType = 1, asciiType = 2, shortType = 3, longType = 4, rationalType = 5 };

// ImageJ's tags, and the kinds of text it keeps in them ("info", "labl").
constexpr std::uint16_t imageJByteCountsTag = 50838;
constexpr std::uint16_t imageJMetadataTag = 50839;
constexpr std::uint32_t imageJMagic = 0x494A494A;  // "IJIJ" in a big-endian file
constexpr std::uint32_t imageJInfo = 0x696E666F;
constexpr std::uint32_t imageJLabels = 0x6C61626C;

std::uint64_t directoryBytes(std::uint64_t count)
{
    return 2 + count * entryBytes + 4;
}

bool calibrated(const TiffNotes& notes)
{
    return std::isfinite(notes.pixelWidth) && std::isfinite(notes.pixelHeight) && notes.pixelWidth > 0 &&
           notes.pixelHeight > 0 && !notes.unit.empty();
}

bool hasMetadata(const TiffNotes& notes)
{
    return !notes.info.empty() || !notes.labels.empty();
}

std::uint64_t laterEntries(const TiffNotes& notes)
{
    return entries + (calibrated(notes) ? resolutionEntries : 0);
}

std::uint64_t firstEntries(const TiffNotes& notes)
{
    return laterEntries(notes) + 1 + (hasMetadata(notes) ? 2 : 0);
}

// ImageJ's description of a stack: ImageJ reads `images` images one after
// the other from the first one's offset, and tifffile needs `slices` beside
// it to see a stack where there is a single directory. The unit goes with
// the pixel size in XResolution and YResolution.
std::string imageJDescription(std::uint64_t images, const TiffNotes& notes)
{
    std::string text = "ImageJ=1.11a\n";
    if (images > 1)
        text += "images=" + std::to_string(images) + "\nslices=" + std::to_string(images) + "\n";
    if (calibrated(notes))
        text += "unit=" + notes.unit + "\n";
    if (images > 1)
        text += "loop=false\n";
    return text;
}

class BigEndian {
public:
    void u16(std::uint64_t value)
    {
        bytes_.push_back(static_cast<char>((value >> 8) & 0xFF));
        bytes_.push_back(static_cast<char>(value & 0xFF));
    }
    void u32(std::uint64_t value)
    {
        u16(value >> 16);
        u16(value & 0xFFFF);
    }
    void entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::uint64_t value)
    {
        u16(tag);
        u16(type);
        u32(count);
        if (type == shortType) {
            u16(value);  // left-justified in the value field
            u16(0);
        } else {
            u32(value);
        }
    }
    void text(const std::string& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    // Up to a word boundary, where TIFF's values begin.
    void pad()
    {
        if (bytes_.size() % 2 != 0)
            bytes_.push_back('\0');
    }
    std::uint64_t size() const { return bytes_.size(); }
    const std::vector<char>& bytes() const { return bytes_; }
    void clear() { bytes_.clear(); }

private:
    std::vector<char> bytes_;
};

void utf16Unit(std::string& out, std::uint32_t unit)
{
    out.push_back(static_cast<char>(unit >> 8));
    out.push_back(static_cast<char>(unit & 0xFF));
}

// A UTF-8 text as ImageJ keeps texts in a big-endian file: UTF-16, most
// significant byte first, without a byte-order mark. A byte that begins no
// character of UTF-8 stands for U+FFFD.
std::string utf16BigEndian(const std::string& text)
{
    std::string units;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 0;
        std::uint32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        // The shortest form only, and no surrogate halves.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && c >= least[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        if (!valid) {
            c = 0xFFFD;
        } else if (c >= 0x10000) {
            utf16Unit(units, 0xD800 + ((c - 0x10000) >> 10));
            c = 0xDC00 + (c & 0x3FF);
        }
        utf16Unit(units, c);
        i += valid ? length : 1;
    }
    return units;
}

// ImageJ's texts in the order IJMetadata holds them: the Info, then each label.
std::vector<const std::string*> imageJTexts(const TiffNotes& notes)
{
    std::vector<const std::string*> texts;
    texts.reserve(notes.labels.size() + 1);
    if (!notes.info.empty())
        texts.push_back(&notes.info);
    for (const std::string& label : notes.labels)
        texts.push_back(&label);
    return texts;
}

// The first directory's values after the header: where each lies and how
// long it is, so that planning and writing agree without holding the bytes.
struct Values {
    std::string description;
    std::uint64_t descriptionCount = 0;  // with its NUL
    std::uint64_t resolutionAt = 0;      // XResolution, then YResolution
    std::uint64_t countsAt = 0;          // IJMetadataByteCounts
    std::uint64_t counts = 0;
    std::uint64_t metadataAt = 0;        // IJMetadata
    std::uint64_t metadataHeader = 0;
    std::uint64_t metadataBytes = 0;
    std::uint64_t end = 0;  // where the first directory begins
};

Values valuesOf(std::uint64_t images, const TiffNotes& notes)
{
    Values at;
    at.description = imageJDescription(images, notes);
    at.descriptionCount = at.description.size() + 1;
    std::uint64_t position = headerBytes + at.descriptionCount + at.descriptionCount % 2;
    if (calibrated(notes)) {
        at.resolutionAt = position;
        position += 2 * rationalBytes;
    }
    if (hasMetadata(notes)) {
        const std::vector<const std::string*> texts = imageJTexts(notes);
        const std::uint64_t kinds = (notes.info.empty() ? 0U : 1U) + (notes.labels.empty() ? 0U : 1U);
        at.counts = 1 + texts.size();
        at.countsAt = position;
        at.metadataAt = position + 4 * at.counts;
        at.metadataHeader = 4 + 8 * kinds;
        at.metadataBytes = at.metadataHeader;
        for (const std::string* text : texts)
            at.metadataBytes += utf16BigEndian(*text).size();
        position = at.metadataAt + at.metadataBytes;
    }
    at.end = position;
    return at;
}

// Everything before the first directory: header, description, the pixel
// size's rationals and ImageJ's notes. IJMetadataByteCounts holds a LONG
// per piece of IJMetadata, its header and then each text; IJMetadata holds
// "IJIJ" and a (kind, how many) pair per kind of text, then the texts one
// after the other, written one at a time.
bool writeFrameHead(std::ostream& out, const TiffNotes& notes, const Values& at)
{
    BigEndian head;
    head.u16(0x4D4D);  // "MM": most significant byte first
    head.u16(42);
    head.u32(at.end);  // the first directory
    head.text(at.description);
    head.text(std::string(1, '\0'));  // ASCII ends with a NUL
    head.pad();
    if (calibrated(notes)) {
        for (const double size : {notes.pixelWidth, notes.pixelHeight}) {
            const TiffRational perUnit = tiffPixelsPerUnit(size);
            head.u32(perUnit.numerator);
            head.u32(perUnit.denominator);
        }
    }
    const std::vector<const std::string*> texts = imageJTexts(notes);
    if (hasMetadata(notes)) {
        head.u32(at.metadataHeader);
        for (const std::string* text : texts)
            head.u32(utf16BigEndian(*text).size());
        head.u32(imageJMagic);
        if (!notes.info.empty()) {
            head.u32(imageJInfo);
            head.u32(1);
        }
        if (!notes.labels.empty()) {
            head.u32(imageJLabels);
            head.u32(notes.labels.size());
        }
    }
    if (!out.write(head.bytes().data(), static_cast<std::streamsize>(head.size())))
        return false;
    for (const std::string* text : texts) {
        const std::string units = utf16BigEndian(*text);
        if (!out.write(units.data(), static_cast<std::streamsize>(units.size())))
            return false;
    }
    return true;
}

// The samples start on a page boundary: the stack's writes, a line of a
// tile at a time, then cover whole pages as in a raw stack, rather than
// sharing a page at each end with the next write (a quarter more pages
// written for lines of 16 KiB).
std::uint64_t pageAligned(std::uint64_t offset)
{
    constexpr std::uint64_t page = 4096;
    return (offset + page - 1) / page * page;
}

// The next convergent h = a h1 + h2 (and k likewise) of a continued
// fraction, when its terms stay 32-bit.
bool nextConvergent(std::uint64_t a, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t& k1, std::uint64_t& k2)
{
    if ((h1 != 0 && a > (largestLong - h2) / h1) || (k1 != 0 && a > (largestLong - k2) / k1))
        return false;
    const std::uint64_t h = a * h1 + h2;
    const std::uint64_t k = a * k1 + k2;
    h2 = h1;
    h1 = h;
    k2 = k1;
    k1 = k;
    return true;
}

}  // namespace

TiffRational tiffPixelsPerUnit(double pixelSize)
{
    const TiffRational largest{static_cast<std::uint32_t>(largestLong), 1};
    const TiffRational smallest{1, static_cast<std::uint32_t>(largestLong)};
    if (!(pixelSize > 0) || !std::isfinite(pixelSize))
        return {0, 1};
    // The size exactly, as m 2^e with m odd: 1 / size is 2^-e / m.
    int e = 0;
    auto m = static_cast<std::uint64_t>(std::ldexp(std::frexp(pixelSize, &e), 53));
    e -= 53;
    for (; m % 2 == 0; m /= 2)
        ++e;
    if (e > 0) {  // a whole number of units: 1 / size or, past 32 bits, the least there is
        const bool fits = e < 32 && m <= largestLong >> e;
        return fits ? TiffRational{1, static_cast<std::uint32_t>(m << e)} : smallest;
    }
    // The first quotient 2^-e div m, by long division of the power of two.
    std::uint64_t quotient = 1 / m;
    std::uint64_t remainder = 1 % m;
    for (int bit = 0; bit < -e; ++bit) {
        quotient *= 2;
        remainder *= 2;
        if (remainder >= m) {
            remainder -= m;
            ++quotient;
        }
        if (quotient > largestLong)
            return largest;
    }
    // The convergents h / k, from h-1 / k-1 = 1 / 0 and h-2 / k-2 = 0 / 1.
    std::uint64_t h1 = 1, h2 = 0, k1 = 0, k2 = 1;
    nextConvergent(quotient, h1, h2, k1, k2);
    // The rest of the fraction is m / remainder: Euclid's algorithm.
    std::uint64_t p = m;
    std::uint64_t q = remainder;
    while (q != 0 && nextConvergent(p / q, h1, h2, k1, k2)) {
        const std::uint64_t r = p % q;
        p = q;
        q = r;
    }
    if (h1 == 0)
        return smallest;
    return {static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(k1)};
}

TiffPlan planTiff(std::uint64_t columns, std::uint64_t rows, std::uint64_t images, SampleType samples,
                  const TiffNotes& notes, TiffLayout& layout)
{
    if (columns == 0 || rows == 0 || images == 0)
        return TiffPlan::noPixels;
    TiffLayout plan;
    plan.columns = columns;
    plan.rows = rows;
    plan.images = images;
    plan.samples = samples;
    plan.imageBytes = sampleBytes(samples) * columns * rows;
    const Values at = valuesOf(images, notes);
    const std::uint64_t frame = at.end + directoryBytes(firstEntries(notes));
    if (plan.imageBytes >= classicLimit || pageAligned(frame) + plan.imageBytes > classicLimit)
        return TiffPlan::imageTooLarge;
    const std::uint64_t sampleBytes = images * plan.imageBytes;
    const std::uint64_t allDirectories = frame + (images - 1) * directoryBytes(laterEntries(notes));
    plan.directoryPerImage = pageAligned(allDirectories) + sampleBytes < classicLimit;
    plan.dataOffset = pageAligned(plan.directoryPerImage ? allDirectories : frame);
    plan.fileBytes = plan.dataOffset + sampleBytes;
    layout = plan;
    return TiffPlan::planned;
}

bool writeTiffFrame(std::ostream& out, const TiffLayout& layout, const TiffNotes& notes)
{
    const Values at = valuesOf(layout.images, notes);
    if (!writeFrameHead(out, notes, at))
        return false;

    const std::uint64_t directories = layout.directoryPerImage ? layout.images : 1;
    const bool scaled = calibrated(notes);
    std::uint64_t position = at.end;
    BigEndian directory;
    for (std::uint64_t k = 0; k < directories; ++k) {
        const bool first = k == 0;
        const std::uint64_t count = first ? firstEntries(notes) : laterEntries(notes);
        const std::uint64_t next = k + 1 < directories ? position + directoryBytes(count) : 0;
        directory.clear();
        directory.u16(count);
        directory.entry(254, longType, 1, 0);  // NewSubfileType: a full-resolution image
        directory.entry(256, longType, 1, layout.columns);
        directory.entry(257, longType, 1, layout.rows);
        directory.entry(258, shortType, 1, layout.samples == SampleType::float32 ? 32 : 16);  // BitsPerSample
        directory.entry(259, shortType, 1, 1);   // Compression: none
        directory.entry(262, shortType, 1, 1);   // PhotometricInterpretation: black is zero
        if (first)
            directory.entry(270, asciiType, at.descriptionCount, headerBytes);  // ImageDescription
        directory.entry(273, longType, 1, layout.dataOffset + k * layout.imageBytes);  // StripOffsets
        directory.entry(277, shortType, 1, 1);                                            // SamplesPerPixel
        directory.entry(278, longType, 1, layout.rows);                                   // RowsPerStrip
        directory.entry(279, longType, 1, layout.imageBytes);                             // StripByteCounts
        if (scaled) {
            directory.entry(282, rationalType, 1, at.resolutionAt);                  // XResolution
            directory.entry(283, rationalType, 1, at.resolutionAt + rationalBytes);  // YResolution
        }
        directory.entry(284, shortType, 1, 1);  // PlanarConfiguration: contiguous
        if (scaled)
            directory.entry(296, shortType, 1, 1);  // ResolutionUnit: none, the unit is ImageJ's
        // SampleFormat: unsigned, signed or floating point.
        directory.entry(339, shortType, 1,
                        layout.samples == SampleType::float32 ? 3 : layout.samples == SampleType::signed16 ? 2 : 1);
        if (first && hasMetadata(notes)) {
            directory.entry(imageJByteCountsTag, longType, at.counts, at.countsAt);
            directory.entry(imageJMetadataTag, byteType, at.metadataBytes, at.metadataAt);
        }
        directory.u32(next);
        if (!out.write(directory.bytes().data(), static_cast<std::streamsize>(directory.bytes().size())))
            return false;
        position += directoryBytes(count);
    }
    const std::vector<char> padding(static_cast<std::size_t>(layout.dataOffset - position), '\0');
    return static_cast<bool>(out.write(padding.data(), static_cast<std::streamsize>(padding.size())));
}
