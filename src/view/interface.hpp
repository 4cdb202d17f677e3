#pragma once

#include "dataset/header.hpp"
#include "view/image_cache.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The data set that a viewer serves, as found when it started.
struct ViewDataSet {
    std::string fileNumber;
    std::string spectroscopyFile;
    ParameterHeader header;
    bool bias = false;      // the bias of the sweep is known:
    double biasFirst = 0;   // volts at image 0
    double biasLast = 0;    // volts at image n - 1
};

// What the server sends for a request, before the HTTP framing: a status,
// headers of its own, and a body: `body` followed by the image `image`, or
// else written by `write` (exactly `length` bytes; false when that failed
// halfway, after which the connection can only be closed). `hold` keeps
// what the answer needs until it is sent.
struct ViewAnswer {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    CachedImage image;
    std::function<bool(std::ostream&)> write;
    std::uint64_t length = 0;
    std::shared_ptr<void> hold;
};

// Answers a GET of `path` with the query string `query` (without the "?";
// a parameter `token` is the server's and passes here unread): the page's
// files, and the interface under /api/. An unknown path gets 404, a bad
// parameter 400 with a one-line reason.
ViewAnswer answerRequest(const ViewDataSet& dataSet, ImageCache& cache, const std::string& path,
                         const std::string& query);

// The value of parameter `name` in a query string, or false when it is not
// there; taken as it stands, without decoding.
bool queryValue(const std::string& query, const std::string& name, std::string& value);
