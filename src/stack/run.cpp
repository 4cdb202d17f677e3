#include "stack/run.hpp"

#include "dataset/header.hpp"
#include "dataset/names.hpp"
#include "dataset/open.hpp"
#include "products/measures/conductance.hpp"
#include "products/formats/gwy.hpp"
#include "products/files/parameter_copy.hpp"
#include "products/files/product_file.hpp"
#include "products/formats/tiff.hpp"
#include "stack/arguments.hpp"
#include "stack/progress.hpp"
#include "products/engine/stack.hpp"

#include <cmath>
#include <fstream>
#include <ostream>

namespace {

int fail(std::ostream& errors, const std::string& reason)
{
    errors << "citsconv-stack: " << reason << std::endl;
    return 1;
}

// An image of the stack by its CITS image number: "k", or "k+1-k" for a difference.
std::string imageName(std::int64_t k, bool differences)
{
    return differences ? std::to_string(k) + "-" + std::to_string(k - 1) : std::to_string(k);
}

// What the images of the stack are, and which: "CITS images" and "5-20",
// "difference images" and "4-3 to 9-8", "slope maps" and "0-31, window k-3 to k+3".
struct Contents {
    std::string words;
    std::string which;
};

Contents stackContents(const StackRequest& request)
{
    const std::string range = std::to_string(request.first) + "-" + std::to_string(request.last);
    const std::string window =
        ", window k-" + std::to_string(request.halfWidth) + " to k+" + std::to_string(request.halfWidth);
    switch (request.kind) {
    case StackKind::differences:
        return {"difference images",
                imageName(request.first + 1, true) + " to " + imageName(request.last, true)};
    case StackKind::slope:
        return {"slope maps", range + window};
    case StackKind::mean:
        return {"window-mean maps", range + window};
    case StackKind::images:
        break;
    }
    return {"CITS images", range};
}

// notMeasuredAs: what a slope or mean not measured was written as, "NaN" or "0".
void reportStack(std::ostream& out, const std::string& name, const ParameterHeader& header,
                 const StackRequest& request, const StackResult& result, const std::string& notMeasuredAs)
{
    const bool differences = request.kind == StackKind::differences;
    const bool window = request.kind == StackKind::slope || request.kind == StackKind::mean;
    if (result.missingSamples > 0) {
        const auto columns = static_cast<std::uint64_t>(header.columns);
        out << "Spectroscopy file ends early: " << result.missingSamples << " of " << result.samples
            << (window ? " values not measured, written as " + notMeasuredAs : " samples written as 0") << " (from "
            << (differences ? "difference " : "image ") << imageName(result.firstMissingImage, differences)
            << ", line " << result.firstMissingPixel / columns << ", column " << result.firstMissingPixel % columns
            << ")" << std::endl;
    }
    const Contents contents = stackContents(request);
    out << "Done. File created as " << name << ": " << stackImages(request) << " " << contents.words << " ("
        << contents.which << ") of " << header.columns << " x " << header.rows << " pixels (columns x rows)"
        << std::endl;
}

// The name of the stack asked for, before any ".tif" or ".gwy".
std::string stackName(const StackArguments& asked)
{
    const std::string& number = asked.fileNumber;
    const bool whole = asked.wholeDataSet;
    switch (asked.kind) {
    case StackKind::differences:
        return whole ? differencesFileName(number) : differencesRangeFileName(number, asked.first, asked.last);
    case StackKind::slope:
        return whole ? slopeFileName(number, asked.halfWidth)
                     : slopeRangeFileName(number, asked.halfWidth, asked.first, asked.last);
    case StackKind::mean:
        return whole ? meanFileName(number, asked.halfWidth)
                     : meanRangeFileName(number, asked.halfWidth, asked.first, asked.last);
    case StackKind::images:
        break;
    }
    return whole ? stackFileName(number) : stackRangeFileName(number, asked.first, asked.last);
}

// What a stack of that kind holds.
SampleType stackSamples(StackKind kind)
{
    if (kind == StackKind::differences)
        return SampleType::signed16;
    return stackSampleBytes(kind) == 4 ? SampleType::float32 : SampleType::unsigned16;
}

// The stack as Gwyddion's volume: columns x rows x images, pixels one unit
// apart. z is the image number, or with a bias the bias in volts, rising as
// Gwyddion's axes do: a sweep downwards is stored from its last image on.
// A difference k + 1 minus k lies at image k, as a slope and a mean at
// their image; slopes are per volt there, per image step otherwise.
struct GwyStack {
    GwyVolume volume;
    bool reversed = false;
    double divisor = 1;
};

GwyStack gwyStack(const StackArguments& asked, const ParameterHeader& header, const StackRequest& request)
{
    GwyStack stack;
    GwyVolume& v = stack.volume;
    v.columns = static_cast<std::uint64_t>(header.columns);
    v.rows = static_cast<std::uint64_t>(header.rows);
    v.levels = stackImages(request);
    const Contents contents = stackContents(request);
    v.title = "Data set " + asked.fileNumber + ": " + contents.words + " " + contents.which;
    v.previewLevel = 0;
    const auto levels = static_cast<double>(v.levels);
    if (!asked.bias) {
        v.zOffset = static_cast<double>(request.first);
        v.zReal = levels;
        return stack;
    }
    const double step = biasStep(asked.biasStart, asked.biasEnd, header.imageCount);
    stack.reversed = step < 0;
    const std::int64_t lowest = stack.reversed ? request.first + static_cast<std::int64_t>(v.levels) - 1 : request.first;
    v.zOffset = imageBias(asked.biasStart, asked.biasEnd, header.imageCount, lowest);
    v.zReal = levels * std::fabs(step);
    v.zUnit = "V";
    if (request.kind == StackKind::slope) {
        stack.divisor = step;
        v.valueUnit = "V^-1";
    }
    return stack;
}

}  // namespace

