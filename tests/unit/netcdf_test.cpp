/*
 * Checks the NetCDF writer in two steps: planNetcdf checks a NetcdfFile and fills a NetcdfLayout,
 * and netcdfFrame renders every byte that comes before the last variable's values. The frame tests
 * compare those bytes with headers spelled out word by word. They also check the layout's begins,
 * sizes and trailing fill bytes against counts worked by hand. PlanNetcdf's table lists which
 * names, values and sizes are refused, and with which NetcdfPlan. The stack fixture runs runStack
 * with and without --netcdf on a generated data set. The NetCDF file must be the planned frame,
 * then the raw stack's bytes, then any pad, and writing it piecewise through writeProductRange
 * must give the same bytes.
 */
#include "products/catalogue.hpp"
#include "products/formats/netcdf.hpp"
#include "stack/run.hpp"

#include "scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Numbers as the header holds them: 32-bit, most significant byte first.
std::string words(std::initializer_list<std::uint32_t> values)
{
    // Each value becomes four bytes, shifted by 24, 16, 8 and then 0, so 84 gives 00 00 00 54 and
    // 0x0A gives 00 00 00 0A.
    std::string bytes;
    for (const std::uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
    return bytes;
}

// Takes exactly size bytes, so embedded null bytes such as the padding in "dim\0" are kept; a
// plain literal would end at the first null.
std::string bytes(const char* text, std::size_t size)
{
    return std::string(text, size);
}

// Dimensions are given as indices into NetcdfFile::dimensions, not as names; values default to
// empty, which the tests use for the last variable, whose values the frame never holds.
NetcdfVariable variable(const std::string& name, std::vector<std::size_t> dimensions, NetcdfType type,
                        std::vector<NetcdfAttribute> attributes = {}, std::vector<double> values = {})
{
    NetcdfVariable v;
    v.name = name;
    v.dimensions = std::move(dimensions);
    v.type = type;
    v.attributes = std::move(attributes);
    v.values = std::move(values);
    return v;
}

// Plans and then renders, and requires the frame to end exactly at layout.dataOffset, where the
// last variable's values begin. The checks do not stop the test, so a failed plan still renders
// and the later comparisons show what differs.
std::string frameOf(const NetcdfFile& file, NetcdfLayout& layout)
{
    EXPECT_EQ(planNetcdf(file, layout), NetcdfPlan::planned);
    const std::string frame = netcdfFrame(file, layout);
    EXPECT_EQ(frame.size(), layout.dataOffset);
    return frame;
}

TEST(NetcdfFrame, IsTheFormatsTinyExampleWithSixtyFourBitOffsets)
{
    // short vx(dim = 5), its values 3, 1, 4, 1, 5 the caller's, padded with
    // the fill value of short.
    NetcdfFile file;
    file.dimensions = {{"dim", 5}};
    file.variables = {variable("vx", {0}, NetcdfType::int16)};
    NetcdfLayout layout;
    const std::string frame = frameOf(file, layout);
    // Names are padded with nulls to a multiple of four bytes, and the begin is written as two
    // words, high then low.
    const std::string expected = bytes("CDF\x02", 4) + words({0}) +                 // 64-bit offsets; no records
                                 words({0x0A, 1, 3}) + bytes("dim\0", 4) + words({5}) +  // dim = 5
                                 words({0, 0}) +                                     // no global attributes
                                 words({0x0B, 1, 2}) + bytes("vx\0\0", 4) + words({1, 0}) +  // vx(dim)
                                 words({0, 0}) +                                     // no attributes
                                 words({3, 12}) + words({0, 84});                    // short, 12 bytes at 84
    EXPECT_EQ(frame, expected);
    // 84 = 8 + 20 + 8 + 24 + 8 + 16, the groups of the expected bytes in order; the data are 5
    // shorts, 10 bytes, which the entry's size of 12 rounds up to four.
    EXPECT_EQ(layout.headerBytes, 84U);
    EXPECT_EQ(layout.dataBytes, 10U);
    // Two bytes of short's fill value bring the caller's 10 bytes up to the size of 12, so the
    // file is 84 + 10 + 2 = 96 bytes.
    EXPECT_EQ(layout.end, bytes("\x80\x01", 2));
    EXPECT_EQ(layout.fileBytes, 96U);
}

TEST(NetcdfFrame, HoldsAttributesAndTheOtherVariablesValuesBeforeTheLastOnItsBoundary)
{
    NetcdfFile file;
    file.dimensions = {{"x", 3}};
    // The text "ab" is stored with length 2 and two null pad bytes; the short 7 is stored as 00 07
    // and two pad bytes.
    file.attributes = {netcdfText("title", "ab"), netcdfNumber("version", NetcdfType::int16, 7)};
    file.variables = {variable("x", {0}, NetcdfType::float64, {netcdfText("units", "nm")}, {0.5, 1.5, 2.5}),
                      variable("v", {0}, NetcdfType::int16, {netcdfNumber("_FillValue", NetcdfType::int16, -2)})};
    file.lastAlignment = 256;
    NetcdfLayout layout;
    const std::string frame = frameOf(file, layout);
    const std::string header =
        bytes("CDF\x02", 4) + words({0}) + words({0x0A, 1, 1}) + bytes("x\0\0\0", 4) + words({3}) +
        // Two global attributes: text padded with nulls, one short padded likewise.
        words({0x0C, 2, 5}) + bytes("title\0\0\0", 8) + words({2, 2}) + bytes("ab\0\0", 4) +
        words({7}) + bytes("version\0", 8) + words({3, 1}) + bytes("\0\x07\0\0", 4) +
        // double x(x), units "nm": 24 bytes at 232.
        words({0x0B, 2, 1}) + bytes("x\0\0\0", 4) + words({1, 0}) + words({0x0C, 1, 5}) + bytes("units\0\0\0", 8) +
        words({2, 2}) + bytes("nm\0\0", 4) + words({6, 24}) + words({0, 232}) +
        // short v(x), _FillValue -2: 6 bytes padded to 8, at 256.
        words({1}) + bytes("v\0\0\0", 4) + words({1, 0}) + words({0x0C, 1, 10}) + bytes("_FillValue\0\0", 12) +
        words({3, 1}) + bytes("\xFF\xFE\0\0", 4) + words({3, 8}) + words({0, 256});
    // The header is 224 bytes. The last variable v begins on the 256-byte boundary that
    // lastAlignment asks for. x is placed so that its 24 bytes end there, so x begins at 232, and
    // 8 null bytes fill the room after the header.
    ASSERT_EQ(header.size(), 224U);
    // The room after the header, then x's doubles, which end where v begins.
    const std::string values = words({0x3FE00000, 0, 0x3FF80000, 0, 0x40040000, 0});
    EXPECT_EQ(frame, header + std::string(8, '\0') + values);
    EXPECT_EQ(layout.begins, (std::vector<std::uint64_t>{232, 256}));
    EXPECT_EQ(layout.end, bytes("\xFF\xFE", 2));  // v's own fill value
    // v holds 3 shorts, 6 bytes, padded to its size of 8 with one copy of its own _FillValue -2
    // instead of short's default, so the file ends at 256 + 6 + 2 = 264.
    EXPECT_EQ(layout.fileBytes, 264U);
}

TEST(NetcdfFrame, PadsEveryVariableToFourBytesWithItsFillValue)
{
    // Bytes pad with as many fill values as it takes, shorts with one;
    // four-byte types need none.
    const struct {
        NetcdfType type;
        std::uint64_t count;
        std::string end;
    } cases[] = {
        {NetcdfType::int16, 1, bytes("\x80\x01", 2)},  {NetcdfType::int16, 2, ""},
        {NetcdfType::int16, 7, bytes("\x80\x01", 2)},  {NetcdfType::byte, 1, bytes("\x81\x81\x81", 3)},
        {NetcdfType::byte, 6, bytes("\x81\x81", 2)},   {NetcdfType::text, 5, bytes("\0\0\0", 3)},
        {NetcdfType::float32, 3, ""},                  {NetcdfType::float64, 1, ""},
    };
    // Each case puts a scalar short a of value -1 before the last variable b. Its 2 bytes and one
    // fill short are the frame's last four bytes, because b's values are never part of the frame.
    for (const auto& c : cases) {
        NetcdfFile file;
        file.dimensions = {{"n", c.count}};
        // A short of odd count before the last is padded in the frame too.
        file.variables = {variable("a", {}, NetcdfType::int16, {}, {-1}), variable("b", {0}, c.type)};
        NetcdfLayout layout;
        const std::string frame = frameOf(file, layout);
        EXPECT_EQ(frame.substr(frame.size() - 4), bytes("\xFF\xFF\x80\x01", 4));
        EXPECT_EQ(layout.end, c.end) << static_cast<int>(c.type) << " x " << c.count;
        // For example, a byte variable of count 1 needs 1 value byte and 3 fill bytes, and a text
        // variable of count 5 needs 5 characters and 3 nulls, to reach a multiple of four.
        EXPECT_EQ(layout.fileBytes, layout.dataOffset + c.count * netcdfTypeBytes(c.type) + c.end.size());
        EXPECT_EQ(layout.fileBytes % 4, 0U);
    }
}

TEST(NetcdfFrame, GivesTheLastVariableTheLargestSizeWhereItsBytesPassWhatThirtyTwoBitsHold)
{
    // 1023 x 1024 x 1024 floats are 4092 MiB, 0xFFC00000 bytes, which still fits. 1025 of those
    // planes, or 2100 x 1024 x 1024 shorts, pass 2^32 bytes, and their size becomes 0xFFFFFFFF,
    // the largest 32-bit value.
    const struct {
        std::vector<std::uint64_t> lengths;
        NetcdfType type;
        std::uint32_t vsize;
    } cases[] = {
        {{0x7FFFFFFE}, NetcdfType::int16, 0xFFFFFFFC},    // 2^32 - 4 bytes: still its size
        {{0x7FFFFFFF}, NetcdfType::int16, 0xFFFFFFFF},    // 2^32 - 2 bytes, padded to 2^32
        {{2100, 1024, 1024}, NetcdfType::int16, 0xFFFFFFFF},
        {{1025, 1024, 1024}, NetcdfType::float32, 0xFFFFFFFF},
        {{1023, 1024, 1024}, NetcdfType::float32, 0xFFC00000},
    };
    for (const auto& c : cases) {
        NetcdfFile file;
        file.dimensions = {{"n", 3}};
        std::vector<std::size_t> dimensions;
        // Dimension 0 (n = 3) belongs to the earlier variable. Each length is appended as d1, d2
        // and so on, and its index collected, so data never uses n.
        for (const std::uint64_t length : c.lengths) {
            dimensions.push_back(file.dimensions.size());
            file.dimensions.push_back({"d" + std::to_string(dimensions.size()), length});
        }
        file.variables = {variable("before", {0}, NetcdfType::int16, {}, {1, 2, 3}), variable("data", dimensions, c.type)};
        NetcdfLayout layout;
        const std::string frame = frameOf(file, layout);
        // The last variable's entry ends the header: type, vsize, begin.
        EXPECT_EQ(frame.substr(layout.headerBytes - 16, 8), words({static_cast<std::uint32_t>(c.type), c.vsize}));
        EXPECT_EQ(frame.substr(layout.headerBytes - 8, 8),
                  words({static_cast<std::uint32_t>(layout.dataOffset >> 32),
                         static_cast<std::uint32_t>(layout.dataOffset & 0xFFFFFFFFU)}));
        std::uint64_t values = 1;
        for (const std::uint64_t length : c.lengths)
            values *= length;
        // dataBytes is the full product of the lengths times the type's size and is not capped
        // like the size word: 0x7FFFFFFF shorts give 0xFFFFFFFE bytes, and fileBytes adds the
        // 2-byte pad.
        EXPECT_EQ(layout.dataBytes, values * netcdfTypeBytes(c.type));
        EXPECT_EQ(layout.fileBytes, layout.dataOffset + layout.dataBytes + layout.end.size());
    }
}

TEST(PlanNetcdf, RefusesWhatTheFormatCannotHold)
{
    // The baseline that plans: dimension x of length 2, a short x with both values given, and a
    // last float v with none.
    const auto good = [] {
        NetcdfFile file;
        file.dimensions = {{"x", 2}};
        file.variables = {variable("x", {0}, NetcdfType::int16, {}, {0, 1}), variable("v", {0}, NetcdfType::float32)};
        return file;
    };
    // Renames only the last variable.
    const auto named = [&](const std::string& name) {
        NetcdfFile file = good();
        file.variables[1].name = name;
        return file;
    };
    // Changes the first variable's type and its second value, to probe each type's range.
    const auto valued = [&](NetcdfType type, double value) {
        NetcdfFile file = good();
        file.variables[0].type = type;
        file.variables[0].values = {0, value};
        return file;
    };
    // Each file below breaks one rule of good(), and the table pairs it with the expected
    // NetcdfPlan.
    NetcdfFile noVariables = good();
    noVariables.variables.clear();
    NetcdfFile otherDimension = good();
    otherDimension.variables[1].dimensions = {1};
    NetcdfFile tooFewValues = good();
    tooFewValues.variables[0].values = {0};
    NetcdfFile emptyAttribute = good();
    emptyAttribute.attributes = {netcdfNumber("scale", NetcdfType::float64, 1)};
    emptyAttribute.attributes[0].values.clear();
    NetcdfFile badAttributeName = good();
    badAttributeName.variables[1].attributes = {netcdfText("a/b", "")};
    NetcdfFile recordDimension = good();
    recordDimension.dimensions[0].length = 0;
    NetcdfFile longDimension = good();
    longDimension.dimensions[0].length = std::uint64_t{1} << 32;
    // 2^30 floats of 4 bytes before the last: 4 GiB.
    NetcdfFile largeBeforeLast = good();
    largeBeforeLast.dimensions.push_back({"y", std::uint64_t{1} << 30});
    largeBeforeLast.variables.insert(largeBeforeLast.variables.begin(), variable("big", {1}, NetcdfType::float32));
    // v runs over a, b and a again: (2^32 - 1)^3 floats, about 2^98 bytes, beyond any 64-bit
    // offset.
    NetcdfFile lastPastOffsets = good();
    lastPastOffsets.dimensions = {{"x", 2}, {"a", 0xFFFFFFFF}, {"b", 0xFFFFFFFF}};
    lastPastOffsets.variables[1].dimensions = {1, 2, 1};

    // Names may start with a digit and hold blanks and signs inside. They must not be empty, start
    // with a sign, hold a slash, end in a blank, or hold control characters or bytes beyond ASCII.
    // Values must fit their type exactly: 32768 and 1.5 are not shorts, -129 is not a byte, 2^31
    // is not an int, and 1e39 is not a float, yet NaN is accepted as a float.
    const struct {
        const char* what;
        NetcdfFile file;
        NetcdfPlan plan;
    } cases[] = {
        {"a good file", good(), NetcdfPlan::planned},
        {"a name starting with a digit", named("2x"), NetcdfPlan::planned},
        {"a name with blanks and signs inside", named("a b+c.d"), NetcdfPlan::planned},
        {"an empty name", named(""), NetcdfPlan::badFile},
        {"a name starting with a sign", named("-x"), NetcdfPlan::badFile},
        {"a name with a slash", named("a/b"), NetcdfPlan::badFile},
        {"a name ending in a blank", named("ab "), NetcdfPlan::badFile},
        {"a name with a control character", named("a\tb"), NetcdfPlan::badFile},
        {"a name beyond ASCII", named("\xC3\xA9"), NetcdfPlan::badFile},
        {"an attribute's name with a slash", badAttributeName, NetcdfPlan::badFile},
        {"no variables", noVariables, NetcdfPlan::badFile},
        {"a dimension the file lacks", otherDimension, NetcdfPlan::badFile},
        {"fewer values than the variable holds", tooFewValues, NetcdfPlan::badFile},
        {"a numeric attribute without values", emptyAttribute, NetcdfPlan::badFile},
        {"a short of 32767", valued(NetcdfType::int16, 32767), NetcdfPlan::planned},
        {"a short of 32768", valued(NetcdfType::int16, 32768), NetcdfPlan::badFile},
        {"a short of 1.5", valued(NetcdfType::int16, 1.5), NetcdfPlan::badFile},
        {"a byte of -129", valued(NetcdfType::byte, -129), NetcdfPlan::badFile},
        {"an int of 2^31", valued(NetcdfType::int32, 2147483648.0), NetcdfPlan::badFile},
        {"a float past its largest", valued(NetcdfType::float32, 1e39), NetcdfPlan::badFile},
        {"a float NaN", valued(NetcdfType::float32, std::numeric_limits<double>::quiet_NaN()), NetcdfPlan::planned},
        {"a dimension of length 0", recordDimension, NetcdfPlan::emptyDimension},
        {"a dimension of 2^32", longDimension, NetcdfPlan::tooLarge},
        {"4 GiB before the last variable", largeBeforeLast, NetcdfPlan::tooLarge},
        {"a last variable past 64-bit offsets", lastPastOffsets, NetcdfPlan::tooLarge},
    };
    // Each case plans into a fresh layout and names itself on failure.
    for (const auto& c : cases) {
        NetcdfLayout layout;
        EXPECT_EQ(planNetcdf(c.file, layout), c.plan) << c.what;
    }
}

// Data set 7 of 7 x 5 pixels and 9 images of random samples whose
// spectroscopy file ends inside pixel 20: an odd number of samples in
// every image, and slopes and means not measured.
class NetcdfStack : public ScratchFolder {
protected:
    void SetUp() override
    {
        // Puts data set 7 in the scratch folder and keeps the spectroscopy bytes that putDataSet7
        // returns, to be streamed into writeProductRange later.
        ScratchFolder::SetUp();
        spectroscopy = putDataSet7(7, 5, 9, '\x33', 11, 2 * (20 * 9 + 5) + 1);
    }
    std::string spectroscopy;
};

TEST_F(NetcdfStack, HoldsTheRawStacksBytesAfterItsFrameAndIsMadeTheSameInPieces)
{
    // Builds the request that matches a case's arguments, so that planProduct predicts the file
    // names and bytes runStack produces; whole() marks the cases that name no image range.
    const auto stack = [](StackKind kind, std::int64_t halfWidth, std::int64_t first, std::int64_t last) {
        ProductRequest r;
        r.kind = ProductKind::stack;
        r.frame = ProductFrame::netcdf;
        r.fileNumber = "7";
        r.stack = kind;
        r.halfWidth = halfWidth;
        r.first = first;
        r.last = last;
        return r;
    };
    const auto whole = [](ProductRequest r) {
        r.wholeDataSet = true;
        return r;
    };
    // --differences --bias 1 -1 over the whole data set: the bias runs from 1 to -1.
    ProductRequest swept = whole(stack(StackKind::differences, 0, 0, 8));
    swept.bias = true;
    swept.biasFirst = 1;
    swept.biasLast = -1;
    // --slope 2 sets halfWidth 2, and --scan-size 10 20 sets the scan's width and height.
    ProductRequest scanned = whole(stack(StackKind::slope, 2, 0, 8));
    scanned.bias = true;
    scanned.biasFirst = -0.5;
    scanned.biasLast = 0.5;
    scanned.scanSize = true;
    scanned.scanWidth = 10;
    scanned.scanHeight = 20;
    const struct {
        std::vector<std::string> arguments;  // of the raw stack, which --netcdf adds to
        ProductRequest request;
    } cases[] = {
        {{"7"}, whole(stack(StackKind::images, 0, 0, 8))},
        {{"7", "3", "5"}, stack(StackKind::images, 0, 3, 5)},
        {{"--differences", "7", "1", "5"}, stack(StackKind::differences, 0, 1, 5)},
        {{"--differences", "--bias", "1", "-1", "7"}, swept},
        {{"--slope", "2", "--bias", "-0.5", "0.5", "--scan-size", "10", "20", "7"}, scanned},
        {{"--mean", "1", "7", "4", "4"}, stack(StackKind::mean, 1, 4, 4)},
    };
    for (const auto& c : cases) {
        // {7, 5, 9} matches the fixture's 7 x 5 pixels and 9 images.
        const ProductPlan plan = planProduct(c.request, {7, 5, 9});
        ASSERT_EQ(plan.status, ProductStatus::planned) << plan.reason;
        std::ostringstream out;
        std::ostringstream errors;
        // The raw stack is run first, and its bytes are the reference; the second run puts
        // --netcdf in front of the same arguments.
        ASSERT_EQ(runStack(c.arguments, out, errors, false), 0) << errors.str();
        const std::string raw = get(plan.baseName);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), "--netcdf");
        ASSERT_EQ(runStack(arguments, out, errors, false), 0) << errors.str();
        const std::string file = get(plan.name);
        EXPECT_EQ(plan.name, plan.baseName + ".nc");

        ASSERT_EQ(file.size(), plan.totalBytes) << plan.name;
        // dataOffset lies on a 4096-byte boundary, and the file is exactly the frame, then the raw
        // stack unchanged, then the pad if any.
        EXPECT_EQ(plan.netcdf.dataOffset % 4096, 0U);
        EXPECT_EQ(file.substr(0, plan.netcdf.dataOffset), plan.frame);
        EXPECT_EQ(file.substr(plan.netcdf.dataOffset, raw.size()), raw) << plan.name;
        // Shorts of an odd count end in the fill value of short.
        const bool padded = plan.samples != SampleType::float32 && raw.size() % 4 != 0;
        EXPECT_EQ(file.substr(plan.netcdf.dataOffset + raw.size()), padded ? bytes("\x80\x01", 2) : "") << plan.name;

        // The viewer's way: the frame, then a few lines at a time.
        for (const std::uint64_t linesPerPiece : {1U, 3U, 1000U}) {
            // Each piece size starts from a fresh stream of the spectroscopy bytes and the frame
            // alone. writeProductRange then appends the units from unit onward, with std::min
            // clipping the last piece so it never passes plan.units.
            std::istringstream in(spectroscopy);
            std::ostringstream pieces;
            pieces << plan.frame;
            for (std::uint64_t unit = 0; unit < plan.units; unit += linesPerPiece)
                ASSERT_EQ(writeProductRange(plan, in, spectroscopy.size(), unit,
                                            std::min(linesPerPiece, plan.units - unit), pieces),
                          ProductWrite::written);
            EXPECT_EQ(pieces.str(), file) << plan.name << " in pieces of " << linesPerPiece;
        }
    }
}

// A single image is not offered as NetCDF, while a whole-data-set stack is; a data set with no
// rows is refused with noPixels and the reason text shown.
TEST(NetcdfCatalogue, MakesStacksOfImagesWithPixelsOnly)
{
    ProductRequest r;
    r.frame = ProductFrame::netcdf;
    r.fileNumber = "7";
    r.kind = ProductKind::image;
    r.k = 2;
    EXPECT_EQ(planProduct(r, {7, 5, 9}).status, ProductStatus::notMade);
    r.kind = ProductKind::stack;
    r.wholeDataSet = true;
    EXPECT_EQ(planProduct(r, {7, 5, 9}).status, ProductStatus::planned);
    const ProductPlan noRows = planProduct(r, {7, 0, 9});
    EXPECT_EQ(noRows.status, ProductStatus::noPixels);
    EXPECT_EQ(noRows.reason, "Images without pixels cannot be written as NetCDF");
}

}  // namespace
