/*
 * Checks the Gwyddion writer end to end: planGwy sizes a volume into a GwyLayout, writeGwyFrame
 * writes every byte but the sample values, and a GwySampleStream on the same ostream then takes
 * the stack engine's big-endian samples and stores them as little-endian doubles from dataOffset,
 * copying the preview level's values to previewOffset. Expected bytes are built by hand from the
 * little-endian helpers below and compared with what lands in a MemoryFile. The calls must come in
 * that order: plan, then frame, then stream.
 */
#include "products/formats/gwy.hpp"
#include "products/engine/stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 4 bytes of magic, the type name with its terminating NUL (sizeof counts it, so 13 bytes), and
// the 4-byte size: 21 bytes that the container's size field does not count.
constexpr std::uint64_t containerHeaderBytes = 4 + sizeof("GwyContainer") + 4;  // GWYP, the type, the size

// A file in memory as a product file is: writes at any position, a write
// past the end extends it (zeros in between). Writes fail past `room` bytes
// (a full disk).
class MemoryFile : public std::streambuf {
public:
    std::string bytes;
    // Writes at or past this position store nothing; a write straddling it stores only the bytes
    // before it and reports the short count, so the ostream above goes bad.
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();

protected:
    // One position serves every direction and open mode, with no bounds check, so a seek past the
    // end is allowed and a later write fills the gap.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override
    {
        const auto size = static_cast<off_type>(bytes.size());
        position_ = (direction == std::ios_base::end ? size : direction == std::ios_base::cur ? position_ : 0) + offset;
        return position_;
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(position, std::ios_base::beg, which);
    }
    std::streamsize xsputn(const char* from, std::streamsize count) override
    {
        const auto at = static_cast<std::uint64_t>(position_);
        // For example room 10, at 8, count 4: put is 2; at 10 or beyond, put is 0.
        const std::uint64_t put = at < room ? std::min(room - at, static_cast<std::uint64_t>(count)) : 0;
        // resize pads with NUL bytes, which gives the zeros between the old end and a write past
        // it.
        if (bytes.size() < at + put)
            bytes.resize(static_cast<std::size_t>(at + put));
        bytes.replace(static_cast<std::size_t>(at), static_cast<std::size_t>(put), from, static_cast<std::size_t>(put));
        position_ += static_cast<off_type>(put);
        return static_cast<std::streamsize>(put);
    }
    // No put area is ever set, so each single character the ostream puts arrives here and goes
    // through xsputn, obeying the same room limit.
    int_type overflow(int_type c) override
    {
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }

private:
    off_type position_ = 0;
};

// Little-endian numbers, and the pieces of a serialised object, as the
// format describes them.
std::string u32(std::uint64_t value)
{
    // Only the low 32 bits are kept, least significant byte first.
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes += static_cast<char>((value >> shift) & 0xFF);
    return bytes;
}

std::string f64(double value)
{
    std::uint64_t bits = 0;
    // memcpy takes the double's bit pattern without conversion, so NaN and -0.0 keep their exact
    // bits.
    std::memcpy(&bits, &value, 8);
    std::string bytes;
    for (int shift = 0; shift < 64; shift += 8)
        bytes += static_cast<char>((bits >> shift) & 0xFF);
    return bytes;
}

std::string cstr(const std::string& text)
{
    return text + '\0';
}

// An object: its type name, the size of its components, the components.
std::string object(const std::string& type, const std::string& components)
{
    // The size counts the components only, not the type name or the size field itself.
    return cstr(type) + u32(components.size()) + components;
}

std::string component(const std::string& name, char type, const std::string& data)
{
    // Name with its NUL, one type letter byte, then the data as the type needs it.
    return cstr(name) + type + data;
}

std::string unit(const std::string& name, const std::string& text)
{
    return component(name, 'o', object("GwySIUnit", component("unitstr", 's', cstr(text))));
}

