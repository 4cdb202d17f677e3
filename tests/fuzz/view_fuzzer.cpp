// Fuzz target: citsconv-view's handling of a request, without a socket.
//
// The request's head (method, target with its query, the Host and
// X-Citsconv-Token fields, whether a body is announced) goes through the
// access decision, and a request let through is planned by planAnswer and made
// on two small data sets in a scratch folder: one whole, one whose
// spectroscopy file ends inside a pixel. Checked for every input:
//
// - nothing is let through without exactly one Host field naming this
//   server, a request with a body never, a method other than GET or HEAD
//   never, and nothing under /api/ without the token (the sole token field,
//   or else a token= of the query), whatever the interface's table says;
// - every refusal and every failure is one line, with a status of its kind;
// - an image or difference served is byte for byte what the image writers
//   make of the file (so the cache, in whatever order the images are asked
//   for, serves what a conversion would write), a map is as large as the
//   image, and only the page's own files are served outside /api/.
//
// A third data set has its parameter file written anew before each request
// that asks for it, with a layout of the input's (zero or 65535 columns,
// rows or images among them), as a measurement program rewrites it under a
// running viewer: a layout without pixels or images is refused with its
// reason by every answer that needs it, any other is served, and an answer
// too large to make whole here is planned and its first piece made.
//
// Input: [flags] then, with flag 32, the third data set's columns, rows and
// images (16 bits each, most significant byte first), then up to three
// fields separated by '\n': the target, the Host value, the X-Citsconv-Token
// value. In each field "@T" stands for the server's token and "@H" for its
// host, so that the fuzzer reaches both sides of every check. Flags: 1 a
// Host field, 2 a second one, 4 a token field, 8 a second one, 16 a method
// other than GET or HEAD, 32 the data set of the input's layout, 64 a body
// announced, 128 the data set that ends early.

#include "dataset/header.hpp"
#include "products/engine/image.hpp"
#include "view/api/image_cache.hpp"
#include "view/api/routes.hpp"
#include "view/api/service.hpp"
#include "view/http/access.hpp"
#include "view/http/query.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char* const host = "127.0.0.1:8080";

struct Served {
    ParameterHeader header;
    std::string spectroscopyFile;
    std::unique_ptr<ViewService> service;
};

Served dataSets[3];
fs::path scratch;

void removeScratch()
{
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush())
        fail("cannot write", path.string());
}

std::string parameterFile(std::int64_t columns, std::int64_t rows, std::int64_t images)
{
    std::string bytes(200, '\x5a');
    const auto put = [&bytes](std::size_t at, std::int64_t value) {
        bytes[at] = static_cast<char>(value >> 8);
        bytes[at + 1] = static_cast<char>(value & 0xFF);
    };
    put(30, columns);
    put(34, rows);
    put(166, images);
    return bytes;
}

std::string replaced(std::string text)
{
    for (std::size_t at = 0; (at = text.find("@T", at)) != std::string::npos; at += 64)
        text.replace(at, 2, token);
    for (std::size_t at = 0; (at = text.find("@H", at)) != std::string::npos; at += 14)
        text.replace(at, 2, host);
    return text;
}

bool oneLine(const std::string& body)
{
    return !body.empty() && body.back() == '\n' && body.find('\n') == body.size() - 1;
}

// The third data set's parameter file, replaced (a new file, so that the
// viewer sees another file whatever the clock's resolution).
void writeLayout(Served& served, std::int64_t columns, std::int64_t rows, std::int64_t images)
{
    const std::string path = served.service->dataSet.parameterFile;
    writeFile(path + ".new", parameterFile(columns, rows, images));
    std::error_code failed;
    fs::rename(path + ".new", path, failed);
    if (failed)
        fail("cannot replace", path);
    served.header.columns = columns;
    served.header.rows = rows;
    served.header.imageCount = images;
}

// Why the viewer refuses a layout, or nullptr.
const char* unusable(const ParameterHeader& header)
{
    if (header.imageCount == 0)
        return "No CITS images in this data set";
    if (header.columns == 0 || header.rows == 0)
        return "No pixels in this data set";
    return nullptr;
}

// An answer is made whole up to this size; a larger one, planned for a
// layout of the input's, only its first piece.
constexpr std::uint64_t largestWhole = std::uint64_t{1} << 20;