int runStack(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& errors,
             bool showProgress)
{
    const ParsedArguments parsed = parseStackArguments(arguments);
    if (parsed.help) {
        out << stackUsage << std::flush;
        return 0;
    }
    if (!parsed.badUse.empty()) {
        errors << "citsconv-stack: " << parsed.badUse << std::endl << stackUsage << std::flush;
        return 2;
    }
    const StackArguments& asked = parsed.arguments;

    // Unbuffered: the stack is read in large pieces straight into its tiles.
    std::ifstream spectroscopy;
    spectroscopy.rdbuf()->pubsetbuf(nullptr, 0);
    ParameterHeader header;
    const DataSetStatus dataSet = openDataSet(asked.fileNumber, spectroscopy, header);
    if (dataSet != DataSetStatus::opened)
        return fail(errors, dataSetFailure(dataSet));

    // A difference and a line need two images; the mean of one image is that image.
    if (asked.kind == StackKind::differences && header.imageCount < 2)
        return fail(errors, "Only one CITS image in this data set: no differences");
    if (asked.kind == StackKind::slope && header.imageCount < 2)
        return fail(errors, "Only one CITS image in this data set: no slope");
    // Image 0 is the first and the last image: it cannot have both biases.
    if (asked.bias && header.imageCount < 2)
        return fail(errors, "Only one CITS image in this data set: no bias sweep");
    StackRequest request;
    request.first = asked.wholeDataSet ? 0 : imageNumberValue(asked.first);
    request.last = asked.wholeDataSet ? header.imageCount - 1 : imageNumberValue(asked.last);
    request.kind = asked.kind;
    request.halfWidth = asked.halfWidth;
    if (request.last >= header.imageCount)
        return fail(errors, "Not in range! CITS images available: 0-" + std::to_string(header.imageCount - 1));
    const std::string base = stackName(asked);
    const std::string name = asked.tiff ? tiffFileName(base) : asked.gwy ? gwyFileName(base) : base;

    TiffLayout layout;
    if (asked.tiff) {
        const TiffPlan plan = planTiff(static_cast<std::uint64_t>(header.columns),
                                       static_cast<std::uint64_t>(header.rows), stackImages(request),
                                       stackSamples(asked.kind), layout);
        if (plan == TiffPlan::noPixels)
            return fail(errors, "Images without pixels cannot be written as TIFF");
        if (plan == TiffPlan::imageTooLarge)
            return fail(errors, "Images of 4 GiB or more cannot be written as TIFF");
        request.offset = layout.dataOffset;
    }
    GwyStack volume;
    GwyLayout gwyLayout;
    if (asked.gwy) {
        volume = gwyStack(asked, header, request);
        const GwyPlan plan = planGwy(volume.volume, gwyLayout);
        if (plan == GwyPlan::noPixels)
            return fail(errors, "Images without pixels cannot be written as GWY");
        // Gwyddion reads no object of 2 GiB or more, and the file is one.
        if (plan == GwyPlan::tooLarge)
            return fail(errors, "Stacks of 2 GiB or more cannot be written as GWY (8 bytes a value)");
        // Not reached: the bias is finite and its two ends differ, so z has
        // a finite offset and a positive extent.
        if (plan != GwyPlan::planned)
            return fail(errors, "This bias sweep cannot be written as GWY");
    }

    // The copy is made and closed first, the stack moved into place before
    // it, so that a failure before the last move leaves neither.
    ProductFile copy;
    const CopyStatus copyStatus = prepareParameterCopy(asked.fileNumber, base, copy);
    if (copyStatus != CopyStatus::copied)
        return fail(errors, copyFailure(copyStatus));
    ProductFile stack;
    if (!stack.open(name))
        return fail(errors, "Can't open the output file");
    if (asked.tiff && !writeTiffFrame(stack.stream(), layout))
        return fail(errors, "Can't write the output file");
    if (asked.gwy && !writeGwyFrame(stack.stream(), gwyLayout))
        return fail(errors, "Can't write the output file");

    ProgressLine progress(errors, showProgress);
    const StackProgress shown = [&progress](std::uint64_t done, std::uint64_t total) {
        progress.update(done, total);
    };
    StackResult result;
    std::uint64_t notNumbers = 0;
    if (asked.gwy) {
        // The engine writes its samples from offset 0 as into a raw stack;
        // they reach the file as the volume's doubles, in Gwyddion's order.
        GwySampleStream values(stack.stream(), gwyLayout, stackSamples(asked.kind), volume.reversed, volume.divisor);
        std::ostream engineOutput(&values);
        result = writeStack(spectroscopy, engineOutput, header, request, shown);
        notNumbers = values.notNumbers();
    } else {
        result = writeStack(spectroscopy, stack.stream(), header, request, shown);
    }
    progress.clear();
    if (result.status == StackStatus::readFailed)
        return fail(errors, "Can't read spectroscopy file");
    if (result.status == StackStatus::writeFailed || !stack.commit())
        return fail(errors, "Can't write the output file");
    // What the volume holds as 0 for want of a number: the slopes and means
    // not measured (samples not measured are 0 in every stack).
    if (asked.gwy && (asked.kind == StackKind::slope || asked.kind == StackKind::mean))
        result.missingSamples = notNumbers;
    // Only the move of the complete copy is left to fail here. The stack,
    // complete and in place, may have replaced an earlier one: it stays.
    if (!copy.commit())
        return fail(errors, copyFailure(CopyStatus::writeFailed));
    reportStack(out, name, header, request, result, asked.gwy ? "0" : "NaN");
    out << "Parameter file copied as " << newParameterFileName(base) << std::endl;
    return 0;
}