TEST(GwyFrame, LaysOutATinyVolumeByteForByteWithItsValuesStreamedIn)
{
    GwyVolume volume;
    volume.columns = 2;
    volume.rows = 1;
    volume.levels = 2;
    volume.zOffset = -0.25;
    volume.zReal = 1.5;
    volume.zUnit = "V";
    volume.title = "Data set 1: CITS images 3-4";
    volume.previewLevel = 1;
    GwyLayout layout;
    ASSERT_EQ(planGwy(volume, layout), GwyPlan::planned);

    MemoryFile file;
    std::ostream out(&file);
    ASSERT_TRUE(writeGwyFrame(out, layout));
    // The stream goes onto the same ostream, just after the frame; samples are unsigned 16-bit,
    // kept in level order.
    GwySampleStream samples(out, layout, SampleType::unsigned16, false);
    std::ostream engine(&samples);
    // Big-endian pairs 0x0001 and 0x0002 become the doubles 1 and 2.
    engine.write("\x00\x01\x00\x02", 4);  // image 0
    // 0xFFFF and 0x8000 become 65535 and 32768; level 1 is the preview, so they appear twice in
    // the file.
    engine.write("\xFF\xFF\x80\x00", 4);  // image 1, the preview
    ASSERT_TRUE(engine.flush());

    // xreal and yreal equal the column and row counts (2 and 1); the data array is a u32 count of
    // doubles, 4 here, then the values level by level.
    const std::string brick =
        component("xres", 'i', u32(2)) + component("yres", 'i', u32(1)) + component("zres", 'i', u32(2)) +
        component("xreal", 'd', f64(2)) + component("yreal", 'd', f64(1)) + component("zreal", 'd', f64(1.5)) +
        component("zoff", 'd', f64(-0.25)) + unit("si_unit_x", "") + unit("si_unit_y", "") + unit("si_unit_z", "V") +
        unit("si_unit_w", "") + component("data", 'D', u32(4) + f64(1) + f64(2) + f64(65535) + f64(32768));
    const std::string preview = component("xres", 'i', u32(2)) + component("yres", 'i', u32(1)) +
                                component("xreal", 'd', f64(2)) + component("yreal", 'd', f64(1)) +
                                unit("si_unit_xy", "") + unit("si_unit_z", "") +
                                component("data", 'D', u32(2) + f64(65535) + f64(32768));
    // The preview is the container's last component, so its two doubles end the file.
    const std::string expected =
        "GWYP" + object("GwyContainer", component("/brick/0", 'o', object("GwyBrick", brick)) +
                                            component("/brick/0/title", 's', cstr(volume.title)) +
                                            component("/brick/0/preview", 'o', object("GwyDataField", preview)));
    EXPECT_EQ(file.bytes, expected);
    EXPECT_EQ(layout.fileBytes, expected.size());
    // The brick's values start where the first two samples, 1 and 2, are found.
    EXPECT_EQ(layout.dataOffset, expected.find(f64(1) + f64(2)));
    // Four doubles of 8 bytes: the tail follows 32 bytes after the data.
    EXPECT_EQ(layout.tailOffset, layout.dataOffset + 4 * 8);
    EXPECT_EQ(layout.previewOffset, expected.size() - 2 * 8);
    // Unsigned integers can never be NaN, so the count stays at zero.
    EXPECT_EQ(samples.notNumbers(), 0U);
}

