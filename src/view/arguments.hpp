#pragma once

#include <string>
#include <vector>

// What citsconv-view was asked for: a data set, a port (0: the system picks
// a free one) and whether to open the browser.
struct ViewArguments {
    std::string fileNumber;
    unsigned short port = 0;
    bool openBrowser = true;
};

// The arguments, or why they are a bad use (empty when they are not).
struct ParsedViewArguments {
    ViewArguments arguments;
    bool help = false;  // --help or -h alone
    std::string badUse;
};

// Takes --help or -h alone, or [--port P] [--no-browser] N in any order:
// N of one to four digits, P of digits up to 65535.
ParsedViewArguments parseViewArguments(const std::vector<std::string>& arguments);

extern const char* const viewUsage;
