/*
 * Splits a query on '&' into parts, names and values as they stand, and looks up a parameter by
 * its exact name.
 */
#include "view/http/query.hpp"

#include <algorithm>

std::vector<QueryPart> queryParts(const std::string& query)
{
    std::vector<QueryPart> parts;
    // The `<=` keeps a last, empty part: "a=1&" gives "a"/"1" and then an empty name; an empty
    // query gives none.
    for (std::size_t start = 0; !query.empty() && start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string part = query.substr(start, end - start);
        const std::size_t equals = part.find('=');
        parts.push_back({part.substr(0, equals), equals == std::string::npos ? "" : part.substr(equals + 1),
                         equals != std::string::npos});
        start = end + 1;
    }
    return parts;
}

bool queryValue(const std::string& query, const std::string& name, std::string& value)
{
    // The first part with an '=' wins; a bare name is passed over.
    for (const QueryPart& part : queryParts(query))
        if (part.hasValue && part.name == name) {
            value = part.value;
            return true;
        }
    return false;
}
