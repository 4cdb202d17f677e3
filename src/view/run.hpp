#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// One run of citsconv-view with its arguments (the program name left out):
// checks the data set, then serves it until stopped. Asked for help, writes
// the usage on `out`. Returns 0 after help or a clean stop, 1 after a
// failure and 2 after a bad use, both reported on `errors`.
int runView(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& errors);
