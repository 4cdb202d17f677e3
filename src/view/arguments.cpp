/*
 * Reads the viewer's command line into ParsedViewArguments. The result is either help alone, or
 * options and one data set number, in any order. The first problem stops the reading and sets
 * badUse to a one-line reason. A result without help and with an empty badUse always has a file
 * number. Bias and scan size are checked by parseBiasSweep and parseScanSize, and a flag is set
 * only once its values are stored.
 */
#include "view/arguments.hpp"

#include "dataset/names.hpp"
#include "products/measures/conductance.hpp"
#include "products/measures/lengths.hpp"

// The usage text lists the same options that parseViewArguments accepts.
const char* const viewUsage =
    "Usage: citsconv-view [--port P] [--no-browser] [--bias FIRST LAST]\n"
    "                     [--scan-size WIDTH HEIGHT] N\n"
    "Serves a page on 127.0.0.1 to browse the CITS images and spectra of data set N\n"
    "(files tpN and tsN), at port P or a free one, prints its address and opens it\n"
    "in the browser (not with --no-browser). Runs until Ctrl-C.\n"
    "  --bias FIRST LAST  the bias of the first and the last CITS image in volts\n"
    "                     (e.g. --bias -0.2 0.2): axes and slopes in volts too\n"
    "  --scan-size WIDTH HEIGHT\n"
    "                     the scan's extent in nm: lengths in nm, frequencies in 1/nm\n";

ParsedViewArguments parseViewArguments(const std::vector<std::string>& arguments)
{
    ParsedViewArguments parsed;
    // Help counts only as the sole argument. With others, "--help" or "-h" is an unknown option.
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        parsed.help = true;
        return parsed;
    }
    bool portGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--no-browser") {
            parsed.arguments.openBrowser = false;
        } else if (argument == "--port") {
            if (portGiven) {
                parsed.badUse = "--port given twice";
                return parsed;
            }
            if (i + 1 == arguments.size()) {
                parsed.badUse = "--port without a port";
                return parsed;
            }
            const std::string& port = arguments[++i];
            // At most five digits keeps stoul within range before the 65535 test. "70000" passes
            // the length check but fails the value check.
            if (!isDecimalNumber(port) || port.size() > 5 || std::stoul(port) > 65535) {
                parsed.badUse = "Not a port: \"" + port + "\"";
                return parsed;
            }
            parsed.arguments.port = static_cast<unsigned short>(std::stoul(port));
            portGiven = true;
        } else if (argument == "--bias") {
            if (parsed.arguments.bias) {
                parsed.badUse = "--bias given twice";
                return parsed;
            }
            // Two values must follow: with three arguments and "--bias" at index 1, only one is
            // left, and 3 >= 3 rejects it.
            if (i + 2 >= arguments.size()) {
                parsed.badUse = "--bias without FIRST and LAST";
                return parsed;
            }
            const std::string& first = arguments[++i];
            const std::string& last = arguments[++i];
            // On a bad value, badUse holds the reason that parseBiasSweep gives.
            parsed.badUse = parseBiasSweep(first, last, parsed.arguments.biasFirst, parsed.arguments.biasLast);
            if (!parsed.badUse.empty())
                return parsed;
            parsed.arguments.bias = true;
        } else if (argument == "--scan-size") {
            if (parsed.arguments.scanSize) {
                parsed.badUse = "--scan-size given twice";
                return parsed;
            }
            if (i + 2 >= arguments.size()) {
                parsed.badUse = "--scan-size without WIDTH and HEIGHT";
                return parsed;
            }
            const std::string& width = arguments[++i];
            const std::string& height = arguments[++i];
            parsed.badUse = parseScanSize(width, height, parsed.arguments.scanWidth, parsed.arguments.scanHeight);
            if (!parsed.badUse.empty())
                return parsed;
            parsed.arguments.scanSize = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            parsed.badUse = "Unknown option: " + argument;
            return parsed;
        } else if (!parsed.arguments.fileNumber.empty()) {
            parsed.badUse = "More than one data set given";
            return parsed;
        } else if (!isDecimalNumber(argument)) {
            parsed.badUse = "Not a number: \"" + argument + "\"";
            return parsed;
        } else if (argument.size() > maxFileNumberDigits) {
            parsed.badUse = "File number of more than four digits: " + argument;
            return parsed;
        } else {
            parsed.arguments.fileNumber = argument;
        }
    }
    // Options alone, with no number, still fail.
    if (parsed.arguments.fileNumber.empty())
        parsed.badUse = "No data set given";
    return parsed;
}
