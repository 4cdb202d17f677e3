#pragma once

#include "dataset/header.hpp"
#include "view/api/image_cache.hpp"
#include "system/system.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The data set that a viewer serves: the names of its files, and the bias
// of its sweep where one was given.
struct ViewDataSet {
    std::string fileNumber;
    std::string parameterFile;
    std::string spectroscopyFile;
    bool bias = false;      // the bias of the sweep is known:
    double biasFirst = 0;   // volts at image 0
    double biasLast = 0;    // volts at image n - 1
};

// What the answers of one server share: the data set, the layout that its
// parameter file gave when last read (read again whenever the file's
// identity changes), and the image cache.
struct ViewService {
    ViewDataSet dataSet;
    ImageCache cache;
    // Runs a job after the answers under way, off the I/O thread: how
    // blocks are made ahead. Unset: none are.
    std::function<void(std::function<void()>)> background;

    std::mutex parameterMutex;
    bool parameterRead = false;
    FileIdentity parameterIdentity;
    ParameterHeader header;
};

// The length of a body that is known only once made.
constexpr std::uint64_t unknownLength = ~std::uint64_t{0};

// What the server sends for a request, before the HTTP framing: a status,
// headers of its own, and a body: `body` as it stands, or else made by
// `make`, off the server's I/O thread and piece by piece, so that the
// memory an answer holds while its client reads it is one piece.
// make(at, into, made) writes the body's bytes from byte `at` on into
// `into`, which has room for pieceBytes of them, sets `made` to their count
// (at least one while any remain; `at` is where the pieces made before
// end), and returns an empty text, or the reason why they cannot be made
// (after the first piece, the connection can only be cut). `length` is the
// body's length, or unknownLength when the first piece is the whole body.
struct ViewAnswer {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::function<std::string(std::uint64_t at, char* into, std::uint64_t& made)> make;
    std::uint64_t length = 0;
    std::uint64_t pieceBytes = 0;
};

// Plans the answer to a GET of `path` with the query string `query`
// (without the "?"; a parameter `token` is the server's and passes here
// unread): the page's files, and the interface under /api/. An unknown path
// gets 404, a bad parameter 400 with a one-line reason, a data set that
// cannot be read now 500 with the reason. Opens the data set's files (never
// blocking on one that is not a regular file) but reads no samples: those
// are read by `make`.
ViewAnswer planAnswer(ViewService& service, const std::string& path, const std::string& query);

// The whole answer, every piece made: planAnswer and its pieces, one after
// the other, for small data sets and tests.
ViewAnswer answerRequest(ViewService& service, const std::string& path, const std::string& query);

// The value of parameter `name` in a query string, or false when it is not
// there; taken as it stands, without decoding.
bool queryValue(const std::string& query, const std::string& name, std::string& value);