TEST(GwyPlanning, RefusesVolumesWithoutPixelsOrWithBadAxesAndObjectsGwyddionCannotRead)
{
    const auto plan = [](std::uint64_t columns, std::uint64_t rows, std::uint64_t levels, double zReal = 1,
                         std::uint64_t preview = 0, const std::string& title = "t") {
        GwyVolume volume;
        volume.columns = columns;
        volume.rows = rows;
        volume.levels = levels;
        volume.zReal = zReal;
        volume.previewLevel = preview;
        volume.title = title;
        GwyLayout layout;
        const GwyPlan result = planGwy(volume, layout);
        return std::make_pair(result, layout);
    };
    EXPECT_EQ(plan(0, 5, 3).first, GwyPlan::noPixels);
    EXPECT_EQ(plan(5, 0, 3).first, GwyPlan::noPixels);
    EXPECT_EQ(plan(5, 3, 0).first, GwyPlan::noPixels);
    // zReal must be positive and finite: zero, negative, NaN and infinity are all refused.
    EXPECT_EQ(plan(5, 3, 2, 0).first, GwyPlan::badVolume);
    EXPECT_EQ(plan(5, 3, 2, -2).first, GwyPlan::badVolume);
    EXPECT_EQ(plan(5, 3, 2, std::nan("")).first, GwyPlan::badVolume);
    EXPECT_EQ(plan(5, 3, 2, INFINITY).first, GwyPlan::badVolume);
    EXPECT_EQ(plan(5, 3, 2, 1, 2).first, GwyPlan::badVolume);  // levels 0 and 1 only
    EXPECT_EQ(plan(5, 3, 2, 1, 1).first, GwyPlan::planned);
    // A NUL inside the title is refused, since the title is stored as a NUL-terminated string and
    // would end early.
    EXPECT_EQ(plan(5, 3, 2, 1, 0, std::string("a\0b", 3)).first, GwyPlan::badVolume);

    // One double per level: Gwyddion reads no object of 2^31 bytes or more,
    // and the container, holding all, reaches 2^31 - 1 exactly with a title
    // of the right length.
    const std::uint64_t largest = 0x7FFFFFFFU;
    // 2147479552 bytes of doubles, 4096 less than 2^31, so the brick's object stays under the
    // limit while the rest of the container still fits.
    const std::uint64_t levels = ((std::uint64_t{1} << 31) - 4096) / 8;
    const auto untitled = plan(1, 1, levels, 1, 0, "");
    ASSERT_EQ(untitled.first, GwyPlan::planned);
    // The container's size field is the file less its 21-byte header; slack is what remains up to
    // 2^31 - 1, and each title character adds exactly one byte.
    const std::uint64_t slack = largest - (untitled.second.fileBytes - containerHeaderBytes);
    const auto full = plan(1, 1, levels, 1, 0, std::string(slack, 'x'));
    ASSERT_EQ(full.first, GwyPlan::planned);
    EXPECT_EQ(full.second.fileBytes, containerHeaderBytes + largest);
    EXPECT_EQ(plan(1, 1, levels, 1, 0, std::string(slack + 1, 'x')).first, GwyPlan::tooLarge);
    // 254 levels of 1024 x 1024 and the preview are 2 GiB of doubles less 8 MiB.
    EXPECT_EQ(plan(1024, 1024, 254).first, GwyPlan::planned);
    // 255 levels give 2040 MiB of brick values plus the 8 MiB preview: exactly 2 GiB, one byte
    // over the largest size.
    EXPECT_EQ(plan(1024, 1024, 255).first, GwyPlan::tooLarge);

    // Shapes whose value counts overflow 64 bits, or any 32-bit field.
    EXPECT_EQ(plan(65535, 65535, 65535).first, GwyPlan::tooLarge);
    EXPECT_EQ(plan(std::uint64_t{1} << 31, 1, 1).first, GwyPlan::tooLarge);
    // 2^120 values cannot be counted in 64 bits.
    EXPECT_EQ(plan(std::uint64_t{1} << 40, std::uint64_t{1} << 40, std::uint64_t{1} << 40).first, GwyPlan::tooLarge);
}

// What the stack engine writes, as numbers: NaN where a slope or mean is not measured.
std::vector<double> rawValues(const std::string& raw, StackKind kind)
{
    std::vector<double> values;
    // Going through unsigned char keeps bytes above 0x7F from sign-extending into the shifted
    // value.
    const auto byte = [&raw](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])); };
    const std::size_t size = stackSampleBytes(kind);
    // A trailing partial sample is dropped.
    for (std::size_t i = 0; i + size <= raw.size(); i += size) {
        // Samples are big-endian: two or four bytes, most significant first.
        const std::uint32_t bits = size == 2 ? byte(i) << 8 | byte(i + 1)
                                             : byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3);
        if (kind == StackKind::images) {
            values.push_back(bits);
        } else if (kind == StackKind::differences) {
            // The 16 bits are read as signed, so 0xFFFF becomes -1.
            values.push_back(static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits))));
        } else {
            float single = 0;
            // Slopes and means are 32-bit floats, so the NaN marking an unmeasured pixel survives
            // as NaN.
            std::memcpy(&single, &bits, 4);
            values.push_back(single);
        }
    }
    return values;
}

