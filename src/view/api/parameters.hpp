#pragma once


#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The parameters of a query, in order; an empty reason when they are well
// formed.
struct Query {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string badUse;
};

// Splits a query into its parameters, every one of them `known` or one that
// every request takes (`bias`, `scan_size`: see calibrationParameters), none
// given twice; `token`, the server's, passes unread.
Query splitQuery(const std::string& query, const std::vector<std::string>& known);

// The value of parameter `name`, or null when it is not given.
const std::string* findParameter(const Query& query, const std::string& name);

// Reads parameter `name` as decimal digits for a value from `lowest` to
// `highest`; an empty reason when it is one.
std::string numberParameter(const Query& query, const std::string& name, std::int64_t lowest,
                            std::int64_t highest, std::int64_t& value);

// Reads the half-width of a window, 1 to maxHalfWidth, where it is given;
// an empty reason when it is well formed.
std::string windowParameter(const Query& query, std::int64_t& halfWidth);

// What every request may say of the measurement: the bias of its sweep and
// the scan's extent, each the server's unless the request names it.
struct Calibration {
    bool bias = false;
    double biasFirst = 0;  // volts at image 0
    double biasLast = 0;   // volts at image n - 1
    bool scanSize = false;
    double scanWidth = 0;  // nm
    double scanHeight = 0;
};

// Reads `bias=FIRST,LAST` (volts, two different decimal numbers) and
// `scan_size=WIDTH,HEIGHT` (nm, decimal numbers above 0) into `calibration`
// where given; an empty value says there is none.
std::string calibrationParameters(const Query& query, Calibration& calibration);
