#include "products/catalogue.hpp"
#include "products/engine/image.hpp"
#include "stack/run.hpp"

#include "scratch_folder.hpp"

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Data set 7 of 7 x 5 pixels and 9 images whose spectroscopy file ends in
// the middle of a sample of pixel 20: the later pixels are not measured.
const ParameterHeader header{7, 5, 9};

class Catalogue : public ScratchFolder {
protected:
    void SetUp() override
    {
        ScratchFolder::SetUp();
        spectroscopy = putDataSet7(static_cast<int>(header.columns), static_cast<int>(header.rows),
                                   static_cast<int>(header.imageCount), '\x5A', 3, 2 * (20 * 9 + 4) + 1);
    }

    // The product as the viewer sends it: the frame, then a few units at a time.
    std::string inPieces(const ProductPlan& plan, std::uint64_t unitsPerPiece) const
    {
        std::istringstream in(spectroscopy);
        std::ostringstream out;
        out << plan.frame;
        for (std::uint64_t unit = 0; unit < plan.units; unit += unitsPerPiece)
            EXPECT_EQ(writeProductRange(plan, in, spectroscopy.size(), unit, std::min(unitsPerPiece, plan.units - unit), out),
                      ProductWrite::written);
        return out.str();
    }

    std::string spectroscopy;
};

ProductRequest stack(ProductFrame frame, StackKind kind, std::int64_t halfWidth, std::int64_t first, std::int64_t last)
{
    ProductRequest r;
    r.kind = ProductKind::stack;
    r.frame = frame;
    r.fileNumber = "7";
    r.stack = kind;
    r.halfWidth = halfWidth;
    r.first = first;
    r.last = last;
    return r;
}

ProductRequest whole(ProductRequest r)
{
    r.wholeDataSet = true;
    return r;
}

ProductRequest swept(ProductRequest r, double first, double last)
{
    r.bias = true;
    r.biasFirst = first;
    r.biasLast = last;
    return r;
}

ProductRequest one(ProductKind kind, ProductFrame frame, std::int64_t k, std::int64_t minusOrWindow = 0)
{
    ProductRequest r;
    r.kind = kind;
    r.frame = frame;
    r.fileNumber = "7";
    r.k = k;
    r.minus = minusOrWindow;
    r.halfWidth = minusOrWindow;
    return r;
}

ProductRequest cut(ProductFrame frame, Pixel from, Pixel to, LineCutKind kind, std::int64_t halfWidth)
{
    ProductRequest r;
    r.kind = ProductKind::lineCut;
    r.frame = frame;
    r.fileNumber = "7";
    r.from = from;
    r.to = to;
    r.cut = kind;
    r.halfWidth = halfWidth;
    return r;
}

constexpr ProductFrame raw = ProductFrame::raw;
constexpr ProductFrame tiff = ProductFrame::tiff;
constexpr ProductFrame gwy = ProductFrame::gwy;

