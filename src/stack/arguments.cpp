#include "stack/arguments.hpp"

#include "dataset/names.hpp"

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

}  // namespace

const char* const stackUsage =
    "Usage: citsconv-stack [--tiff] [--differences] N [FIRST LAST]\n"
    "Writes CITS images FIRST to LAST (all of them without a range) of data set N\n"
    "(files tpN and tsN) one after the other to tzN_stack (tzN_stack_FIRST-LAST),\n"
    "and copies the parameter file to tpN_stack (tpN_stack_FIRST-LAST).\n"
    "  --differences  image k+1 minus image k for k from FIRST to LAST-1 instead,\n"
    "                 to tzN_differences (tzN_differences_FIRST-LAST)\n"
    "  --tiff         a TIFF file instead of raw samples, named with .tif added\n"
    "  --help, -h     show this text\n";

ParsedArguments parseStackArguments(const std::vector<std::string>& arguments)
{
    ParsedArguments parsed;
    std::vector<std::string> numbers;
    bool options = true;
    for (const std::string& argument : arguments) {
        if (!options || argument.size() < 2 || argument[0] != '-') {
            numbers.push_back(argument);
        } else if (argument == "--") {
            options = false;
        } else if (argument == "--help" || argument == "-h") {
            parsed.help = true;
        } else if (argument == "--tiff") {
            parsed.arguments.tiff = true;
        } else if (argument == "--differences") {
            parsed.arguments.differences = true;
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
        if (parsed.arguments.differences && !isGreater(numbers[2], numbers[1])) {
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