Answer madeHere(ViewService& service, const std::string& path, const std::string& query, bool& whole)
{
    Answer answer = planAnswer(service, path, query, Cancel());
    whole = !answer.make || answer.length == unknownLength || answer.length <= largestWhole;
    if (whole)
        return madeWhole(answer);
    // A piece holds at most a cached image (a quarter of a room), or a
    // megabyte of lines or points, with a frame of a few kilobytes.
    if (answer.pieceBytes > std::max(imageCacheBytes / 4, largestWhole) + (std::uint64_t{1} << 16))
        fail("a piece past the bound", path + "?" + query + " " + std::to_string(answer.pieceBytes));
    std::vector<char> piece(static_cast<std::size_t>(answer.pieceBytes));
    std::uint64_t made = 0;
    const std::string failure = answer.make(0, piece.data(), made);
    if (!failure.empty())
        return textAnswer(500, failure);
    if (made == 0 || made > answer.pieceBytes)
        fail("first piece", path + "?" + query);
    answer.body.assign(piece.data(), static_cast<std::size_t>(made));
    answer.make = nullptr;
    return answer;
}

// What the image writers make of the data set's file.
std::string writtenImage(const Served& served, std::int64_t k, std::int64_t minus, bool difference)
{
    std::ifstream spectroscopy(served.spectroscopyFile, std::ios::binary);
    std::ostringstream image;
    const ImageResult result = difference ? writeDifferenceImage(spectroscopy, image, served.header, k, minus)
                                          : writeSingleImage(spectroscopy, image, served.header, k);
    if (result.status != ImageStatus::written)
        fail("image writer failed", std::to_string(k));
    return image.str();
}

