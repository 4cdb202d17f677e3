#pragma once

#include <string>
#include <vector>

// What citsconv-view was asked for: a data set, a port (0: the system picks
// a free one) and whether to open the browser.
struct ViewArguments {
    std::string fileNumber;
    unsigned short port = 0;
    bool openBrowser = true;
    bool bias = false;     // --bias FIRST LAST given:
    double biasFirst = 0;  // volts at image 0
    double biasLast = 0;   // volts at image n - 1
    bool scanSize = false;  // --scan-size WIDTH HEIGHT given:
    double scanWidth = 0;   // nm
    double scanHeight = 0;
};

// The arguments, or why they are a bad use (empty when they are not).
struct ParsedViewArguments {
    ViewArguments arguments;
    bool help = false;  // --help or -h alone
    std::string badUse;
};

// Takes --help or -h alone, or [--port P] [--no-browser] [--bias FIRST LAST]
// [--scan-size WIDTH HEIGHT] N in any order: N of one to four digits, P of
// digits up to 65535, FIRST and LAST two different decimal numbers, WIDTH
// and HEIGHT decimal numbers above 0.
ParsedViewArguments parseViewArguments(const std::vector<std::string>& arguments);

extern const char* const viewUsage;