TEST_F(Catalogue, WritesInPiecesTheBytesOfCitsconvStacksFiles)
{
    const struct {
        std::vector<std::string> arguments;
        ProductRequest stack;  // what the program asks for, which names its file
        ProductRequest piece;  // what the viewer asks for, the same bytes
    } cases[] = {
        {{"7"}, whole(stack(raw, StackKind::images, 0, 0, 8)), {}},
        {{"--tiff", "7", "2", "6"}, stack(tiff, StackKind::images, 0, 2, 6), {}},
        {{"--gwy", "7", "0", "8"}, stack(gwy, StackKind::images, 0, 0, 8), {}},
        {{"--differences", "7", "1", "5"}, stack(raw, StackKind::differences, 0, 1, 5), {}},
        {{"--differences", "--tiff", "7"}, whole(stack(tiff, StackKind::differences, 0, 0, 8)), {}},
        {{"--differences", "--gwy", "--bias", "0.5", "-0.5", "7"},
         swept(whole(stack(gwy, StackKind::differences, 0, 0, 8)), 0.5, -0.5), {}},
        {{"--slope", "2", "7", "0", "8"}, stack(raw, StackKind::slope, 2, 0, 8), {}},
        {{"--slope", "2", "--tiff", "7", "3", "5"}, stack(tiff, StackKind::slope, 2, 3, 5), {}},
        {{"--slope", "3", "--gwy", "--bias", "-1", "1", "7"}, swept(whole(stack(gwy, StackKind::slope, 3, 0, 8)), -1, 1), {}},
        {{"--mean", "1", "7", "4", "4"}, stack(raw, StackKind::mean, 1, 4, 4), {}},
        {{"--mean", "2", "--tiff", "7"}, whole(stack(tiff, StackKind::mean, 2, 0, 8)), {}},
        {{"--mean", "2", "--gwy", "--bias", "1", "-1", "7", "1", "6"}, swept(stack(gwy, StackKind::mean, 2, 1, 6), 1, -1), {}},
        // The single images and maps that the viewer serves.
        {{"7", "3", "3"}, stack(raw, StackKind::images, 0, 3, 3), one(ProductKind::image, raw, 3)},
        {{"--tiff", "7", "8", "8"}, stack(tiff, StackKind::images, 0, 8, 8), one(ProductKind::image, tiff, 8)},
        {{"--differences", "--tiff", "7", "4", "5"}, stack(tiff, StackKind::differences, 0, 4, 5),
         one(ProductKind::difference, tiff, 5, 4)},
        {{"--slope", "3", "7", "6", "6"}, stack(raw, StackKind::slope, 3, 6, 6), one(ProductKind::slope, raw, 6, 3)},
        {{"--slope", "3", "--tiff", "7", "0", "0"}, stack(tiff, StackKind::slope, 3, 0, 0), one(ProductKind::slope, tiff, 0, 3)},
        {{"--mean", "4", "--tiff", "7", "7", "7"}, stack(tiff, StackKind::mean, 4, 7, 7), one(ProductKind::mean, tiff, 7, 4)},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream errors;
        ASSERT_EQ(runStack(c.arguments, out, errors, false), 0) << errors.str();
        const ProductPlan stackPlan = planProduct(c.stack, header);
        const std::string file = get(stackPlan.name);
        ASSERT_FALSE(file.empty()) << stackPlan.name;
        EXPECT_NE(out.str().find("File created as " + stackPlan.name + ": "), std::string::npos) << out.str();
        const ProductPlan plan = c.piece.fileNumber.empty() ? stackPlan : planProduct(c.piece, header);
        ASSERT_EQ(plan.status, ProductStatus::planned) << plan.reason;
        EXPECT_EQ(plan.totalBytes, file.size()) << plan.name;
        for (const std::uint64_t unitsPerPiece : {1U, 3U, 1000U})
            EXPECT_EQ(inPieces(plan, unitsPerPiece), file) << plan.name << " in pieces of " << unitsPerPiece;
    }
}

TEST(CatalogueNames, AreTheFileNamesOfEveryProduct)
{
    ProductRequest typed = stack(raw, StackKind::images, 0, 3, 5);
    typed.firstText = "03";
    typed.lastText = "005";
    const struct {
        ProductRequest request;
        std::string name;
    } cases[] = {
        {one(ProductKind::image, raw, 3), "tz7_3"},
        {one(ProductKind::image, tiff, 3), "tz7_3.tif"},
        {one(ProductKind::difference, tiff, 5, 2), "tz7_5-2.tif"},
        {one(ProductKind::slope, ProductFrame::page, 4, 3), "tz7_slope3_4-4"},
        {one(ProductKind::mean, tiff, 4, 12), "tz7_mean12_4-4.tif"},
        {cut(ProductFrame::page, {1, 2}, {5, 0}, LineCutKind::value, 5), "tz7_linecut_1-2_5-0"},
        {cut(tiff, {1, 2}, {5, 0}, LineCutKind::slope, 4), "tz7_linecut_1-2_5-0_slope4.tif"},
        {cut(raw, {0, 0}, {0, 0}, LineCutKind::mean, 2), "tz7_linecut_0-0_0-0_mean2"},
        {whole(stack(raw, StackKind::images, 0, 0, 0)), "tz7_stack"},
        {typed, "tz7_stack_03-005"},
        {whole(stack(gwy, StackKind::differences, 0, 0, 0)), "tz7_differences.gwy"},
        {stack(raw, StackKind::differences, 0, 1, 4), "tz7_differences_1-4"},
        {whole(stack(tiff, StackKind::slope, 3, 0, 0)), "tz7_slope3.tif"},
        {stack(gwy, StackKind::mean, 2, 0, 8), "tz7_mean2_0-8.gwy"},
    };
    for (const auto& c : cases) {
        const ProductPlan plan = planProduct(c.request, header);
        EXPECT_EQ(plan.status, ProductStatus::planned) << c.name << ": " << plan.reason;
        EXPECT_EQ(plan.name, c.name);
    }
}

