#include "view/api/parameters.hpp"

#include "dataset/names.hpp"
#include "products/measures/conductance.hpp"
#include "view/http/query.hpp"

#include <algorithm>

Query splitQuery(const std::string& query, const std::vector<std::string>& known)
{
    Query parsed;
    for (const QueryPart& part : queryParts(query)) {
        if (part.name == "token")
            continue;
        if (std::find(known.begin(), known.end(), part.name) == known.end()) {
            parsed.badUse = "Unknown parameter: " + part.name.substr(0, 40);
            return parsed;
        }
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
    if (findParameter(query, "window") == nullptr)
        return "";
    return numberParameter(query, "window", 1, maxHalfWidth, halfWidth);
}

std::string biasParameter(const Query& query, SpectrumColumns& columns)
{
    const std::string* text = findParameter(query, "bias");
    if (text == nullptr)
        return "";
    const std::size_t comma = text->find(',');
    double first = 0;
    double last = 0;
    if (comma == std::string::npos || !parseVolts(text->substr(0, comma), first) ||
        !parseVolts(text->substr(comma + 1), last))
        return "Not a bias: bias=" + text->substr(0, 60) + " (FIRST,LAST in volts)";
    if (first == last)
        return "No sweep: bias=" + text->substr(0, 60) + " (FIRST and LAST the same)";
    columns.bias = true;
    columns.biasFirst = first;
    columns.biasLast = last;
    return "";
}
