#include "stack/arguments.hpp"

#include "dataset/names.hpp"
#include "products/measures/conductance.hpp"
#include "products/measures/lengths.hpp"

#include <algorithm>

namespace {

// Image numbers go up to 65534; anything longer is beyond every data set.
constexpr std::size_t maxImageNumberDigits = 5;
constexpr std::int64_t beyondEveryImage = 100000;

std::string withoutLeadingZeros(const std::string& digits)
{
    const std::size_t start = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    return digits.substr(start);
}

// Compares two digit strings by value, however long.
bool isGreater(const std::string& a, const std::string& b)
{
    const std::string x = withoutLeadingZeros(a);
    const std::string y = withoutLeadingZeros(b);
    return x.size() != y.size() ? x.size() > y.size() : x > y;
}

// The option that asks for a stack of that kind.
std::string optionOf(StackKind kind)
{
    return kind == StackKind::differences ? "--differences" : kind == StackKind::slope ? "--slope" : "--mean";
}

// The half-widths taken, for the reasons of a bad use.
std::string halfWidthRange()
{
    return "(1-" + std::to_string(maxHalfWidth) + ")";
}

// A half-width as typed, or 0 when it is none (no number, or outside 1 to maxHalfWidth).
std::int64_t halfWidthValue(const std::string& text)
{
    if (!isDecimalNumber(text) || isGreater(text, std::to_string(maxHalfWidth)))
        return 0;
    return std::stoll(withoutLeadingZeros(text));
}

}  // namespace

const char* const stackUsage =
    "Usage: citsconv-stack [--tiff | --gwy | --netcdf] [--bias START END]\n"
    "                      [--scan-size WIDTH HEIGHT]\n"
    "                      [--differences | --slope W | --mean W] N [FIRST LAST]\n"
    "Writes CITS images FIRST to LAST (all of them without a range) of data set N\n"
    "(files tpN and tsN) one after the other to tzN_stack (tzN_stack_FIRST-LAST),\n"
    "and copies the parameter file to tpN_stack (tpN_stack_FIRST-LAST).\n"
    "  --differences  image k+1 minus image k for k from FIRST to LAST-1 instead,\n"
    "                 to tzN_differences (tzN_differences_FIRST-LAST)\n"
    "  --slope W      image k as the least-squares slope of each pixel over images\n"
    "                 k-W to k+W (W from 1 to 65535) instead, in 32-bit floats,\n"
    "                 to tzN_slopeW (tzN_slopeW_FIRST-LAST)\n"
    "  --mean W       the mean over the same images instead, to tzN_meanW\n"
    "  --tiff         a TIFF file instead of raw samples, named with .tif added\n"
    "  --gwy          a volume file for Gwyddion instead, named with .gwy added\n"
    "  --netcdf       a NetCDF file (for xarray) instead, named with .nc added\n"
    "  --bias START END\n"
    "                 the bias of image 0 and of the data set's last image in\n"
    "                 volts (e.g. --bias -1 1): slopes per volt, images by bias\n"
    "  --scan-size WIDTH HEIGHT\n"
    "                 the scan's extent in nm, for the files' lengths\n"
    "  --help, -h     show this text\n";