ProductRequest withBias(ProductRequest request, double first, double last)
{
    request.bias = true;
    request.biasFirst = first;
    request.biasLast = last;
    return request;
}

// Images are placed at their number or bias, a difference between its two
// images, and labelled as the viewer's page writes a bias: mV within a volt,
// the decimals a step needs, halves rounded up, no "-0".
TEST(CatalogueDescriptions, PlaceAndLabelEveryImageAsThePageDoes)
{
    const ProductRequest images = stack(raw, StackKind::images, 0, 2, 8);
    const ProductRequest differences = stack(raw, StackKind::differences, 0, 3, 8);
    const struct {
        ProductRequest request;
        std::uint64_t g;
        double place;
        std::string label;
    } cases[] = {
        {images, 5, 7, "image 7"},
        {differences, 0, 3.5, "image 4-3"},
        {one(ProductKind::difference, tiff, 5, 2), 0, 3.5, "image 5-2"},
        {withBias(images, 1, -1), 0, 0.5, "image 2 \xC2\xB7 0.50 V"},
        {withBias(differences, 1, -1), 0, 0.125, "image 4-3 \xC2\xB7 0.13 V"},
        {withBias(images, 0.5, -0.5), 2, 0, "image 4 \xC2\xB7 0 mV"},
        {withBias(differences, 0.5, -0.5), 0, 0.0625, "image 4-3 \xC2\xB7 63 mV"},
        {withBias(differences, 0.5, -0.5), 1, -0.0625, "image 5-4 \xC2\xB7 -63 mV"},
        {withBias(one(ProductKind::slope, tiff, 8, 2), -0.2, 0.2), 0, 0.2, "image 8 \xC2\xB7 200 mV"},
        {withBias(one(ProductKind::slope, tiff, 7, 2), -0.02, 0.02), 0, 0.015, "image 7 \xC2\xB7 15.0 mV"},
    };
    for (const auto& c : cases) {
        const ProductPlan plan = planProduct(c.request, header);
        EXPECT_DOUBLE_EQ(imagePlace(plan, c.g), c.place) << c.label;
        EXPECT_EQ(imageLabel(plan, c.g), c.label);
    }
}

TEST(CatalogueDescriptions, SayTheQuantityItsUnitAndTheMeasurement)
{
    ProductRequest slopes = withBias(stack(tiff, StackKind::slope, 3, 0, 8), 1, -1);
    slopes.scanSize = true;
    slopes.scanWidth = 20;
    slopes.scanHeight = 12.5;
    const ProductPlan perVolt = planProduct(slopes, header);
    EXPECT_EQ(productNotes(perVolt), "quantity: dI/dV\nunit: counts/V\n"
                                     "images: slope maps 0-8, window k-3 to k+3\nwindow: images k-3 to k+3\n"
                                     "bias: 1 V to -1 V, images 0 to 8\nscan size: 20 nm x 12.5 nm\n"
                                     "data set: tp7, ts7\n");
    EXPECT_EQ(perVolt.voltsPerStep, -0.25);
    EXPECT_DOUBLE_EQ(pixelWidthNm(perVolt), 20.0 / 7);
    EXPECT_DOUBLE_EQ(pixelHeightNm(perVolt), 2.5);
    const struct {
        ProductRequest request;
        std::string quantity;
        std::string unit;
        std::string variable;
        double voltsPerStep;
    } cases[] = {
        {stack(raw, StackKind::slope, 2, 0, 8), "dI/dV", "counts/image", "dIdV", 1},
        {withBias(stack(raw, StackKind::mean, 2, 0, 8), 0, 1), "window mean", "counts", "current_mean", 1},
        {withBias(stack(raw, StackKind::differences, 0, 0, 8), 0, 1), "difference", "counts", "difference", 1},
        {withBias(one(ProductKind::image, tiff, 3), 0, 1), "current", "counts", "current", 1},
        {withBias(cut(tiff, {0, 0}, {3, 3}, LineCutKind::slope, 2), 0, 2), "dI/dV", "counts/V", "dIdV", 0.25},
        {withBias(cut(tiff, {0, 0}, {3, 3}, LineCutKind::value, 2), 0, 2), "current", "counts", "current", 1},
    };
    for (const auto& c : cases) {
        const ProductPlan plan = planProduct(c.request, header);
        const ProductDescription d = describeProduct(plan);
        EXPECT_EQ(d.quantity + " " + d.unit + " " + d.variable, c.quantity + " " + c.unit + " " + c.variable);
        EXPECT_EQ(plan.voltsPerStep, c.voltsPerStep) << c.variable;
        EXPECT_EQ(pixelWidthNm(plan), 0);
    }
}