SampleType gwySamples(StackKind kind)
{
    return kind == StackKind::images ? SampleType::unsigned16
           : kind == StackKind::differences ? SampleType::signed16
                                             : SampleType::float32;
}

std::string randomBytes(std::mt19937_64& random, std::size_t size)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(GwySampleStream, TurnsEveryKindOfTheEnginesStackIntoTheBrickAndItsPreview)
{
    // A fixed seed makes every round repeat exactly when a failure is chased.
    std::mt19937_64 random(20261212);
    const auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    // Tiles of a few samples write pieces of lines, positioned all over the
    // stack; the default one writes all images in one go.
    const std::uint64_t tiles[] = {1, 3, 7, 50, defaultTileSamples};
    const StackKind kinds[] = {StackKind::images, StackKind::differences, StackKind::slope, StackKind::mean};
    for (int round = 0; round < 400; ++round) {
        const ParameterHeader h{pick(1, 9), pick(1, 7), pick(2, 30)};
        StackRequest request;
        request.kind = kinds[pick(0, 3)];
        // first is at most imageCount - 2 and last is above it, so each request spans at least two
        // images.
        request.first = pick(0, h.imageCount - 2);
        request.last = pick(request.first + 1, h.imageCount - 1);
        request.halfWidth = pick(1, 4);
        // Two bytes per pixel per image.
        const std::string whole = randomBytes(random, static_cast<std::size_t>(2 * h.rows * h.columns * h.imageCount));
        // Files that end early, for slopes and means not measured.
        const std::string spectroscopy = pick(0, 2) == 0 ? whole.substr(0, static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(whole.size())))) : whole;
        const std::uint64_t tile = tiles[pick(0, std::size(tiles) - 1)];
        const bool reversed = pick(0, 1) == 1;
        // Slopes per volt come from the engine; the volume takes them as they are.
        request.voltsPerStep = request.kind == StackKind::slope && pick(0, 1) == 1 ? -0.0123 : 1;
        // Describes the round in each failure message, so a failing case can be rebuilt.
        const std::string shape = "kind " + std::to_string(static_cast<int>(request.kind)) + " columns " +
                                  std::to_string(h.columns) + " rows " + std::to_string(h.rows) + " images " +
                                  std::to_string(h.imageCount) + " range " + std::to_string(request.first) + "-" +
                                  std::to_string(request.last) + " file " + std::to_string(spectroscopy.size()) +
                                  " tile " + std::to_string(tile) + (reversed ? " reversed" : "");

        std::istringstream rawInput(spectroscopy);
        MemoryFile raw;
        std::ostream rawOutput(&raw);
        // A first run into a plain MemoryFile gives the engine's own samples, the reference for
        // the values expected in the volume.
        ASSERT_EQ(writeStack(rawInput, rawOutput, h, request, nullptr, tile).status, StackStatus::written) << shape;
        const std::vector<double> expected = rawValues(raw.bytes, request.kind);

        GwyVolume volume;
        volume.columns = static_cast<std::uint64_t>(h.columns);
        volume.rows = static_cast<std::uint64_t>(h.rows);
        volume.levels = stackImages(request);
        volume.zOffset = static_cast<double>(request.first);
        // The z axis spans one unit per level, starting at the first image of the range.
        volume.zReal = static_cast<double>(volume.levels);
        volume.title = shape;
        volume.previewLevel = static_cast<std::uint64_t>(pick(0, static_cast<std::int64_t>(volume.levels) - 1));
        GwyLayout layout;
        ASSERT_EQ(planGwy(volume, layout), GwyPlan::planned) << shape;
        // The frame written alone supplies the bytes expected on both sides of the brick's values.
        MemoryFile frame;
        std::ostream frameOutput(&frame);
        ASSERT_TRUE(writeGwyFrame(frameOutput, layout));

        std::istringstream input(spectroscopy);
        MemoryFile file;
        std::ostream output(&file);
        ASSERT_TRUE(writeGwyFrame(output, layout));
        GwySampleStream samples(output, layout, gwySamples(request.kind), reversed);
        std::ostream engine(&samples);
        ASSERT_EQ(writeStack(input, engine, h, request, nullptr, tile).status, StackStatus::written) << shape;

        ASSERT_EQ(file.bytes.size(), layout.fileBytes) << shape;
        EXPECT_EQ(file.bytes.substr(0, layout.dataOffset), frame.bytes.substr(0, layout.dataOffset)) << shape;
        // The lone frame ends at previewOffset, so this compares everything between the brick
        // values and the preview values.
        EXPECT_EQ(file.bytes.substr(layout.tailOffset, layout.previewOffset - layout.tailOffset),
                  frame.bytes.substr(layout.tailOffset)) << shape;
        const std::uint64_t pixels = volume.columns * volume.rows;
        std::uint64_t notNumbers = 0;
        for (std::uint64_t level = 0; level < volume.levels; ++level) {
            // A reversed stream stores the last image at level 0.
            const std::uint64_t image = reversed ? volume.levels - 1 - level : level;
            for (std::uint64_t p = 0; p < pixels; ++p) {
                const double value = expected[image * pixels + p];
                // A NaN is stored as 0.0 and counted, and the stream's count must match.
                const double stored = std::isnan(value) ? 0.0 : value;
                notNumbers += std::isnan(value) ? 1U : 0U;
                // Each level holds columns × rows doubles, 8 bytes each, from dataOffset.
                const std::size_t at = layout.dataOffset + 8 * (level * pixels + p);
                ASSERT_EQ(file.bytes.substr(at, 8), f64(stored)) << shape << " level " << level << " pixel " << p;
                if (level == volume.previewLevel) {
                    ASSERT_EQ(file.bytes.substr(layout.previewOffset + 8 * p, 8), f64(stored)) << shape << " pixel " << p;
                }
            }
        }
        EXPECT_EQ(samples.notNumbers(), notNumbers) << shape;
    }
}

