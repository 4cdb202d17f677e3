#pragma once

#include "view/api/answers.hpp"

#include <iosfwd>
#include <string>

struct ServerSettings {
    unsigned short port = 0;  // 0: a free port that the system picks
    bool openBrowser = true;
};

// Serves the page and the interface of the data set on 127.0.0.1 until
// SIGINT, SIGTERM or SIGHUP (on Windows Ctrl-C, Ctrl-Break or the console
// closed). Prints the page's address with its token on `out` once it
// listens, and opens it in the browser through a file that only this user
// can read; reports a failure to start on `errors`. Returns 0 after a clean
// stop, 1 after reporting.
int serveDataSet(const ViewDataSet& dataSet, const ServerSettings& settings, std::ostream& out,
                 std::ostream& errors);
