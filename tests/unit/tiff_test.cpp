#include "products/formats/tiff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t fourGiB = std::uint64_t{1} << 32;

// What a reader finds in a frame: the directories in the order of their
// chain, each as tag -> (count, value), and the first one's description.
struct Frame {
    std::vector<std::map<unsigned, std::pair<std::uint64_t, std::uint64_t>>> directories;
    std::string description;
};

Frame readFrame(const std::string& bytes)
{
    const auto u16 = [&](std::uint64_t at) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes.at(at))) << 8 |
               static_cast<unsigned char>(bytes.at(at + 1));
    };
    const auto u32 = [&](std::uint64_t at) { return u16(at) << 16 | u16(at + 2); };
    Frame frame;
    EXPECT_EQ(bytes.substr(0, 4), std::string("MM\0\x2A", 4));
    for (std::uint64_t at = u32(4); at != 0; at = u32(at + 2 + 12 * u16(at))) {
        frame.directories.emplace_back();
        for (std::uint64_t e = 0; e < u16(at); ++e) {
            const std::uint64_t entry = at + 2 + 12 * e;
            const std::uint64_t type = u16(entry + 2);
            const std::uint64_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
            frame.directories.back()[static_cast<unsigned>(u16(entry))] = {u32(entry + 4), value};
            if (u16(entry) == 270)
                frame.description = bytes.substr(value, u32(entry + 4) - 1);
        }
    }
    return frame;
}

// The frame of a stack of that shape as a reader finds it; the frame ends
// where the samples begin.
Frame frameOf(std::uint64_t columns, std::uint64_t rows, std::uint64_t images, SampleType samples, TiffLayout& layout)
{
    EXPECT_EQ(planTiff(columns, rows, images, samples, layout), TiffPlan::planned);
    std::ostringstream out;
    EXPECT_TRUE(writeTiffFrame(out, layout));
    EXPECT_EQ(out.str().size(), layout.dataOffset);
    return readFrame(out.str());
}

TEST(PlanTiff, GivesEveryImageADirectoryWhileTheFileStaysBelowFourGiB)
{
    struct Shape {
        std::uint64_t columns, rows, images;
        SampleType samples;
        bool directoryPerImage;
    };
    const SampleType u16 = SampleType::unsigned16;
    const SampleType f32 = SampleType::float32;
    const Shape shapes[] = {
        {64, 64, 32, u16, true},
        {1, 1, 65535, u16, true},
        {1024, 1024, 2047, u16, true},
        {1024, 1024, 2048, u16, false},  // the samples alone fill 4 GiB
        {1024, 1024, 2100, u16, false},
        {256, 128, 65535, u16, false},   // images just below 4 GiB, their directories past it
        {65535, 32768, 1, u16, true},    // one image just below 4 GiB
        // Four bytes a sample: half as many images below 4 GiB.
        {64, 64, 32, f32, true},
        {1024, 1024, 1023, f32, true},
        {1024, 1024, 1024, f32, false},
        {65535, 16384, 1, f32, true},    // one image just below 4 GiB
    };
    for (const Shape& s : shapes) {
        TiffLayout layout;
        ASSERT_EQ(planTiff(s.columns, s.rows, s.images, s.samples, layout), TiffPlan::planned) << s.images;
        EXPECT_EQ(layout.directoryPerImage, s.directoryPerImage) << s.columns << "x" << s.rows << "x" << s.images;
        const std::uint64_t sampleBytes = s.samples == f32 ? 4 : 2;
        EXPECT_EQ(layout.imageBytes, sampleBytes * s.columns * s.rows);
        EXPECT_EQ(layout.fileBytes, layout.dataOffset + s.images * sampleBytes * s.columns * s.rows);
        EXPECT_LT(layout.dataOffset + layout.imageBytes, fourGiB);  // the first image is always reachable
        if (layout.directoryPerImage) {
            EXPECT_LT(layout.fileBytes, fourGiB);
        }
    }
}

TEST(PlanTiff, RefusesImagesWithoutPixelsAndImagesTooLargeForOffsets)
{
    TiffLayout layout;
    EXPECT_EQ(planTiff(0, 5, 3, SampleType::unsigned16, layout), TiffPlan::noPixels);
    EXPECT_EQ(planTiff(5, 0, 3, SampleType::unsigned16, layout), TiffPlan::noPixels);
    EXPECT_EQ(planTiff(65535, 32769, 1, SampleType::unsigned16, layout), TiffPlan::imageTooLarge);
    EXPECT_EQ(planTiff(65535, 65535, 2, SampleType::signed16, layout), TiffPlan::imageTooLarge);
    // An image that fits with 2-byte samples does not with 4-byte ones.
    EXPECT_EQ(planTiff(65535, 16385, 1, SampleType::unsigned16, layout), TiffPlan::planned);
    EXPECT_EQ(planTiff(65535, 16385, 1, SampleType::float32, layout), TiffPlan::imageTooLarge);
}

TEST(WriteTiffFrame, ChainsOneDirectoryPerImageOntoTheSamplesAndDescribesTheStackForImageJ)
{
    // What each kind of sample is: its bytes, BitsPerSample and SampleFormat.
    const struct {
        SampleType samples;
        std::uint64_t bytes, bits, format;
    } kinds[] = {{SampleType::unsigned16, 2, 16, 1}, {SampleType::signed16, 2, 16, 2}, {SampleType::float32, 4, 32, 3}};
    for (const auto& kind : kinds) {
        TiffLayout layout;
        const Frame frame = frameOf(37, 11, 13, kind.samples, layout);
        ASSERT_EQ(frame.directories.size(), 13U);
        EXPECT_EQ(frame.description, "ImageJ=1.11a\nimages=13\nslices=13\nloop=false\n");
        for (std::size_t k = 0; k < frame.directories.size(); ++k) {
            auto tags = frame.directories[k];
            EXPECT_EQ(tags[256].second, 37U);
            EXPECT_EQ(tags[257].second, 11U);
            EXPECT_EQ(tags[258].second, kind.bits);
            EXPECT_EQ(tags[259].second, 1U);
            EXPECT_EQ(tags[273].second, layout.dataOffset + k * kind.bytes * 37 * 11);  // one image after the other
            EXPECT_EQ(tags[278].second, 11U);
            EXPECT_EQ(tags[279].second, kind.bytes * 37 * 11);
            EXPECT_EQ(tags[339].second, kind.format);
            EXPECT_EQ(tags.count(270), k == 0 ? 1U : 0U);
        }
    }
}

TEST(WriteTiffFrame, PastFourGiBHasOneDirectoryForImageJsContiguousLayout)
{
    TiffLayout layout;
    const Frame frame = frameOf(1024, 1024, 2100, SampleType::unsigned16, layout);
    ASSERT_EQ(frame.directories.size(), 1U);
    EXPECT_EQ(frame.directories[0].at(273).second, layout.dataOffset);
    EXPECT_EQ(frame.description, "ImageJ=1.11a\nimages=2100\nslices=2100\nloop=false\n");

    const Frame floats = frameOf(1024, 1024, 1100, SampleType::float32, layout);
    ASSERT_EQ(floats.directories.size(), 1U);
    EXPECT_EQ(floats.directories[0].at(279).second, 4U * 1024 * 1024);
    EXPECT_EQ(floats.description, "ImageJ=1.11a\nimages=1100\nslices=1100\nloop=false\n");

    EXPECT_EQ(frameOf(3, 2, 1, SampleType::unsigned16, layout).description, "ImageJ=1.11a\n");  // one image is no stack
}

}  // namespace