TEST(GwySampleStream, FailsTheEngineWhereTheFileCannotBeWrittenAndRefusesWritesThatDoNotFitTheStack)
{
    const ParameterHeader h{4, 3, 6};
    std::mt19937_64 random(7);
    const std::string spectroscopy = randomBytes(random, 2 * 4 * 3 * 6);
    StackRequest request;
    request.last = 5;
    GwyVolume volume;
    volume.columns = 4;
    volume.rows = 3;
    volume.levels = 6;
    volume.zReal = 6;
    volume.previewLevel = 5;
    GwyLayout layout;
    ASSERT_EQ(planGwy(volume, layout), GwyPlan::planned);

    // A full disk inside the brick's values, and inside the preview's, the
    // last to be written out: at the engine's closing flush.
    for (const std::uint64_t room : {layout.dataOffset + 100, layout.fileBytes - 1}) {
        std::istringstream input(spectroscopy);
        MemoryFile file;
        std::ostream output(&file);
        ASSERT_TRUE(writeGwyFrame(output, layout));
        // The limit is set after the frame, so only the stream's writes can fail.
        file.room = room;
        GwySampleStream samples(output, layout, SampleType::unsigned16, false);
        std::ostream engine(&samples);
        EXPECT_EQ(writeStack(input, engine, h, request, nullptr).status, StackStatus::writeFailed) << room;
    }

    // Half a sample, a write that starts inside one, and one past the last image.
    const auto refused = [&layout](std::streamoff at, const std::string& bytes) {
        MemoryFile file;
        std::ostream output(&file);
        GwySampleStream samples(output, layout, SampleType::unsigned16, false);
        std::ostream engine(&samples);
        engine.seekp(at);
        engine.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return !engine.flush();
    };
    EXPECT_TRUE(refused(0, "x"));
    EXPECT_TRUE(refused(0, "xyz"));
    EXPECT_TRUE(refused(1, "xy"));
    // Offset 144 is just past the last sample.
    EXPECT_TRUE(refused(2 * 4 * 3 * 6, "xy"));
    EXPECT_TRUE(refused(2 * 4 * 3 * 6 - 2, "xyzw"));
    // The last sample alone, at 142, fits exactly and is accepted.
    EXPECT_FALSE(refused(2 * 4 * 3 * 6 - 2, "xy"));
}

}  // namespace
