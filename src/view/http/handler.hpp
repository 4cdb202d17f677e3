#pragma once

#include "view/http/answer.hpp"

#include <functional>
#include <string>

// How the server takes a request for a path: whether it needs the token,
// whether its answer is planned on the I/O thread (an answer from memory,
// at once) or by a worker (one that opens files), and whether its work is
// small (a few milliseconds as a rule), which a worker of their own takes
// before the long work of other answers (see HttpSettings::smallWorkers).
struct Route {
    bool needsToken = true;
    bool onIoThread = false;
    bool small = false;
};

// What the server answers with. It knows no path of its own: `route` tells
// how a path is taken, `plan` plans the answer to a GET of `path` with the
// query string `query` (without the "?"; a parameter `token` is the
// server's and passes unread). `plan` may throw: on a worker, out of memory
// is a 503 and anything else a 500; on the I/O thread the connection ends.
// `cancel` is set once the client has gone: the plan, and the answer's
// `make`, which keeps it, stop their work when they see it.
struct Handler {
    std::function<Route(const std::string& path)> route;
    std::function<Answer(const std::string& path, const std::string& query, const Cancel& cancel)> plan;
};
