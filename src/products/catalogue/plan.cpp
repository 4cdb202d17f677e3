#include "products/catalogue.hpp"

#include "dataset/names.hpp"
#include "products/measures/conductance.hpp"
#include "products/measures/fourier.hpp"

#include <cmath>
#include <limits>
#include <sstream>

namespace {

// A spectrum's CSV line is at most this long: the image number, the bias
// (nine significant digits), the value (a mean with three decimals), the
// slope and the slope per volt (nine digits each), with signs and exponents.
constexpr std::uint64_t csvLineBytes = 96;

ProductPlan refused(ProductPlan plan, ProductStatus status, const std::string& reason)
{
    plan.status = status;
    plan.reason = reason;
    return plan;
}

bool isImage(ProductKind kind)
{
    return kind == ProductKind::image || kind == ProductKind::difference || kind == ProductKind::slope ||
           kind == ProductKind::mean;
}

SampleType samplesOf(StackKind kind)
{
    if (kind == StackKind::differences)
        return SampleType::signed16;
    return stackSampleBytes(kind) == 4 ? SampleType::float32 : SampleType::unsigned16;
}

std::string typedOr(const std::string& typed, std::int64_t value)
{
    return typed.empty() ? std::to_string(value) : typed;
}

std::string stackName(const ProductRequest& r)
{
    const std::string& number = r.fileNumber;
    const bool whole = r.wholeDataSet;
    const std::string first = typedOr(r.firstText, r.first);
    const std::string last = typedOr(r.lastText, r.last);
    switch (r.stack) {
    case StackKind::differences:
        return whole ? differencesFileName(number) : differencesRangeFileName(number, first, last);
    case StackKind::slope:
        return whole ? slopeFileName(number, r.halfWidth) : slopeRangeFileName(number, r.halfWidth, first, last);
    case StackKind::mean:
        return whole ? meanFileName(number, r.halfWidth) : meanRangeFileName(number, r.halfWidth, first, last);
    case StackKind::images:
        break;
    }
    return whole ? stackFileName(number) : stackRangeFileName(number, first, last);
}

std::string lineCutName(const ProductRequest& r)
{
    const std::string window = std::to_string(r.halfWidth);
    return "tz" + r.fileNumber + "_linecut_" + std::to_string(r.from.x) + "-" + std::to_string(r.from.y) + "_" +
           std::to_string(r.to.x) + "-" + std::to_string(r.to.y) +
           (r.cut == LineCutKind::slope  ? "_slope" + window
            : r.cut == LineCutKind::mean ? "_mean" + window
                                         : std::string());
}

std::string qcutName(const ProductRequest& r)
{
    const std::string window = std::to_string(r.halfWidth);
    std::string name = "tz" + r.fileNumber + "_qcut_" + std::to_string(r.from.x) + "-" + std::to_string(r.from.y) +
                       "_" + std::to_string(r.to.x) + "-" + std::to_string(r.to.y);
    switch (r.cutOf) {
    case StackKind::differences:
        name += "_conductance";
        break;
    case StackKind::slope:
        name += "_slope" + window;
        break;
    case StackKind::mean:
        name += "_mean" + window;
        break;
    case StackKind::images:
        if (r.cutMinus)
            name += "_minus" + std::to_string(r.minus);
        break;
    }
    if (r.qpi.hann)
        name += "_hann";
    if (r.qpi.symmetry > 1)
        name += "_sym" + std::to_string(r.qpi.symmetry);
    if (r.qpi.mirror)
        name += "_mirror";
    return name;
}

// The name without a format's extension; "" for what has no file of its own.
std::string baseNameOf(const ProductRequest& r)
{
    const std::string k = std::to_string(r.k);
    switch (r.kind) {
    case ProductKind::image:
        return singleImageFileName(r.fileNumber, k);
    case ProductKind::difference:
        return differenceImageFileName(r.fileNumber, k, std::to_string(r.minus));
    case ProductKind::slope:
        return slopeRangeFileName(r.fileNumber, r.halfWidth, k, k);
    case ProductKind::mean:
        return meanRangeFileName(r.fileNumber, r.halfWidth, k, k);
    case ProductKind::lineCut:
        return lineCutName(r);
    case ProductKind::stack:
        return stackName(r);
    case ProductKind::peak:
        return "tz" + r.fileNumber + "_peak" + std::to_string(r.halfWidth) + "_" + std::to_string(r.first) + "-" +
               std::to_string(r.last);
    case ProductKind::gap:
        return "tz" + r.fileNumber + "_gap" + std::to_string(r.halfWidth) + "_" + k + "-" + std::to_string(r.range);
    case ProductKind::qcut:
        return qcutName(r);
    default:
        return "";
    }
}

// What the images are; a single image or map as the stack of that one
// image is, so that their files say the same.
void describeImages(ProductPlan& plan)
{
    const ProductRequest& r = plan.request;
    const bool stack = r.kind == ProductKind::stack;
    const std::string range = stack ? std::to_string(r.first) + "-" + std::to_string(r.last)
                                    : std::to_string(r.k) + "-" + std::to_string(r.k);
    const std::string window = ", window k-" + std::to_string(r.halfWidth) + " to k+" + std::to_string(r.halfWidth);
    switch (imageKind(r)) {
    case StackKind::differences: {
        const std::string one = std::to_string(r.k) + "-" + std::to_string(r.minus);
        plan.contents = "difference images";
        plan.which = stack ? stackImageName(r.first + 1, true) + " to " + stackImageName(r.last, true)
                           : one + " to " + one;
        return;
    }
    case StackKind::slope:
        plan.contents = "slope maps";
        plan.which = range + window;
        return;
    case StackKind::mean:
        plan.contents = "window-mean maps";
        plan.which = range + window;
        return;
    case StackKind::images:
        break;
    }
    plan.contents = "CITS images";
    plan.which = range;
}

std::string notInRange(const ParameterHeader& header)
{
    return "Not in range! CITS images available: 0-" + std::to_string(header.imageCount - 1);
}

// A stack's range resolved and checked against the data set. A difference
// and a slope need two images; the mean of one image is that image. Image 0
// is the first and the last image: it cannot have both biases.
std::string stackRefusal(ProductPlan& plan)
{
    ProductRequest& r = plan.request;
    const std::int64_t images = plan.header.imageCount;
    if (r.wholeDataSet) {
        r.first = 0;
        r.last = images - 1;
    }
    if (r.stack == StackKind::differences && images < 2)
        return "Only one CITS image in this data set: no differences";
    if (r.stack == StackKind::slope && images < 2)
        return "Only one CITS image in this data set: no slope";
    if (r.bias && images < 2)
        return "Only one CITS image in this data set: no bias sweep";
    if (r.last >= images)
        return notInRange(plan.header);
    return "";
}

// Image k, and for a difference `minus`, of the data set, and a window that
// the maps know.
std::string mapRefusal(const ProductRequest& r, const ParameterHeader& header)
{
    const ProductKind kind = r.kind == ProductKind::fourier ? r.of : r.kind;
    if (!isImage(kind))
        return "A Fourier view is of an image, a difference, a slope or a mean map";
    if (r.k < 0 || r.k >= header.imageCount || (kind == ProductKind::difference && (r.minus < 0 || r.minus >= header.imageCount)))
        return notInRange(header);
    if ((kind == ProductKind::slope || kind == ProductKind::mean) && (r.halfWidth < 1 || r.halfWidth > maxHalfWidth))
        return "Window out of range: 1-" + std::to_string(maxHalfWidth);
    return "";
}

// What ImageJ shows of the file: the product's description as its Info,
// and for images each one's label and the scan's pixel size. A line cut's
// image is no map: a row per point of the line (no fixed length apart)
// and a column per image, neither in nanometres, so it is left
// uncalibrated and says how it stands in its Info instead.
TiffNotes tiffNotes(const ProductPlan& plan, std::uint64_t images)
{
    const ProductRequest& r = plan.request;
    TiffNotes notes;
    notes.info = productNotes(plan);
    if (r.kind == ProductKind::lineCut) {
        const auto point = [](const Pixel& p) {
            return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
        };
        notes.info += "rows: " + std::to_string(plan.units) + " points from pixel " + point(r.from) + " to pixel " +
                      point(r.to) + "\ncolumns: images 0 to " + std::to_string(plan.header.imageCount - 1) + "\n";
        return notes;
    }
    if (r.kind == ProductKind::qcut) {
        const auto point = [](const Pixel& p) {
            return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
        };
        notes.info += "rows: " + std::to_string(plan.units) + " points from " + point(r.from) + " to " + point(r.to) +
                      " of the Fourier view (zero frequency at (" + std::to_string(plan.header.columns / 2) + ", " +
                      std::to_string(plan.header.rows / 2) + "))\ncolumns: " + plan.contents + " " + plan.which +
                      "\nfourier window: " + (r.qpi.hann ? "hann" : "none") +
                      "\nsymmetry: " + std::to_string(r.qpi.symmetry) + (r.qpi.mirror ? ", mirrored across u" : "") +
                      "\n";
        return notes;
    }
    notes.labels.reserve(images);
    for (std::uint64_t g = 0; g < images; ++g)
        notes.labels.push_back(imageLabel(plan, g));
    notes.pixelWidth = pixelWidthNm(plan);
    notes.pixelHeight = pixelHeightNm(plan);
    notes.unit = "nm";
    return notes;
}

ProductPlan withTiff(ProductPlan plan, std::uint64_t columns, std::uint64_t rows, std::uint64_t images)
{
    const TiffNotes notes = tiffNotes(plan, images);
    const TiffPlan tiff = planTiff(columns, rows, images, plan.samples, notes, plan.tiff);
    if (tiff == TiffPlan::noPixels)
        return refused(plan, ProductStatus::noPixels, "Images without pixels cannot be written as TIFF");
    if (tiff == TiffPlan::imageTooLarge)
        return refused(plan, ProductStatus::tooLarge, "Images of 4 GiB or more cannot be written as TIFF");
    std::ostringstream frame;
    writeTiffFrame(frame, plan.tiff, notes);
    plan.frame = frame.str();
    return plan;
}

// The stack as Gwyddion's volume: columns x rows x images, the pixels' extent
// the scan size in metres where known, else a unit apart. Gwyddion puts
// level i's z in the middle of its step, zOffset + (i + 1/2) zReal / levels,
// so the middles are the images' places (see imagePlace): their numbers, or
// with a bias their biases, rising as Gwyddion's axes do; a sweep downwards
// is stored from its last image on.
GwyVolume gwyVolume(ProductPlan& plan)
{
    const ProductRequest& r = plan.request;
    GwyVolume v;
    v.columns = static_cast<std::uint64_t>(plan.header.columns);
    v.rows = static_cast<std::uint64_t>(plan.header.rows);
    v.levels = plan.images;
    if (r.scanSize) {
        v.xReal = r.scanWidth * 1e-9;
        v.yReal = r.scanHeight * 1e-9;
        v.xyUnit = "m";
    }
    v.title = "Data set " + r.fileNumber + ": " + plan.contents + " " + plan.which;
    v.previewLevel = 0;
    const auto levels = static_cast<double>(v.levels);
    const double step = r.bias ? biasStep(r.biasFirst, r.biasLast, plan.header.imageCount) : 1;
    plan.gwyReversed = step < 0;
    const double lowest = imagePlace(plan, plan.gwyReversed ? v.levels - 1 : 0);
    v.zOffset = lowest - std::fabs(step) / 2;
    v.zReal = levels * std::fabs(step);
    if (r.bias)
        v.zUnit = "V";
    if (r.bias && r.stack == StackKind::slope)
        v.valueUnit = "V^-1";
    return v;
}

ProductPlan withGwy(ProductPlan plan)
{
    const GwyPlan gwy = planGwy(gwyVolume(plan), plan.gwy);
    if (gwy == GwyPlan::noPixels)
        return refused(plan, ProductStatus::noPixels, "Images without pixels cannot be written as GWY");
    // Gwyddion reads no object of 2 GiB or more, and the file is one.
    if (gwy == GwyPlan::tooLarge)
        return refused(plan, ProductStatus::tooLarge, "Stacks of 2 GiB or more cannot be written as GWY (8 bytes a value)");
    // Not reached from citsconv-stack: its bias is finite and its two ends
    // differ, so z has a finite offset and a positive extent.
    if (gwy != GwyPlan::planned)
        return refused(plan, ProductStatus::badVolume, "This bias sweep cannot be written as GWY");
    plan.frame = gwyHead(plan.gwy);
    plan.unitBytes = 8 * static_cast<std::uint64_t>(plan.header.columns);
    plan.endBytes = plan.gwy.fileBytes - plan.gwy.tailOffset;
    plan.order = ByteOrder::littleEndian;
    return plan;
}

// The stack as a NetCDF cube, for xarray and its kin: dimensions (image, y,
// x), or (bias, y, x) with a bias, and the data variable last, the one a
// CDF-2 file lets pass 4 GiB, after its coordinates: each image's place
// along the sweep (see imagePlace), and the pixels' centres in nm with a
// scan size, else their numbers. The data variable's values are the raw
// stack's bytes: the format's numbers are big-endian too, its short holds a
// 16-bit sample (read as unsigned for the images, through _Unsigned) and
// its float a slope or mean, NaN where not measured. They start on a page,
// as a TIFF stack's do.
NetcdfFile netcdfFile(const ProductPlan& plan)
{
    const ProductRequest& r = plan.request;
    const ProductDescription d = describeProduct(plan);
    const auto columns = static_cast<std::uint64_t>(plan.header.columns);
    const auto rows = static_cast<std::uint64_t>(plan.header.rows);
    const std::string along = r.bias ? "bias" : "image";
    NetcdfFile file;
    file.dimensions = {{along, plan.images}, {"y", rows}, {"x", columns}};
    file.attributes = {netcdfText("Conventions", "CF-1.8"),
                       netcdfText("title", "Data set " + r.fileNumber + ": " + plan.contents + " " + plan.which),
                       netcdfText("source", "citsconv " CITSCONV_VERSION), netcdfText("data_set", d.files)};
    if (!d.window.empty())
        file.attributes.push_back(netcdfText("window", d.window));
    if (!d.bias.empty())
        file.attributes.push_back(netcdfText("bias_sweep", d.bias));
    if (!d.scanSize.empty())
        file.attributes.push_back(netcdfText("scan_size", d.scanSize));

    NetcdfVariable place;
    place.name = along;
    place.dimensions = {0};
    place.attributes = {netcdfText("long_name", r.bias ? "bias" : "CITS image number"),
                        netcdfText("units", r.bias ? "V" : "1")};
    for (std::uint64_t g = 0; g < plan.images; ++g)
        place.values.push_back(imagePlace(plan, g));
    file.variables.push_back(place);
    const struct {
        const char* name;
        std::uint64_t pixels;
        double nm;
    } axes[] = {{"y", rows, pixelHeightNm(plan)}, {"x", columns, pixelWidthNm(plan)}};
    for (std::size_t a = 0; a < 2; ++a) {
        NetcdfVariable axis;
        axis.name = axes[a].name;
        axis.dimensions = {a + 1};
        axis.attributes = {netcdfText("long_name", r.scanSize ? axis.name : a == 0 ? "pixel line" : "pixel column"),
                           netcdfText("units", r.scanSize ? "nm" : "1")};
        for (std::uint64_t i = 0; i < axes[a].pixels; ++i)
            axis.values.push_back(r.scanSize ? (static_cast<double>(i) + 0.5) * axes[a].nm : static_cast<double>(i));
        file.variables.push_back(axis);
    }

    NetcdfVariable data;
    data.name = d.variable;
    data.dimensions = {0, 1, 2};
    data.type = plan.samples == SampleType::float32 ? NetcdfType::float32 : NetcdfType::int16;
    data.attributes = {netcdfText("long_name", d.quantity), netcdfText("units", d.unit)};
    if (plan.samples == SampleType::unsigned16)
        data.attributes.push_back(netcdfText("_Unsigned", "true"));
    if (plan.samples == SampleType::float32)
        data.attributes.push_back(netcdfNumber("_FillValue", NetcdfType::float32, std::numeric_limits<double>::quiet_NaN()));
    file.variables.push_back(data);
    file.lastAlignment = 4096;
    return file;
}

ProductPlan withNetcdf(ProductPlan plan)
{
    const NetcdfFile file = netcdfFile(plan);
    const NetcdfPlan netcdf = planNetcdf(file, plan.netcdf);
    if (netcdf == NetcdfPlan::emptyDimension)
        return refused(plan, ProductStatus::noPixels, "Images without pixels cannot be written as NetCDF");
    // Not reached: the names are the catalogue's own, and no stack of
    // 16-bit image sizes passes what 64-bit offsets reach.
    if (netcdf != NetcdfPlan::planned)
        return refused(plan, ProductStatus::tooLarge, "This stack cannot be written as NetCDF");
    plan.frame = netcdfFrame(file, plan.netcdf);
    plan.endBytes = plan.netcdf.end.size();
    return plan;
}

// Images, differences and maps, alone or stacked: lines of images.
ProductPlan planImages(ProductPlan plan)
{
    const ProductRequest& r = plan.request;
    const bool stack = r.kind == ProductKind::stack;
    const std::string refusal = stack ? stackRefusal(plan) : mapRefusal(r, plan.header);
    if (!refusal.empty())
        return refused(plan, ProductStatus::notInDataSet, refusal);
    const StackKind kind = imageKind(r);
    plan.samples = samplesOf(kind);
    if (r.frame == ProductFrame::csv || (r.frame == ProductFrame::page && plan.samples != SampleType::float32) ||
        ((r.frame == ProductFrame::gwy || r.frame == ProductFrame::netcdf) && !stack))
        return refused(plan, ProductStatus::notMade, "Not made in that form");
    plan.images = 1;
    if (stack) {
        StackRequest engine;
        engine.first = r.first;
        engine.last = r.last;
        engine.kind = kind;
        plan.images = stackImages(engine);
    }
    describeImages(plan);
    const auto columns = static_cast<std::uint64_t>(plan.header.columns);
    const auto rows = static_cast<std::uint64_t>(plan.header.rows);
    plan.unit = ProductUnit::line;
    plan.units = plan.images * rows;
    plan.unitBytes = columns * sampleBytes(plan.samples);
    if (r.frame == ProductFrame::page)
        plan.order = pageOrder;
    if (r.frame == ProductFrame::tiff)
        return withTiff(plan, columns, rows, plan.images);
    if (r.frame == ProductFrame::gwy)
        return withGwy(plan);
    if (r.frame == ProductFrame::netcdf)
        return withNetcdf(plan);
    return plan;
}

// A line cut: a point of imageCount float32 after the other.
ProductPlan planLineCut(ProductPlan plan)
{
    const ProductRequest& r = plan.request;
    const LineCutStatus checked = checkLineCut(plan.header, {r.from, r.to, r.cut, r.halfWidth});
    if (checked != LineCutStatus::written)
        return refused(plan, ProductStatus::notInDataSet, "Not a line of the image");
    if (r.frame == ProductFrame::csv || r.frame == ProductFrame::gwy || r.frame == ProductFrame::netcdf)
        return refused(plan, ProductStatus::notMade, "Not made in that form");
    plan.samples = SampleType::float32;
    plan.unit = ProductUnit::point;
    plan.units = linePoints(r.from.x, r.from.y, r.to.x, r.to.y).size();
    plan.unitBytes = 4 * static_cast<std::uint64_t>(plan.header.imageCount);
    if (r.frame == ProductFrame::page)
        plan.order = pageOrder;
    // One image of imageCount columns, a line per point.
    if (r.frame == ProductFrame::tiff)
        return withTiff(plan, static_cast<std::uint64_t>(plan.header.imageCount), plan.units, 1);
    return plan;
}

ProductPlan planSpectrum(ProductPlan plan)
{
    const PixelRectangle& a = plan.request.rectangle;
    const ParameterHeader& h = plan.header;
    if (a.x < 0 || a.y < 0 || a.width < 1 || a.height < 1 || a.x + a.width > h.columns || a.y + a.height > h.rows)
        return refused(plan, ProductStatus::notInDataSet, "Not a rectangle of the image");
    if (plan.request.frame != ProductFrame::csv)
        return refused(plan, ProductStatus::notMade, "Not made in that form");
    plan.unit = ProductUnit::whole;
    plan.units = 1;
    plan.unitBytes = csvLineBytes * static_cast<std::uint64_t>(h.imageCount + 1);
    plan.lengthKnown = false;
    return plan;
}

ProductPlan planFourier(ProductPlan plan)
{
    const ProductRequest& r = plan.request;
    const std::string refusal = mapRefusal(r, plan.header);
    if (!refusal.empty())
        return refused(plan, ProductStatus::notInDataSet, refusal);
    if (r.frame != ProductFrame::page)
        return refused(plan, ProductStatus::notMade, "Not made in that form");
    const ParameterHeader& h = plan.header;
    if (h.columns < 1 || h.rows < 1)
        return refused(plan, ProductStatus::noPixels, "No pixels for the Fourier view");
    if (h.columns > maxFourierSide || h.rows > maxFourierSide || h.columns * h.rows > maxFourierPixels)
        return refused(plan, ProductStatus::tooLarge, "Map too large for the Fourier view");
    plan.samples = SampleType::float32;
    plan.order = pageOrder;
    plan.unit = ProductUnit::whole;
    plan.units = 1;
    plan.unitBytes = 4 * static_cast<std::uint64_t>(h.columns * h.rows);
    return plan;
}

// A peak or gap map: one map of float32 a pixel, made from the slopes.
ProductPlan planExtremum(ProductPlan plan)
{
    const ProductRequest& r = plan.request;
    const ParameterHeader& h = plan.header;
    const bool gap = r.kind == ProductKind::gap;
    const std::int64_t lastImage = h.imageCount - 1;
    if ((gap && (r.k < 0 || r.k > lastImage)) ||
        (!gap && (r.first < 0 || r.first > lastImage || r.last < 0 || r.last > lastImage)))
        return refused(plan, ProductStatus::notInDataSet, notInRange(h));
    if (gap && r.range < 1)
        return refused(plan, ProductStatus::notInDataSet, "Range out of range: at least 1");
    if (r.halfWidth < 1 || r.halfWidth > maxHalfWidth)
        return refused(plan, ProductStatus::notInDataSet, "Window out of range: 1-" + std::to_string(maxHalfWidth));
    if (r.frame != ProductFrame::raw && r.frame != ProductFrame::page && r.frame != ProductFrame::tiff)
        return refused(plan, ProductStatus::notMade, "Not made in that form");
    const std::string window = ", window k-" + std::to_string(r.halfWidth) + " to k+" + std::to_string(r.halfWidth);
    plan.images = 1;
    plan.contents = gap ? "gap map" : "peak map";
    plan.which = gap ? "around image " + std::to_string(r.k) + ", images " +
                           std::to_string(std::max<std::int64_t>(0, r.k - r.range)) + " to " +
                           std::to_string(std::min(lastImage, r.k + r.range)) + window
                     : "of images " + std::to_string(r.first) + " to " + std::to_string(r.last) + window;
    plan.samples = SampleType::float32;
    plan.unit = ProductUnit::line;
    plan.units = static_cast<std::uint64_t>(h.rows);
    plan.unitBytes = 4 * static_cast<std::uint64_t>(h.columns);
    if (r.frame == ProductFrame::page)
        plan.order = pageOrder;
    if (r.frame == ProductFrame::tiff)
        return withTiff(plan, static_cast<std::uint64_t>(h.columns), static_cast<std::uint64_t>(h.rows), 1);
    return plan;
}

// A dispersion cut: a point of the images' float32 after the other. The
// viewer makes its bytes; the catalogue names and frames them.
ProductPlan planQcut(ProductPlan plan)
{
    const ProductRequest& r = plan.request;
    const ParameterHeader& h = plan.header;
    if (r.from.x < 0 || r.from.y < 0 || r.to.x < 0 || r.to.y < 0 || r.from.x >= h.columns || r.to.x >= h.columns ||
        r.from.y >= h.rows || r.to.y >= h.rows)
        return refused(plan, ProductStatus::notInDataSet, "Not a line of the Fourier view");
    if (r.cutMinus && (r.minus < 0 || r.minus >= h.imageCount))
        return refused(plan, ProductStatus::notInDataSet, notInRange(h));
    if ((r.cutOf == StackKind::slope || r.cutOf == StackKind::mean) && (r.halfWidth < 1 || r.halfWidth > maxHalfWidth))
        return refused(plan, ProductStatus::notInDataSet, "Window out of range: 1-" + std::to_string(maxHalfWidth));
    const std::int64_t images = qcutImages(r, h);
    if (images < 1)
        return refused(plan, ProductStatus::notInDataSet, "Only one CITS image in this data set: no differences");
    if (r.frame != ProductFrame::page && r.frame != ProductFrame::tiff)
        return refused(plan, ProductStatus::notMade, "Not made in that form");
    const std::string window = ", window k-" + std::to_string(r.halfWidth) + " to k+" + std::to_string(r.halfWidth);
    const std::string range = "0-" + std::to_string(h.imageCount - 1);
    switch (r.cutOf) {
    case StackKind::differences:
        plan.contents = "Fourier views of difference images";
        plan.which = stackImageName(1, true) + " to " + stackImageName(h.imageCount - 1, true);
        break;
    case StackKind::slope:
        plan.contents = "Fourier views of slope maps";
        plan.which = range + window;
        break;
    case StackKind::mean:
        plan.contents = "Fourier views of window-mean maps";
        plan.which = range + window;
        break;
    case StackKind::images:
        plan.contents = r.cutMinus ? "Fourier views of difference images" : "Fourier views of CITS images";
        plan.which = r.cutMinus ? "0-" + std::to_string(r.minus) + " to " + std::to_string(h.imageCount - 1) + "-" +
                                      std::to_string(r.minus)
                                : range;
        break;
    }
    plan.images = static_cast<std::uint64_t>(images);
    plan.samples = SampleType::float32;
    plan.unit = ProductUnit::point;
    plan.units = linePoints(r.from.x, r.from.y, r.to.x, r.to.y).size();
    plan.unitBytes = 4 * static_cast<std::uint64_t>(images);
    if (r.frame == ProductFrame::page)
        plan.order = pageOrder;
    if (r.frame == ProductFrame::tiff)
        return withTiff(plan, static_cast<std::uint64_t>(images), plan.units, 1);
    return plan;
}

// Slopes are per volt where the bias is known.
double voltsPerStep(const ProductRequest& r, const ParameterHeader& header)
{
    const bool slope = (r.kind != ProductKind::spectrum && imageKind(r) == StackKind::slope) ||
                       r.kind == ProductKind::peak || r.kind == ProductKind::gap;
    return slope && r.bias && header.imageCount > 1 ? biasStep(r.biasFirst, r.biasLast, header.imageCount) : 1;
}

ProductPlan planOf(ProductPlan plan)
{
    switch (plan.request.kind) {
    case ProductKind::lineCut:
        return planLineCut(plan);
    case ProductKind::spectrum:
        return planSpectrum(plan);
    case ProductKind::fourier:
        return planFourier(plan);
    case ProductKind::peak:
    case ProductKind::gap:
        return planExtremum(plan);
    case ProductKind::qcut:
        return planQcut(plan);
    default:
        return planImages(plan);
    }
}

}  // namespace

std::int64_t qcutImages(const ProductRequest& request, const ParameterHeader& header)
{
    return request.cutOf == StackKind::differences ? header.imageCount - 1 : header.imageCount;
}

std::string stackImageName(std::int64_t k, bool difference)
{
    return difference ? std::to_string(k) + "-" + std::to_string(k - 1) : std::to_string(k);
}

ProductPlan planProduct(const ProductRequest& request, const ParameterHeader& header)
{
    ProductPlan plan;
    plan.request = request;
    plan.header = header;
    plan.baseName = baseNameOf(request);
    plan.voltsPerStep = voltsPerStep(request, header);
    plan.name = request.frame == ProductFrame::tiff ? tiffFileName(plan.baseName)
                : request.frame == ProductFrame::gwy    ? gwyFileName(plan.baseName)
                : request.frame == ProductFrame::netcdf ? netcdfFileName(plan.baseName)
                                                        : plan.baseName;
    plan = planOf(plan);
    if (plan.status == ProductStatus::planned)
        plan.totalBytes = plan.lengthKnown ? plan.frame.size() + plan.units * plan.unitBytes + plan.endBytes : 0;
    return plan;
}