// A query parameter as a number, where it is plain digits (leading zeros
// allowed) of a sane value.
bool numberIn(const std::string& query, const char* name, std::int64_t& value)
{
    std::string text;
    if (!queryValue(query, name, text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
    if (text.size() > 9)
        return false;
    value = std::stoll(text);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Two data sets of 5 x 3 pixels and 9 images: whole, and ending inside
    // the eighth pixel.
    const fs::path folder = fs::temp_directory_path() / ("citsconv-view-fuzz-" + std::to_string(std::rand()) +
                                                         "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&dataSets)));
    fs::create_directories(folder);
    scratch = folder;
    std::atexit(removeScratch);
    std::string samples;
    for (int i = 0; i < 5 * 3 * 9; ++i) {
        const int value = (i * 7919) & 0xFFFF;
        samples += static_cast<char>(value >> 8);
        samples += static_cast<char>(value & 0xFF);
    }
    for (int n = 0; n < 3; ++n) {
        Served& served = dataSets[n];
        const std::string number = std::to_string(n + 1);
        served.header.columns = 5;
        served.header.rows = 3;
        served.header.imageCount = 9;
        served.spectroscopyFile = (folder / ("ts" + number)).string();
        writeFile(folder / ("tp" + number), parameterFile(5, 3, 9));
        writeFile(served.spectroscopyFile, n != 1 ? samples : samples.substr(0, 2 * 9 * 7 + 5));
        served.service = std::make_unique<ViewService>();
        served.service->dataSet.fileNumber = number;
        served.service->dataSet.parameterFile = (folder / ("tp" + number)).string();
        served.service->dataSet.spectroscopyFile = served.spectroscopyFile;
        prepareImageCache(served.service->cache);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const unsigned flags = data[0];
    const std::size_t layoutBytes = (flags & 32) ? 6 : 0;
    if (size < 1 + layoutBytes)
        return 0;
    std::vector<std::string> fields;
    std::string text(reinterpret_cast<const char*>(data + 1 + layoutBytes), size - 1 - layoutBytes);
    for (std::size_t start = 0; fields.size() < 3;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        fields.push_back(replaced(text.substr(start, end - start)));
        if (end == text.size())
            break;
        start = end + 1;
    }
    fields.resize(3);

    RequestHead request;
    request.target = fields[0];
    request.readOnly = (flags & 16) == 0;
    request.body = (flags & 64) != 0;
    for (unsigned bit : {1U, 2U})
        if (flags & bit)
            request.hosts.push_back(fields[1]);
    for (unsigned bit : {4U, 8U})
        if (flags & bit)
            request.tokens.push_back(fields[2]);
    AccessRules rules;
    rules.token = token;
    rules.hosts = {host, "localhost:8080"};

    const auto needsToken = [](const std::string& path) { return findRoute(path).needsToken; };
    const Access access = decideAccess(request, rules, needsToken);
    if (access.status != 0) {
        if (!oneLine(access.reason + "\n") || (access.status != 400 && access.status != 403 &&
                                              access.status != 405 && access.status != 413))
            fail("refusal", std::to_string(access.status) + " " + access.reason);
        if (request.body && (access.status != 413 || !access.close))
            fail("a body not refused", access.reason);
        return 0;
    }
    // Let through: the rules hold.
    std::string named = request.hosts.size() == 1 ? request.hosts[0] : "";
    for (char& c : named)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (named != host && named != "localhost:8080")
        fail("let through for another host", named);
    if (request.body || !request.readOnly)
        fail("let through with a body or another method", request.target);
    if (access.path + (access.query.empty() && request.target.find('?') == std::string::npos ? "" : "?" + access.query) !=
        request.target)
        fail("path and query are not the target", request.target);
    // Checked against the paths as the page knows them, not the table.
    const bool api = access.path.compare(0, 5, "/api/") == 0;
    if (api) {
        std::string queried;
        const bool byHeader = request.tokens.size() == 1 && request.tokens[0] == token;
        const bool byQuery = request.tokens.empty() && queryValue(access.query, "token", queried) && queried == token;
        if (!byHeader && !byQuery)
            fail("/api/ let through without the token", request.target);
    }

    Served& served = dataSets[(flags & 32) ? 2 : (flags & 128) ? 1 : 0];
    if (flags & 32) {
        const auto field = [data](std::size_t at) { return std::int64_t{data[at]} << 8 | data[at + 1]; };
        writeLayout(served, field(1), field(3), field(5));
    }
    const char* refused = unusable(served.header);
    bool whole = true;
    const Answer answer = madeHere(*served.service, access.path, access.query, whole);
    const unsigned status = answer.status;
    // Every answer of the data set needs its layout but the progress of the
    // cache's passes (and the page's files, and unknown paths).
    const bool needsLayout = api && access.path != "/api/progress" && findRoute(access.path).path != std::string("/api/");
    if (refused != nullptr && needsLayout && (status != 500 || answer.body != std::string(refused) + "\n"))
        fail("a layout without pixels or images not refused", request.target + " " + answer.body);
    if (status != 200) {
        if ((status != 400 && status != 404 && status != 500) || !oneLine(answer.body))
            fail("failure", std::to_string(status) + " " + answer.body);
        if (status == 500 && refused == nullptr)
            fail("the data set is readable", answer.body);
        return 0;
    }
    if (!whole)
        return 0;
    if (!api) {
        if (answer.contentType.empty() || answer.body.empty())
            fail("page file", access.path);
        return 0;
    }
    const auto pixels = static_cast<std::size_t>(served.header.rows * served.header.columns);
    std::int64_t k = 0;
    std::int64_t minus = 0;
    const bool difference = numberIn(access.query, "minus", minus);
    if (access.path == "/api/image") {
        if (!numberIn(access.query, "k", k) || answer.body != writtenImage(served, k, minus, difference))
            fail("image not as written", request.target);
    } else if (access.path == "/api/image.tif") {
        if (!numberIn(access.query, "k", k) || answer.body.compare(0, 4, std::string("MM\0*", 4)) != 0 ||
            answer.body.size() < 2 * pixels ||
            answer.body.compare(answer.body.size() - 2 * pixels, 2 * pixels, writtenImage(served, k, minus, difference)) != 0)
            fail("TIFF image not as written", request.target);
    } else if (access.path == "/api/map") {
        if (answer.body.size() != 4 * pixels)
            fail("map size", request.target);
    } else if (access.path == "/api/map.tif") {
        if (answer.body.size() < 4 * pixels || answer.body.compare(0, 4, std::string("MM\0*", 4)) != 0)
            fail("TIFF map", request.target);
    } else if (access.path == "/api/linecut") {
        // A whole number of points, each with a value for every CITS image.
        const auto point = 4 * static_cast<std::size_t>(served.header.imageCount);
        if (answer.body.empty() || answer.body.size() % point != 0)
            fail("line cut", request.target);
    } else if (access.path == "/api/linecut.tif") {
        if (answer.body.size() < 4 * static_cast<std::size_t>(served.header.imageCount) ||
            answer.body.compare(0, 4, std::string("MM\0*", 4)) != 0)
            fail("TIFF line cut", request.target);
    } else if (access.path == "/api/fourier") {
        if (answer.body.size() != 4 * pixels)
            fail("Fourier view size", request.target);
    } else if (access.path == "/api/spectrum") {
        if (answer.body.compare(0, 6, "image,") != 0 || answer.contentType != "text/csv")
            fail("spectrum", request.target);
    } else if (access.path == "/api/dataset" || access.path == "/api/progress") {
        if (answer.body.empty() || answer.body[0] != '{' || answer.contentType != "application/json")
            fail("JSON", request.target);
    } else {
        fail("200 for an unknown path", request.target);
    }
    return 0;
}
