#include "stack/run.hpp"

#include "dataset/header.hpp"
#include "dataset/names.hpp"
#include "dataset/open.hpp"
#include "products/catalogue.hpp"
#include "products/files/parameter_copy.hpp"
#include "products/files/product_file.hpp"
#include "stack/arguments.hpp"
#include "stack/progress.hpp"

#include <fstream>
#include <ostream>

namespace {

int fail(std::ostream& errors, const std::string& reason)
{
    errors << "citsconv-stack: " << reason << std::endl;
    return 1;
}

// notMeasuredAs: what a slope or mean not measured was written as, "NaN" or "0".
void reportStack(std::ostream& out, const ProductPlan& plan, const StackResult& result, const std::string& notMeasuredAs)
{
    const ParameterHeader& header = plan.header;
    const StackKind kind = plan.request.stack;
    const bool differences = kind == StackKind::differences;
    const bool window = kind == StackKind::slope || kind == StackKind::mean;
    if (result.missingSamples > 0) {
        const auto columns = static_cast<std::uint64_t>(header.columns);
        out << "Spectroscopy file ends early: " << result.missingSamples << " of " << result.samples
            << (window ? " values not measured, written as " + notMeasuredAs : " samples written as 0") << " (from "
            << (differences ? "difference " : "image ") << stackImageName(result.firstMissingImage, differences)
            << ", line " << result.firstMissingPixel / columns << ", column " << result.firstMissingPixel % columns
            << ")" << std::endl;
    }
    out << "Done. File created as " << plan.name << ": " << plan.images << " " << plan.contents << " ("
        << plan.which << ") of " << header.columns << " x " << header.rows << " pixels (columns x rows)"
        << std::endl;
}

ProductRequest productRequest(const StackArguments& asked)
{
    ProductRequest request;
    request.kind = ProductKind::stack;
    request.frame = asked.tiff     ? ProductFrame::tiff
                    : asked.gwy    ? ProductFrame::gwy
                    : asked.netcdf ? ProductFrame::netcdf
                                   : ProductFrame::raw;
    request.fileNumber = asked.fileNumber;
    request.stack = asked.kind;
    request.halfWidth = asked.halfWidth;
    request.wholeDataSet = asked.wholeDataSet;
    if (!asked.wholeDataSet) {
        request.first = imageNumberValue(asked.first);
        request.last = imageNumberValue(asked.last);
        request.firstText = asked.first;
        request.lastText = asked.last;
    }
    request.bias = asked.bias;
    request.biasFirst = asked.biasStart;
    request.biasLast = asked.biasEnd;
    request.scanSize = asked.scanSize;
    request.scanWidth = asked.scanWidth;
    request.scanHeight = asked.scanHeight;
    return request;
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

    const ProductPlan plan = planProduct(productRequest(asked), header);
    if (plan.status != ProductStatus::planned)
        return fail(errors, plan.reason);

    // The copy is made and closed first, the stack moved into place before
    // it, so that a failure before the last move leaves neither.
    ProductFile copy;
    const CopyStatus copyStatus = prepareParameterCopy(asked.fileNumber, plan.baseName, copy);
    if (copyStatus != CopyStatus::copied)
        return fail(errors, copyFailure(copyStatus));
    ProductFile stack;
    if (!stack.open(plan.name))
        return fail(errors, "Can't open the output file");

    ProgressLine progress(errors, showProgress);
    const StackProgress shown = [&progress](std::uint64_t done, std::uint64_t total) {
        progress.update(done, total);
    };
    const StackResult result = writeStackFile(plan, spectroscopy, stack.stream(), shown);
    progress.clear();
    if (result.status == StackStatus::readFailed)
        return fail(errors, "Can't read spectroscopy file");
    if (result.status == StackStatus::writeFailed || !stack.commit())
        return fail(errors, "Can't write the output file");
    // Only the move of the complete copy is left to fail here. The stack,
    // complete and in place, may have replaced an earlier one: it stays.
    if (!copy.commit())
        return fail(errors, copyFailure(CopyStatus::writeFailed));
    reportStack(out, plan, result, asked.gwy ? "0" : "NaN");
    out << "Parameter file copied as " << newParameterFileName(plan.baseName) << std::endl;
    return 0;
}
