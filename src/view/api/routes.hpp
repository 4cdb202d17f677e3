#pragma once

#include "view/api/answers.hpp"
#include "view/api/service.hpp"
#include "view/http/answer.hpp"
#include "view/http/handler.hpp"

#include <string>

// The interface's paths: the only place they are written. A path is taken
// by its own entry, else by the first entry for a prefix of it; the last
// entry, for "/", takes every path (the page's files, or 404).
struct ApiRoute {
    const char* path;
    bool prefix;      // taken for every path that starts with `path`
    bool needsToken;  // the path serves data
    bool onIoThread;  // answered from memory, at once
    // Made in a few milliseconds as a rule, what the page needs at every
    // step (a worker is kept for these: see HttpSettings::smallWorkers).
    bool small;
    bool tiff;  // the product's TIFF file rather than its raw bytes
    Answer (*answer)(ViewService& service, const ApiCall& call);
};

const ApiRoute& findRoute(const std::string& path);

// Plans the answer to a GET of `path` with the query string `query`, whose
// work stops once `cancel` is set.
Answer planAnswer(ViewService& service, const std::string& path, const std::string& query, const Cancel& cancel);

// What the server answers the interface with.
Handler apiHandler(ViewService& service);