TEST(CatalogueRefusals, NameWhatNoFrameOrDataSetHolds)
{
    ProductRequest fourier = one(ProductKind::fourier, ProductFrame::page, 2);
    const struct {
        ProductRequest request;
        ParameterHeader header;
        ProductStatus status;
    } cases[] = {
        {one(ProductKind::image, ProductFrame::page, 2), header, ProductStatus::notMade},  // not floats
        {one(ProductKind::image, gwy, 2), header, ProductStatus::notMade},                 // GWY holds stacks
        {cut(gwy, {0, 0}, {1, 1}, LineCutKind::value, 5), header, ProductStatus::notMade},
        {one(ProductKind::image, raw, 9), header, ProductStatus::notInDataSet},
        {one(ProductKind::slope, raw, 2, 0), header, ProductStatus::notInDataSet},  // no window
        {cut(raw, {0, 0}, {7, 0}, LineCutKind::value, 5), header, ProductStatus::notInDataSet},
        {stack(tiff, StackKind::images, 0, 0, 0), {0, 5, 9}, ProductStatus::noPixels},
        {stack(raw, StackKind::images, 0, 3, 9), header, ProductStatus::notInDataSet},
        {fourier, {4097, 1024, 9}, ProductStatus::tooLarge},
        {fourier, {1, 1, 9}, ProductStatus::planned},
    };
    for (const auto& c : cases)
        EXPECT_EQ(planProduct(c.request, c.header).status, c.status) << planProduct(c.request, c.header).reason;
}

TEST_F(Catalogue, MapsAreTheImagesNumbersWithDifferencesSignedAndNaNWhereNotMeasured)
{
    const auto sample = [this](std::int64_t pixel, std::int64_t k) {
        const auto at = static_cast<std::size_t>(2 * (k + 9 * pixel));
        return static_cast<std::uint16_t>(static_cast<unsigned char>(spectroscopy[at]) << 8 |
                                          static_cast<unsigned char>(spectroscopy[at + 1]));
    };
    std::istringstream in(spectroscopy);
    std::vector<double> image;
    std::vector<double> difference;
    ASSERT_TRUE(productMap(planProduct(one(ProductKind::image, raw, 6), header), in, spectroscopy.size(), image));
    ASSERT_TRUE(productMap(planProduct(one(ProductKind::difference, raw, 2, 6), header), in, spectroscopy.size(), difference));
    ASSERT_EQ(image.size(), 35U);
    ASSERT_EQ(difference.size(), 35U);
    // Pixel 20 holds images 0 to 3 only.
    for (std::int64_t p = 0; p < 35; ++p) {
        if (p >= 20) {
            EXPECT_TRUE(std::isnan(image[static_cast<std::size_t>(p)]) && std::isnan(difference[static_cast<std::size_t>(p)]));
            continue;
        }
        EXPECT_EQ(image[static_cast<std::size_t>(p)], sample(p, 6));
        EXPECT_EQ(difference[static_cast<std::size_t>(p)], imageDifference(sample(p, 2), sample(p, 6)));
    }
}

}  // namespace
