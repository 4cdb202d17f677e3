#include "products/formats/tiff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t fourGiB = std::uint64_t{1} << 32;
constexpr std::uint64_t largestLong = fourGiB - 1;

// A big-endian frame as a reader takes it apart, from the TIFF format and
// ImageJ's description of its own tags, not from the writer.
class Reader {
public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}

    std::uint64_t u16(std::uint64_t at) const
    {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_.at(at))) << 8 |
               static_cast<unsigned char>(bytes_.at(at + 1));
    }
    std::uint64_t u32(std::uint64_t at) const { return u16(at) << 16 | u16(at + 2); }
    std::string bytes(std::uint64_t at, std::uint64_t count) const
    {
        EXPECT_LE(at + count, bytes_.size()) << "values past the frame";
        EXPECT_EQ(at % 2, 0U) << "a value off a word boundary";
        return bytes_.substr(at, count);
    }

private:
    std::string bytes_;
};

struct Entry {
    std::uint64_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t field = 0;  // where the entry's value field lies
};

struct Directory {
    std::map<unsigned, Entry> entries;
    std::vector<unsigned> order;  // the tags as written
};

std::uint64_t typeBytes(std::uint64_t type)
{
    return type == 3 ? 2 : type == 4 ? 4 : type == 5 ? 8 : 1;
}

// What a reader finds in a frame: the directories in the order of their chain.
struct Frame {
    Reader reader;
    std::vector<Directory> directories;

    // A value's bytes: in the entry when they fit in four, else where it points.
    std::string value(const Directory& d, unsigned tag) const
    {
        const Entry& e = d.entries.at(tag);
        const std::uint64_t size = e.count * typeBytes(e.type);
        return reader.bytes(size <= 4 ? e.field : reader.u32(e.field), size);
    }
    std::uint64_t number(const Directory& d, unsigned tag) const
    {
        const Entry& e = d.entries.at(tag);
        EXPECT_EQ(e.count, 1U) << tag;
        return e.type == 3 ? reader.u16(e.field) : reader.u32(e.field);
    }
    std::string ascii(const Directory& d, unsigned tag) const
    {
        const std::string text = value(d, tag);
        EXPECT_EQ(text.back(), '\0');
        return text.substr(0, text.size() - 1);
    }
    std::pair<std::uint64_t, std::uint64_t> rational(const Directory& d, unsigned tag) const
    {
        EXPECT_EQ(d.entries.at(tag).type, 5U) << tag;
        const Reader values(value(d, tag));
        return {values.u32(0), values.u32(4)};
    }
};

Frame readFrame(const std::string& bytes)
{
    Frame frame{Reader(bytes), {}};
    const Reader& r = frame.reader;
    EXPECT_EQ(bytes.substr(0, 4), std::string("MM\0\x2A", 4));
    for (std::uint64_t at = r.u32(4); at != 0; at = r.u32(at + 2 + 12 * r.u16(at))) {
        EXPECT_EQ(at % 2, 0U);
        frame.directories.emplace_back();
        for (std::uint64_t e = 0; e < r.u16(at); ++e) {
            const std::uint64_t entry = at + 2 + 12 * e;
            const auto tag = static_cast<unsigned>(r.u16(entry));
            frame.directories.back().entries[tag] = {r.u16(entry + 2), r.u32(entry + 4), entry + 8};
            frame.directories.back().order.push_back(tag);
        }
    }
    return frame;
}

