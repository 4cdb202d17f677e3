#pragma once

#include <string>
#include <vector>

// The parts of a query between its '&'s, in order: name, and value after
// the first '=' where there is one; taken as they stand, without decoding.
struct QueryPart {
    std::string name;
    std::string value;
    bool hasValue = false;
};

std::vector<QueryPart> queryParts(const std::string& query);

// The value of parameter `name` in a query string, or false when it is not
// there.
bool queryValue(const std::string& query, const std::string& name, std::string& value);
