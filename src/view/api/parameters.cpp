/*
 * Parses a request's query into named values, then reads numbers, window half-widths and
 * calibration from it. splitQuery checks names and repeats once, in query order. The other
 * functions look values up by name in its result. Each gives back an empty text when the value is
 * well formed, else the reason to answer with.
 */
#include "view/api/parameters.hpp"

#include "dataset/names.hpp"
#include "products/measures/conductance.hpp"
#include "products/measures/lengths.hpp"
#include "view/http/query.hpp"

#include <algorithm>

Query splitQuery(const std::string& query, const std::vector<std::string>& known)
{
    Query parsed;
    for (const QueryPart& part : queryParts(query)) {
        // The token is passed over before any check, so it is never refused as unknown nor counted
        // as given twice.
        if (part.name == "token")
            continue;
        // bias and scan_size pass for every request, whatever `known` lists.
        if (part.name != "bias" && part.name != "scan_size" &&
            std::find(known.begin(), known.end(), part.name) == known.end()) {
            // The name is cut to 40 characters, so a long name cannot make a long answer.
            parsed.badUse = "Unknown parameter: " + part.name.substr(0, 40);
            return parsed;
        }
        // The first repeat stops the split, with the parameters taken so far left in `parsed`.
        for (const auto& earlier : parsed.parameters)
            if (earlier.first == part.name) {
                parsed.badUse = "Parameter given twice: " + part.name;
                return parsed;
            }
        parsed.parameters.emplace_back(part.name, part.value);
    }
    return parsed;
}

const std::string* findParameter(const Query& query, const std::string& name)
{
    // The first of that name, which is the only one once splitQuery has passed the query.
    for (const auto& parameter : query.parameters)
        if (parameter.first == name)
            return &parameter.second;
    return nullptr;
}

std::string numberParameter(const Query& query, const std::string& name, std::int64_t lowest,
                            std::int64_t highest, std::int64_t& value)
{
    const std::string* text = findParameter(query, name);
    if (text == nullptr)
        return "Missing parameter: " + name;
    if (!isDecimalNumber(*text))
        return "Not a number: " + name + "=" + text->substr(0, 40);
    // Leading zeros do not count towards the limit: "000123" gives significant 3 and 3 digits;
    // "000" gives 3 from the min with npos, 0 digits, and parses as 0. Ten digits at most keeps
    // stoll within int64, so it never overflows here.
    const std::size_t significant = std::min(text->find_first_not_of('0'), text->size());
    // Anything longer than ten digits is beyond every range here.
    const std::int64_t parsed = text->size() - significant > 10 ? highest + 1 : std::stoll(*text);
    if (parsed < lowest || parsed > highest)
        return "Out of range: " + name + "=" + text->substr(0, 40) + " (" + std::to_string(lowest) + "-" +
               std::to_string(highest) + ")";
    value = parsed;
    return "";
}

std::string windowParameter(const Query& query, std::int64_t& halfWidth)
{
    // An absent window is no error and leaves halfWidth as the caller set it.
    if (findParameter(query, "window") == nullptr)
        return "";
    return numberParameter(query, "window", 1, maxHalfWidth, halfWidth);
}

namespace {

// FIRST,LAST or WIDTH,HEIGHT: the two texts around the comma.
bool pair(const std::string& text, std::string& first, std::string& second)
{
    // Splits at the first comma only: "1,2,3" gives "1" and "2,3", which the value parsers then
    // judge.
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    first = text.substr(0, comma);
    second = text.substr(comma + 1);
    return true;
}

std::string biasParameter(const std::string& text, Calibration& calibration)
{
    // Cleared first, so an empty or refused value leaves no bias from the request.
    calibration.bias = false;
    if (text.empty())
        return "";
    std::string first;
    std::string last;
    double a = 0;
    double b = 0;
    if (!pair(text, first, last) || !parseVolts(first, a) || !parseVolts(last, b))
        return "Not a bias: bias=" + text.substr(0, 60) + " (FIRST,LAST in volts)";
    if (a == b)
        return "No sweep: bias=" + text.substr(0, 60) + " (FIRST and LAST the same)";
    calibration.bias = true;
    calibration.biasFirst = a;
    calibration.biasLast = b;
    return "";
}

std::string scanSizeParameter(const std::string& text, Calibration& calibration)
{
    calibration.scanSize = false;
    if (text.empty())
        return "";
    std::string width;
    std::string height;
    // parseScanSize reports failure as a non-empty reason; that reason is dropped for one that
    // names the whole value.
    if (!pair(text, width, height) ||
        !parseScanSize(width, height, calibration.scanWidth, calibration.scanHeight).empty())
        return "Not a scan size: scan_size=" + text.substr(0, 60) + " (WIDTH,HEIGHT in nm above 0)";
    calibration.scanSize = true;
    return "";
}

}  // namespace

std::string calibrationParameters(const Query& query, Calibration& calibration)
{
    const std::string* bias = findParameter(query, "bias");
    const std::string* scanSize = findParameter(query, "scan_size");
    // An absent bias leaves its flag as the caller set it; a refused bias stops before scan_size
    // is read, leaving that flag untouched too.
    std::string reason = bias == nullptr ? "" : biasParameter(*bias, calibration);
    if (reason.empty() && scanSize != nullptr)
        reason = scanSizeParameter(*scanSize, calibration);
    return reason;
}