// UTF-16, most significant byte first, back to UTF-8.
std::string utf8Of(const std::string& units)
{
    const Reader r(units);
    std::string text;
    for (std::uint64_t i = 0; i + 1 < units.size(); i += 2) {
        std::uint64_t c = r.u16(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < units.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (r.u16(i + 2) - 0xDC00);
            i += 2;
        }
        const auto add = [&](std::uint64_t byte) { text.push_back(static_cast<char>(byte)); };
        if (c < 0x80) {
            add(c);
        } else if (c < 0x800) {
            add(0xC0 | c >> 6);
            add(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            add(0xE0 | c >> 12);
            add(0x80 | (c >> 6 & 0x3F));
            add(0x80 | (c & 0x3F));
        } else {
            add(0xF0 | c >> 18);
            add(0x80 | (c >> 12 & 0x3F));
            add(0x80 | (c >> 6 & 0x3F));
            add(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// ImageJ's notes as ImageJ reads them: IJMetadataByteCounts gives the
// length of the header and of each text; the header is "IJIJ" and a
// (kind, how many) pair per kind; the texts follow in that order.
struct ImageJNotes {
    std::vector<std::pair<std::string, std::uint64_t>> kinds;
    std::string info;
    std::vector<std::string> labels;
};

ImageJNotes imageJNotes(const Frame& frame)
{
    const Directory& first = frame.directories.at(0);
    EXPECT_EQ(first.entries.at(50838).type, 4U);
    EXPECT_EQ(first.entries.at(50839).type, 1U);
    const Reader counts(frame.value(first, 50838));
    const std::string metadata = frame.value(first, 50839);
    const Reader data(metadata);
    const std::uint64_t pieces = first.entries.at(50838).count;
    ImageJNotes notes;
    EXPECT_EQ(metadata.substr(0, 4), "IJIJ");
    const std::uint64_t header = counts.u32(0);
    std::uint64_t at = header;
    std::uint64_t piece = 1;
    for (std::uint64_t k = 4; k + 8 <= header; k += 8) {
        notes.kinds.emplace_back(metadata.substr(k, 4), data.u32(k + 4));
        for (std::uint64_t n = 0; n < notes.kinds.back().second; ++n, ++piece) {
            const std::uint64_t length = counts.u32(4 * piece);
            const std::string text = utf8Of(metadata.substr(at, length));
            if (notes.kinds.back().first == "info")
                notes.info = text;
            else
                notes.labels.push_back(text);
            at += length;
        }
    }
    EXPECT_EQ(piece, pieces) << "a count for every text";
    EXPECT_EQ(at, metadata.size()) << "the texts fill IJMetadata";
    return notes;
}

// The frame of a stack of that shape, as a reader finds it; the frame ends
// where the samples begin.
Frame frameOf(std::uint64_t columns, std::uint64_t rows, std::uint64_t images, SampleType samples,
              const TiffNotes& notes, TiffLayout& layout)
{
    EXPECT_EQ(planTiff(columns, rows, images, samples, notes, layout), TiffPlan::planned);
    std::ostringstream out;
    EXPECT_TRUE(writeTiffFrame(out, layout, notes));
    EXPECT_EQ(out.str().size(), layout.dataOffset);
    return readFrame(out.str());
}

std::vector<std::string> labelsOf(std::uint64_t images, const std::string& text = "image ")
{
    std::vector<std::string> labels;
    for (std::uint64_t g = 0; g < images; ++g)
        labels.push_back(text + std::to_string(g) + " \xC2\xB7 " + std::to_string(g * 5) + " mV");
    return labels;
}

TiffNotes stackNotes(std::uint64_t images)
{
    TiffNotes notes;
    notes.info = "quantity: dI/dV\nunit: counts/V\n";
    notes.labels = labelsOf(images);
    notes.pixelWidth = 50.0 / 256;
    notes.pixelHeight = 0.7 / 3;
    notes.unit = "nm";
    return notes;
}

TEST(PlanTiff, GivesEveryImageADirectoryWhileTheFileWithItsNotesStaysBelowFourGiB)
{
    struct Shape {
        std::uint64_t columns, rows, images;
        SampleType samples;
        std::size_t labelLength;  // each label's, in characters
        bool directoryPerImage;
    };
    const SampleType u16 = SampleType::unsigned16;
    const SampleType f32 = SampleType::float32;
    const Shape shapes[] = {
        {64, 64, 32, u16, 20, true},
        {1, 1, 65535, u16, 30, true},
        {1024, 1024, 2047, u16, 20, true},
        {1024, 1024, 2047, u16, 1000, false},  // the labels' 4 MB do not fit before the last 2 MiB
        {1024, 1024, 2048, u16, 20, false},    // the samples alone fill 4 GiB
        {1024, 1024, 2100, u16, 20, false},
        {256, 128, 65535, u16, 30, false},     // images just below 4 GiB, their directories past it
        {65535, 32768, 1, u16, 30, true},      // one image just below 4 GiB
        // Four bytes a sample: half as many images below 4 GiB.
        {64, 64, 32, f32, 20, true},
        {1024, 1024, 1023, f32, 20, true},
        {1024, 1024, 1024, f32, 20, false},
        {65535, 16384, 1, f32, 30, true},      // one image just below 4 GiB
    };
    for (const Shape& s : shapes) {
        TiffNotes notes = stackNotes(s.images);
        for (std::string& label : notes.labels)
            label.resize(s.labelLength, '.');
        TiffLayout layout;
        ASSERT_EQ(planTiff(s.columns, s.rows, s.images, s.samples, notes, layout), TiffPlan::planned) << s.images;
        EXPECT_EQ(layout.directoryPerImage, s.directoryPerImage) << s.columns << "x" << s.rows << "x" << s.images;
        const std::uint64_t sampleBytes = s.samples == f32 ? 4 : 2;
        EXPECT_EQ(layout.imageBytes, sampleBytes * s.columns * s.rows);
        EXPECT_EQ(layout.fileBytes, layout.dataOffset + s.images * sampleBytes * s.columns * s.rows);
        EXPECT_EQ(layout.dataOffset % 4096, 0U);  // the samples start on a page
        EXPECT_LT(layout.dataOffset + layout.imageBytes, fourGiB);  // the first image is always reachable
        if (layout.directoryPerImage) {
            EXPECT_LT(layout.fileBytes, fourGiB);
        }
    }
}

TEST(PlanTiff, RefusesImagesWithoutPixelsAndImagesThatNoOffsetReachesWithTheFrameBefore)
{
    const TiffNotes none;
    TiffLayout layout;
    EXPECT_EQ(planTiff(0, 5, 3, SampleType::unsigned16, none, layout), TiffPlan::noPixels);
    EXPECT_EQ(planTiff(5, 0, 3, SampleType::unsigned16, none, layout), TiffPlan::noPixels);
    EXPECT_EQ(planTiff(65535, 32769, 1, SampleType::unsigned16, none, layout), TiffPlan::imageTooLarge);
    EXPECT_EQ(planTiff(65535, 65535, 2, SampleType::signed16, none, layout), TiffPlan::imageTooLarge);
    // An image that fits with 2-byte samples does not with 4-byte ones.
    EXPECT_EQ(planTiff(65535, 16385, 1, SampleType::unsigned16, none, layout), TiffPlan::planned);
    EXPECT_EQ(planTiff(65535, 16385, 1, SampleType::float32, none, layout), TiffPlan::imageTooLarge);
    // One image 128 KiB below 4 GiB: room for a frame of up to 128 KiB,
    // notes included; 70000 characters of Info are 140000 bytes.
    TiffNotes longInfo = stackNotes(1);
    EXPECT_EQ(planTiff(65535, 32768, 1, SampleType::unsigned16, longInfo, layout), TiffPlan::planned);
    longInfo.info.assign(70000, 'x');
    EXPECT_EQ(planTiff(65535, 32768, 1, SampleType::unsigned16, longInfo, layout), TiffPlan::imageTooLarge);
}

TEST(WriteTiffFrame, ChainsOneDirectoryPerImageOntoTheSamplesWithTheNotesForImageJ)
{
    // What each kind of sample is: its bytes, BitsPerSample and SampleFormat.
    const struct {
        SampleType samples;
        std::uint64_t bytes, bits, format;
    } kinds[] = {{SampleType::unsigned16, 2, 16, 1}, {SampleType::signed16, 2, 16, 2}, {SampleType::float32, 4, 32, 3}};
    for (const auto& kind : kinds) {
        TiffLayout layout;
        const TiffNotes notes = stackNotes(13);
        const Frame frame = frameOf(37, 11, 13, kind.samples, notes, layout);
        ASSERT_EQ(frame.directories.size(), 13U);
        const Directory& first = frame.directories[0];
        EXPECT_EQ(frame.ascii(first, 270), "ImageJ=1.11a\nimages=13\nslices=13\nunit=nm\nloop=false\n");
        for (std::size_t k = 0; k < frame.directories.size(); ++k) {
            const Directory& d = frame.directories[k];
            std::vector<unsigned> tags = {254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 284, 296, 339};
            if (k == 0) {
                tags.insert(tags.begin() + 6, 270);
                tags.insert(tags.end(), {50838, 50839});  // ImageJ's notes in the first directory only
            }
            EXPECT_EQ(d.order, tags) << "directory " << k;  // in ascending order
            EXPECT_EQ(frame.number(d, 256), 37U);
            EXPECT_EQ(frame.number(d, 257), 11U);
            EXPECT_EQ(frame.number(d, 258), kind.bits);
            EXPECT_EQ(frame.number(d, 259), 1U);
            EXPECT_EQ(frame.number(d, 273), layout.dataOffset + k * kind.bytes * 37 * 11);  // one image after the other
            EXPECT_EQ(frame.number(d, 278), 11U);
            EXPECT_EQ(frame.number(d, 279), kind.bytes * 37 * 11);
            EXPECT_EQ(frame.number(d, 339), kind.format);
            // Pixels per nm: 256 in 50 nm, 3 in 0.7 nm; the unit is ImageJ's.
            EXPECT_EQ(frame.rational(d, 282), std::make_pair(std::uint64_t{128}, std::uint64_t{25}));
            EXPECT_EQ(frame.rational(d, 283), std::make_pair(std::uint64_t{30}, std::uint64_t{7}));
            EXPECT_EQ(frame.number(d, 296), 1U);
        }
        const ImageJNotes read = imageJNotes(frame);
        const std::vector<std::pair<std::string, std::uint64_t>> kindsRead = {{"info", 1}, {"labl", 13}};
        EXPECT_EQ(read.kinds, kindsRead);
        EXPECT_EQ(read.info, notes.info);
        EXPECT_EQ(read.labels, notes.labels);
    }
}

TEST(WriteTiffFrame, WritesOnlyTheNotesThereAre)
{
    TiffLayout layout;
    // No notes: what the stacks were before, uncalibrated (1 pixel for ImageJ).
    const Frame bare = frameOf(3, 2, 4, SampleType::unsigned16, TiffNotes(), layout);
    ASSERT_EQ(bare.directories.size(), 4U);
    EXPECT_EQ(bare.ascii(bare.directories[0], 270), "ImageJ=1.11a\nimages=4\nslices=4\nloop=false\n");
    for (const Directory& d : bare.directories) {
        for (const unsigned tag : {282U, 283U, 296U, 50838U, 50839U})
            EXPECT_EQ(d.entries.count(tag), 0U) << tag;
    }

    // Info without labels or a pixel size, and labels alone.
    TiffNotes info;
    info.info = "quantity: current\n";
    const Frame withInfo = frameOf(3, 2, 1, SampleType::unsigned16, info, layout);
    EXPECT_EQ(withInfo.ascii(withInfo.directories[0], 270), "ImageJ=1.11a\n");  // one image is no stack
    EXPECT_EQ(withInfo.directories[0].entries.count(282), 0U);
    const ImageJNotes infoRead = imageJNotes(withInfo);
    EXPECT_EQ(infoRead.kinds, (std::vector<std::pair<std::string, std::uint64_t>>{{"info", 1}}));
    EXPECT_EQ(infoRead.info, info.info);

    TiffNotes labels;
    labels.labels = {"image 7-6", ""};
    const ImageJNotes labelsRead = imageJNotes(frameOf(3, 2, 2, SampleType::signed16, labels, layout));
    EXPECT_EQ(labelsRead.kinds, (std::vector<std::pair<std::string, std::uint64_t>>{{"labl", 2}}));
    EXPECT_EQ(labelsRead.labels, labels.labels);
}

TEST(WriteTiffFrame, KeepsTextsAsUtf16MostSignificantByteFirst)
{
    TiffNotes notes;
    // A middle dot, a micro sign, a character beyond 16 bits (two units),
    // and bytes that are not UTF-8 (U+FFFD each).
    notes.labels = {"image 280 \xC2\xB7 0.4035 V", "\xC2\xB5m \xF0\x9D\x9B\x91", "a\xFF" "b\xC2"};
    TiffLayout layout;
    const Frame frame = frameOf(3, 2, 3, SampleType::unsigned16, notes, layout);
    const std::string metadata = frame.value(frame.directories[0], 50839);
    EXPECT_NE(metadata.find(std::string("\0 \0\xB7\0 \0" "0", 8)), std::string::npos);  // " · 0"
    EXPECT_NE(metadata.find("\xD8\x35\xDE\xD1"), std::string::npos);
    const std::vector<std::string> expected = {notes.labels[0], notes.labels[1],
                                               "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"};
    EXPECT_EQ(imageJNotes(frame).labels, expected);
}

TEST(WriteTiffFrame, PastFourGiBHasOneDirectoryWithEveryLabelForImageJsContiguousLayout)
{
    TiffLayout layout;
    const TiffNotes notes = stackNotes(2100);
    const Frame frame = frameOf(1024, 1024, 2100, SampleType::unsigned16, notes, layout);
    ASSERT_EQ(frame.directories.size(), 1U);
    const Directory& only = frame.directories[0];
    EXPECT_EQ(frame.number(only, 273), layout.dataOffset);
    EXPECT_EQ(frame.ascii(only, 270), "ImageJ=1.11a\nimages=2100\nslices=2100\nunit=nm\nloop=false\n");
    EXPECT_EQ(imageJNotes(frame).labels, notes.labels);
    EXPECT_EQ(frame.rational(only, 282), std::make_pair(std::uint64_t{128}, std::uint64_t{25}));

    const Frame floats = frameOf(1024, 1024, 1100, SampleType::float32, TiffNotes(), layout);
    ASSERT_EQ(floats.directories.size(), 1U);
    EXPECT_EQ(floats.number(floats.directories[0], 279), 4U * 1024 * 1024);
    EXPECT_EQ(floats.ascii(floats.directories[0], 270), "ImageJ=1.11a\nimages=1100\nslices=1100\nloop=false\n");
}

TEST(TiffPixelsPerUnit, IsTheExactFractionWhereOneFitsElseWithinAPartIn2To32)
{
    const struct {
        double size;
        std::uint64_t numerator, denominator;
    } exact[] = {
        {1, 1, 1},
        {0.5, 2, 1},
        {2, 1, 2},
        {50.0 / 256, 128, 25},
        {0.7 / 3, 30, 7},          // 0.7 is no binary fraction: the nearest fraction of small terms
        {12.3 / 512, 5120, 123},
        {1.0 / 3, 3, 1},
        {1e-9, 1000000000, 1},
        {4294967295.0, 1, largestLong},
        {std::ldexp(1.0, -31), std::uint64_t{1} << 31, 1},
        // Beyond 32-bit terms: the largest and the least RATIONAL there are.
        {std::ldexp(1.0, -32), largestLong, 1},
        {1e-30, largestLong, 1},
        {4294967296.0, 1, largestLong},
        {1e30, 1, largestLong},
        {std::ldexp(1.0, -1074), largestLong, 1},  // the least double
    };
    for (const auto& c : exact) {
        const TiffRational r = tiffPixelsPerUnit(c.size);
        EXPECT_EQ(r.numerator, c.numerator) << c.size;
        EXPECT_EQ(r.denominator, c.denominator) << c.size;
    }
    // No fraction of 32-bit terms is exact for these: the nearest one's
    // size, as ImageJ takes it (denominator over numerator), is within a
    // part in 2^32.
    for (const double size : {3.141592653589793, 2.718281828459045e-4, 1.4142135623730951e5, 0.1, 1.0 / 65535 * 1e-3,
                              123456.789}) {
        const TiffRational r = tiffPixelsPerUnit(size);
        ASSERT_GT(r.numerator, 0U) << size;
        const double read = static_cast<double>(r.denominator) / static_cast<double>(r.numerator);
        EXPECT_LT(std::fabs(read - size) / size, std::ldexp(1.0, -32)) << size;
    }
}

}  // namespace
