#include "products/formats/tiff.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t classicLimit = std::uint64_t{1} << 32;  // offsets and counts are 32-bit
constexpr std::uint64_t headerBytes = 8;
constexpr std::uint64_t entryBytes = 12;
// NewSubfileType to SampleFormat; the first directory adds ImageDescription.
constexpr std::uint64_t entries = 12;

enum : std::uint16_t { asciiType = 2, shortType = 3, longType = 4 };

std::uint64_t directoryBytes(std::uint64_t count)
{
    return 2 + count * entryBytes + 4;
}

// ImageJ's description of a stack: ImageJ reads `images` images one after
// the other from the first one's offset, and tifffile needs `slices` beside
// it to see a stack where there is a single directory.
std::string imageJDescription(std::uint64_t images)
{
    std::string text = "ImageJ=1.11a\n";
    if (images > 1)
        text += "images=" + std::to_string(images) + "\nslices=" + std::to_string(images) + "\nloop=false\n";
    return text;
}

// With its terminating NUL, padded to a word boundary.
std::uint64_t descriptionBytes(std::uint64_t images)
{
    const std::uint64_t length = imageJDescription(images).size() + 1;
    return length + (length & 1);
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
    const std::vector<char>& bytes() const { return bytes_; }
    void clear() { bytes_.clear(); }

private:
    std::vector<char> bytes_;
};

}  // namespace

TiffPlan planTiff(std::uint64_t columns, std::uint64_t rows, std::uint64_t images, SampleType samples,
                  TiffLayout& layout)
{
    if (columns == 0 || rows == 0 || images == 0)
        return TiffPlan::noPixels;
    TiffLayout plan;
    plan.columns = columns;
    plan.rows = rows;
    plan.images = images;
    plan.samples = samples;
    plan.imageBytes = sampleBytes(samples) * columns * rows;
    const std::uint64_t frame = headerBytes + descriptionBytes(images) + directoryBytes(entries + 1);
    if (plan.imageBytes >= classicLimit || pageAligned(frame) + plan.imageBytes > classicLimit)
        return TiffPlan::imageTooLarge;
    const std::uint64_t sampleBytes = images * plan.imageBytes;
    const std::uint64_t allDirectories = frame + (images - 1) * directoryBytes(entries);
    plan.directoryPerImage = pageAligned(allDirectories) + sampleBytes < classicLimit;
    plan.dataOffset = pageAligned(plan.directoryPerImage ? allDirectories : frame);
    plan.fileBytes = plan.dataOffset + sampleBytes;
    layout = plan;
    return TiffPlan::planned;
}

bool writeTiffFrame(std::ostream& out, const TiffLayout& layout)
{
    const std::string description = imageJDescription(layout.images);
    const std::uint64_t firstDirectory = headerBytes + descriptionBytes(layout.images);
    BigEndian header;
    header.u16(0x4D4D);  // "MM": most significant byte first
    header.u16(42);
    header.u32(firstDirectory);
    std::vector<char> head = header.bytes();
    head.insert(head.end(), description.begin(), description.end());
    head.resize(static_cast<std::size_t>(firstDirectory), '\0');  // the NUL and the padding
    if (!out.write(head.data(), static_cast<std::streamsize>(head.size())))
        return false;

    const std::uint64_t directories = layout.directoryPerImage ? layout.images : 1;
    std::uint64_t at = firstDirectory;
    BigEndian directory;
    for (std::uint64_t k = 0; k < directories; ++k) {
        const bool first = k == 0;
        const std::uint64_t count = first ? entries + 1 : entries;
        const std::uint64_t next = k + 1 < directories ? at + directoryBytes(count) : 0;
        directory.clear();
        directory.u16(count);
        directory.entry(254, longType, 1, 0);  // NewSubfileType: a full-resolution image
        directory.entry(256, longType, 1, layout.columns);
        directory.entry(257, longType, 1, layout.rows);
        directory.entry(258, shortType, 1, layout.samples == SampleType::float32 ? 32 : 16);  // BitsPerSample
        directory.entry(259, shortType, 1, 1);   // Compression: none
        directory.entry(262, shortType, 1, 1);   // PhotometricInterpretation: black is zero
        if (first)
            directory.entry(270, asciiType, description.size() + 1, headerBytes);  // ImageDescription
        directory.entry(273, longType, 1, layout.dataOffset + k * layout.imageBytes);  // StripOffsets
        directory.entry(277, shortType, 1, 1);                                            // SamplesPerPixel
        directory.entry(278, longType, 1, layout.rows);                                   // RowsPerStrip
        directory.entry(279, longType, 1, layout.imageBytes);                             // StripByteCounts
        directory.entry(284, shortType, 1, 1);  // PlanarConfiguration: contiguous
        // SampleFormat: unsigned, signed or floating point.
        directory.entry(339, shortType, 1,
                        layout.samples == SampleType::float32 ? 3 : layout.samples == SampleType::signed16 ? 2 : 1);
        directory.u32(next);
        if (!out.write(directory.bytes().data(), static_cast<std::streamsize>(directory.bytes().size())))
            return false;
        at += directoryBytes(count);
    }
    const std::vector<char> padding(static_cast<std::size_t>(layout.dataOffset - at), '\0');
    return static_cast<bool>(out.write(padding.data(), static_cast<std::streamsize>(padding.size())));
}