ParsedArguments parseStackArguments(const std::vector<std::string>& arguments)
{
    ParsedArguments parsed;
    std::vector<std::string> numbers;
    bool options = true;
    for (std::size_t a = 0; a < arguments.size(); ++a) {
        const std::string& argument = arguments[a];
        if (!options || argument.size() < 2 || argument[0] != '-') {
            numbers.push_back(argument);
        } else if (argument == "--") {
            options = false;
        } else if (argument == "--help" || argument == "-h") {
            parsed.help = true;
        } else if (argument == "--tiff" || argument == "--gwy" || argument == "--netcdf") {
            StackArguments& asked = parsed.arguments;
            const std::string before = asked.tiff ? "--tiff" : asked.gwy ? "--gwy" : asked.netcdf ? "--netcdf" : "";
            if (!before.empty() && before != argument) {
                parsed.badUse = before + " and " + argument + " cannot be combined";
                return parsed;
            }
            (argument == "--tiff" ? asked.tiff : argument == "--gwy" ? asked.gwy : asked.netcdf) = true;
        } else if (argument == "--scan-size") {
            if (parsed.arguments.scanSize) {
                parsed.badUse = "--scan-size given twice";
                return parsed;
            }
            if (a + 2 >= arguments.size()) {
                parsed.badUse = "--scan-size without WIDTH and HEIGHT";
                return parsed;
            }
            const std::string& width = arguments[++a];
            const std::string& height = arguments[++a];
            parsed.badUse = parseScanSize(width, height, parsed.arguments.scanWidth, parsed.arguments.scanHeight);
            if (!parsed.badUse.empty())
                return parsed;
            parsed.arguments.scanSize = true;
        } else if (argument == "--bias") {
            if (parsed.arguments.bias) {
                parsed.badUse = "--bias given twice";
                return parsed;
            }
            if (a + 2 >= arguments.size()) {
                parsed.badUse = "--bias without START and END";
                return parsed;
            }
            const std::string& start = arguments[++a];
            const std::string& end = arguments[++a];
            parsed.badUse = parseBiasSweep(start, end, parsed.arguments.biasStart, parsed.arguments.biasEnd);
            if (!parsed.badUse.empty())
                return parsed;
            parsed.arguments.bias = true;
        } else if (argument == "--differences" || argument == "--slope" || argument == "--mean") {
            const StackKind kind = argument == "--differences" ? StackKind::differences
                                   : argument == "--slope"     ? StackKind::slope
                                                               : StackKind::mean;
            const StackKind asked = parsed.arguments.kind;
            // A second window would leave in doubt which one was meant, even the same one.
            if (asked == kind && kind != StackKind::differences) {
                parsed.badUse = argument + " given twice";
                return parsed;
            }
            if (asked != StackKind::images && asked != kind) {
                parsed.badUse = optionOf(asked) + " and " + argument + " cannot be combined";
                return parsed;
            }
            parsed.arguments.kind = kind;
            if (kind == StackKind::differences)
                continue;
            if (a + 1 == arguments.size()) {
                parsed.badUse = argument + " without a half-width " + halfWidthRange();
                return parsed;
            }
            const std::string& width = arguments[++a];
            parsed.arguments.halfWidth = halfWidthValue(width);
            if (parsed.arguments.halfWidth == 0) {
                parsed.badUse = "Not a half-width: \"" + width + "\" " + halfWidthRange();
                return parsed;
            }
        } else {
            parsed.badUse = "Unknown option: " + argument;
            return parsed;
        }
    }
    if (parsed.help)
        return parsed;
    if (numbers.size() != 1 && numbers.size() != 3) {
        parsed.badUse = numbers.empty() ? "No data set given" : "Wrong number of arguments";
        return parsed;
    }
    for (const std::string& number : numbers) {
        if (!isDecimalNumber(number)) {
            parsed.badUse = "Not a number: \"" + number + "\"";
            return parsed;
        }
    }
    if (numbers[0].size() > maxFileNumberDigits) {
        parsed.badUse = "File number of more than four digits: " + numbers[0];
        return parsed;
    }
    parsed.arguments.fileNumber = numbers[0];
    if (numbers.size() == 3) {
        if (isGreater(numbers[1], numbers[2])) {
            parsed.badUse = "First image after the last: " + numbers[1] + " " + numbers[2];
            return parsed;
        }
        if (parsed.arguments.kind == StackKind::differences && !isGreater(numbers[2], numbers[1])) {
            parsed.badUse = "Differences need two images at least: " + numbers[1] + " " + numbers[2];
            return parsed;
        }
        parsed.arguments.wholeDataSet = false;
        parsed.arguments.first = numbers[1];
        parsed.arguments.last = numbers[2];
    }
    return parsed;
}

std::int64_t imageNumberValue(const std::string& digits)
{
    const std::string value = withoutLeadingZeros(digits);
    if (value.size() > maxImageNumberDigits)
        return beyondEveryImage;
    return std::stoll(value);
}
