#include "stack/run.hpp"

#include "dataset/header.hpp"
#include "dataset/names.hpp"
#include "dataset/open.hpp"
#include "products/parameter_copy.hpp"
#include "products/product_file.hpp"
#include "products/tiff.hpp"
#include "stack/arguments.hpp"
#include "stack/progress.hpp"
#include "products/stack.hpp"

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

void reportStack(std::ostream& out, const std::string& name, const ParameterHeader& header,
                 const StackRequest& request, const StackResult& result)
{
    const bool differences = request.kind == StackKind::differences;
    const bool window = request.kind == StackKind::slope || request.kind == StackKind::mean;
    if (result.missingSamples > 0) {
        const auto columns = static_cast<std::uint64_t>(header.columns);
        out << "Spectroscopy file ends early: " << result.missingSamples << " of " << result.samples
            << (window ? " values not measured, written as NaN" : " samples written as 0") << " (from "
            << (differences ? "difference " : "image ") << imageName(result.firstMissingImage, differences)
            << ", line " << result.firstMissingPixel / columns << ", column " << result.firstMissingPixel % columns
            << ")" << std::endl;
    }
    out << "Done. File created as " << name << ": " << stackImages(request);
    if (differences)
        out << " difference images (" << imageName(request.first + 1, true) << " to "
            << imageName(request.last, true) << ")";
    else if (window)
        out << (request.kind == StackKind::slope ? " slope maps (" : " window-mean maps (") << request.first << "-"
            << request.last << ", window k-" << request.halfWidth << " to k+" << request.halfWidth << ")";
    else
        out << " CITS images (" << request.first << "-" << request.last << ")";
    out << " of " << header.columns << " x " << header.rows << " pixels (columns x rows)" << std::endl;
}

// The name of the stack asked for, before any ".tif".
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

// What a TIFF stack of that kind holds.
TiffSamples tiffSamples(StackKind kind)
{
    if (kind == StackKind::differences)
        return TiffSamples::signed16;
    return stackSampleBytes(kind) == 4 ? TiffSamples::float32 : TiffSamples::unsigned16;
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
    StackRequest request;
    request.first = asked.wholeDataSet ? 0 : imageNumberValue(asked.first);
    request.last = asked.wholeDataSet ? header.imageCount - 1 : imageNumberValue(asked.last);
    request.kind = asked.kind;
    request.halfWidth = asked.halfWidth;
    if (request.last >= header.imageCount)
        return fail(errors, "Not in range! CITS images available: 0-" + std::to_string(header.imageCount - 1));
    const std::string base = stackName(asked);
    const std::string name = asked.tiff ? tiffFileName(base) : base;

    TiffLayout layout;
    if (asked.tiff) {
        const TiffPlan plan = planTiff(static_cast<std::uint64_t>(header.columns),
                                       static_cast<std::uint64_t>(header.rows), stackImages(request),
                                       tiffSamples(asked.kind), layout);
        if (plan == TiffPlan::noPixels)
            return fail(errors, "Images without pixels cannot be written as TIFF");
        if (plan == TiffPlan::imageTooLarge)
            return fail(errors, "Images of 4 GiB or more cannot be written as TIFF");
        request.offset = layout.dataOffset;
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

    ProgressLine progress(errors, showProgress);
    const StackResult result = writeStack(spectroscopy, stack.stream(), header, request,
                                          [&progress](std::uint64_t done, std::uint64_t total) {
                                              progress.update(done, total);
                                          });
    progress.clear();
    if (result.status == StackStatus::readFailed)
        return fail(errors, "Can't read spectroscopy file");
    if (result.status == StackStatus::writeFailed || !stack.commit())
        return fail(errors, "Can't write the output file");
    // Only the move of the complete copy is left to fail here. The stack,
    // complete and in place, may have replaced an earlier one: it stays.
    if (!copy.commit())
        return fail(errors, copyFailure(CopyStatus::writeFailed));
    reportStack(out, name, header, request, result);
    out << "Parameter file copied as " << newParameterFileName(base) << std::endl;
    return 0;
}
