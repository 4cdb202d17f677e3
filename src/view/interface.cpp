#include "view/interface.hpp"

#include "dataset/names.hpp"
#include "products/conductance.hpp"
#include "products/image.hpp"
#include "products/stack.hpp"
#include "products/tiff.hpp"
#include "view/page_files.hpp"
#include "products/spectrum.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>

namespace {

ViewAnswer textAnswer(unsigned status, const std::string& line)
{
    ViewAnswer answer;
    answer.status = status;
    answer.body = line + "\n";
    return answer;
}

ViewAnswer badRequest(const std::string& reason)
{
    return textAnswer(400, reason);
}

// The parts of a query between its '&'s, in order: name, and value after
// the first '=' where there is one.
struct QueryPart {
    std::string name;
    std::string value;
    bool hasValue = false;
};

std::vector<QueryPart> queryParts(const std::string& query)
{
    std::vector<QueryPart> parts;
    for (std::size_t start = 0; !query.empty() && start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string part = query.substr(start, end - start);
        const std::size_t equals = part.find('=');
        parts.push_back({part.substr(0, equals), equals == std::string::npos ? "" : part.substr(equals + 1),
                         equals != std::string::npos});
        start = end + 1;
    }
    return parts;
}

// The parameters of a query, in order; an empty reason when they are well formed.
struct Query {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string badUse;
};

Query splitQuery(const std::string& query, const std::vector<std::string>& known)
{
    Query parsed;
    for (const QueryPart& part : queryParts(query)) {
        if (part.name == "token")
            continue;
        if (std::find(known.begin(), known.end(), part.name) == known.end()) {
            parsed.badUse = "Unknown parameter: " + part.name.substr(0, 40);
            return parsed;
        }
        for (const auto& earlier : parsed.parameters)
            if (earlier.first == part.name) {
                parsed.badUse = "Parameter given twice: " + part.name;
                return parsed;
            }
        parsed.parameters.emplace_back(part.name, part.value);
    }
    return parsed;
}

const std::string* findParameter(const Query& query, const std::string& name)
{
    for (const auto& parameter : query.parameters)
        if (parameter.first == name)
            return &parameter.second;
    return nullptr;
}

// Reads parameter `name` as decimal digits for a value from `lowest` to
// `highest`; an empty reason when it is one.
std::string numberParameter(const Query& query, const std::string& name, std::int64_t lowest,
                            std::int64_t highest, std::int64_t& value)
{
    const std::string* text = findParameter(query, name);
    if (text == nullptr)
        return "Missing parameter: " + name;
    if (!isDecimalNumber(*text))
        return "Not a number: " + name + "=" + text->substr(0, 40);
    const std::size_t significant = std::min(text->find_first_not_of('0'), text->size());
    // Anything longer than ten digits is beyond every range here.
    const std::int64_t parsed = text->size() - significant > 10 ? highest + 1 : std::stoll(*text);
    if (parsed < lowest || parsed > highest)
        return "Out of range: " + name + "=" + text->substr(0, 40) + " (" + std::to_string(lowest) + "-" +
               std::to_string(highest) + ")";
    value = parsed;
    return "";
}

struct OpenFile {
    std::shared_ptr<std::ifstream> stream;
    std::uint64_t bytes = 0;
};

// Opens the spectroscopy file for this request, so that every answer sees
// the file as it stands now (it grows while a measurement runs).
bool openSpectroscopy(const ViewDataSet& dataSet, OpenFile& file, ViewAnswer& failure)
{
    file.stream = std::make_shared<std::ifstream>(dataSet.spectroscopyFile, std::ios::binary);
    if (!*file.stream) {
        failure = textAnswer(500, "Can't open spectroscopy file");
        return false;
    }
    const std::streamoff size = spectroscopySize(*file.stream);
    if (size < 0) {
        failure = textAnswer(500, "Can't read spectroscopy file");
        return false;
    }
    file.bytes = static_cast<std::uint64_t>(size);
    return true;
}

const char* contentTypeOf(const std::string& name)
{
    const auto endsWith = [&name](const char* suffix) {
        const std::size_t length = std::strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    if (endsWith(".html"))
        return "text/html; charset=utf-8";
    if (endsWith(".js"))
        return "text/javascript; charset=utf-8";
    if (endsWith(".css"))
        return "text/css; charset=utf-8";
    if (endsWith(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

ViewAnswer pageFile(const std::string& path)
{
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    for (std::size_t i = 0; i < pageFileCount; ++i)
        if (name == pageFiles[i].name) {
            ViewAnswer answer;
            answer.contentType = contentTypeOf(name);
            answer.body.assign(reinterpret_cast<const char*>(pageFiles[i].bytes), pageFiles[i].size);
            return answer;
        }
    return textAnswer(404, "Not found");
}

ViewAnswer dataSetAnswer(const ViewDataSet& dataSet)
{
    ViewAnswer answer;
    OpenFile file;
    if (!openSpectroscopy(dataSet, file, answer))
        return answer;
    const ParameterHeader& header = dataSet.header;
    std::ostringstream json;
    json << "{\"fileNumber\":\"" << dataSet.fileNumber << "\",\"columns\":" << header.columns
         << ",\"rows\":" << header.rows << ",\"images\":" << header.imageCount
         << ",\"pixels\":" << header.rows * header.columns
         << ",\"completePixels\":" << completePixels(header, file.bytes, header.imageCount - 1)
         << ",\"fileBytes\":" << file.bytes << ",\"bias\":";
    if (dataSet.bias)
        json << '[' << decimalText(dataSet.biasFirst) << ',' << decimalText(dataSet.biasLast) << ']';
    else
        json << "null";
    json << "}\n";
    answer.contentType = "application/json";
    answer.body = json.str();
    return answer;
}

// Image k, or the difference k - minus when `difference`; as a TIFF file
// when `tiff`, else as the raw image file.
ViewAnswer imageAnswer(const ViewDataSet& dataSet, ImageCache& cache, const std::string& query, bool tiff)
{
    const ParameterHeader& header = dataSet.header;
    const Query parsed = splitQuery(query, {"k", "minus"});
    if (!parsed.badUse.empty())
        return badRequest(parsed.badUse);
    std::int64_t k = 0;
    std::int64_t minus = 0;
    std::string reason = numberParameter(parsed, "k", 0, header.imageCount - 1, k);
    const bool difference = findParameter(parsed, "minus") != nullptr;
    if (reason.empty() && difference)
        reason = numberParameter(parsed, "minus", 0, header.imageCount - 1, minus);
    if (!reason.empty())
        return badRequest(reason);

    ViewAnswer answer;
    std::string frame;
    if (tiff) {
        TiffLayout layout;
        const TiffPlan plan = planTiff(static_cast<std::uint64_t>(header.columns),
                                       static_cast<std::uint64_t>(header.rows), 1,
                                       difference ? TiffSamples::signed16 : TiffSamples::unsigned16, layout);
        if (plan == TiffPlan::noPixels)
            return badRequest("No pixels in this data set");
        if (plan == TiffPlan::imageTooLarge)
            return badRequest("Image too large for a TIFF file");
        std::ostringstream out;
        if (!writeTiffFrame(out, layout))
            return textAnswer(500, "Can't write the TIFF frame");
        frame = out.str();
    }
    // Held until the image is sent: the memory of images under way is bounded.
    answer.hold = enterImageGate(cache);
    OpenFile file;
    if (!openSpectroscopy(dataSet, file, answer))
        return answer;

    const std::string name = difference ? differenceImageFileName(dataSet.fileNumber, std::to_string(k),
                                                                  std::to_string(minus))
                                        : singleImageFileName(dataSet.fileNumber, std::to_string(k));
    answer.contentType = tiff ? "image/tiff" : "application/octet-stream";
    answer.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"" + name + (tiff ? ".tif" : "") + "\"");
    answer.headers.emplace_back(
        "X-Measured-Pixels", std::to_string(completePixels(header, file.bytes, difference ? std::max(k, minus) : k)));
    const auto imageBytes = static_cast<std::uint64_t>(2 * header.rows * header.columns);

    // Images and the differences of neighbours come from a block of them;
    // other differences, and images too large to keep, are made one by one.
    const bool neighbours = difference && k == minus + 1;
    const StackKind kind = neighbours ? StackKind::differences : StackKind::images;
    if ((!difference || neighbours) && imagesPerBlock(header, kind) > 0) {
        CachedRequest wanted;
        wanted.kind = kind;
        wanted.k = neighbours ? minus : k;
        const ImageStatus made = cachedImage(cache, *file.stream, header, file.bytes, wanted, answer.image);
        if (made == ImageStatus::readFailed)
            return textAnswer(500, "Can't read spectroscopy file");
        if (made == ImageStatus::writeFailed)
            return textAnswer(500, "Can't hold the images");
        answer.body = frame;
        return answer;
    }
    // Written as it is made, straight to the client, in the image writer's
    // own bounded memory.
    answer.length = frame.size() + imageBytes;
    answer.write = [file, header, k, minus, difference, frame](std::ostream& out) {
        if (!out.write(frame.data(), static_cast<std::streamsize>(frame.size())))
            return false;
        const ImageResult result = difference ? writeDifferenceImage(*file.stream, out, header, k, minus)
                                              : writeSingleImage(*file.stream, out, header, k);
        return result.status == ImageStatus::written;
    };
    return answer;
}

// Reads the half-width of a window, 1 to maxHalfWidth, where it is given;
// an empty reason when it is well formed.
std::string windowParameter(const Query& query, std::int64_t& halfWidth)
{
    if (findParameter(query, "window") == nullptr)
        return "";
    return numberParameter(query, "window", 1, maxHalfWidth, halfWidth);
}

// A bias given as FIRST,LAST in volts, two different decimal numbers.
std::string biasParameter(const Query& query, SpectrumColumns& columns)
{
    const std::string* text = findParameter(query, "bias");
    if (text == nullptr)
        return "";
    const std::size_t comma = text->find(',');
    double first = 0;
    double last = 0;
    if (comma == std::string::npos || !parseVolts(text->substr(0, comma), first) ||
        !parseVolts(text->substr(comma + 1), last))
        return "Not a bias: bias=" + text->substr(0, 60) + " (FIRST,LAST in volts)";
    if (first == last)
        return "No sweep: bias=" + text->substr(0, 60) + " (FIRST and LAST the same)";
    columns.bias = true;
    columns.biasFirst = first;
    columns.biasLast = last;
    return "";
}

ViewAnswer spectrumAnswer(const ViewDataSet& dataSet, const std::string& query)
{
    const ParameterHeader& header = dataSet.header;
    const Query parsed = splitQuery(query, {"x", "y", "width", "height", "window", "bias"});
    if (!parsed.badUse.empty())
        return badRequest(parsed.badUse);
    PixelRectangle rectangle;
    std::string reason = numberParameter(parsed, "x", 0, header.columns - 1, rectangle.x);
    if (reason.empty())
        reason = numberParameter(parsed, "y", 0, header.rows - 1, rectangle.y);
    const bool mean = findParameter(parsed, "width") != nullptr || findParameter(parsed, "height") != nullptr;
    if (reason.empty() && mean) {
        reason = numberParameter(parsed, "width", 1, header.columns - rectangle.x, rectangle.width);
        if (reason.empty())
            reason = numberParameter(parsed, "height", 1, header.rows - rectangle.y, rectangle.height);
    }
    SpectrumColumns columns;
    columns.mean = mean;
    columns.bias = dataSet.bias;
    columns.biasFirst = dataSet.biasFirst;
    columns.biasLast = dataSet.biasLast;
    if (reason.empty())
        reason = windowParameter(parsed, columns.halfWidth);
    if (reason.empty())
        reason = biasParameter(parsed, columns);
    if (!reason.empty())
        return badRequest(reason);

    ViewAnswer answer;
    OpenFile file;
    if (!openSpectroscopy(dataSet, file, answer))
        return answer;
    Spectrum spectrum;
    if (!readSpectrum(*file.stream, header, file.bytes, rectangle, spectrum))
        return textAnswer(500, "Can't read spectroscopy file");
    std::ostringstream csv;
    writeSpectrumCsv(spectrum, columns, csv);
    answer.contentType = "text/csv";
    answer.body = csv.str();
    return answer;
}

// The slope or window-mean map of image k: rows x columns float32, least
// significant byte first, NaN where not measured; as a TIFF file (32-bit
// floating point, as citsconv-stack writes a stack of that one map) when `tiff`.
ViewAnswer mapAnswer(const ViewDataSet& dataSet, ImageCache& cache, const std::string& query, bool tiff)
{
    const ParameterHeader& header = dataSet.header;
    const Query parsed = splitQuery(query, {"k", "kind", "window"});
    if (!parsed.badUse.empty())
        return badRequest(parsed.badUse);
    std::int64_t k = 0;
    std::string reason = numberParameter(parsed, "k", 0, header.imageCount - 1, k);
    const std::string* kindText = findParameter(parsed, "kind");
    if (reason.empty() && kindText == nullptr)
        reason = "Missing parameter: kind";
    if (reason.empty() && *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (slope or mean)";
    std::int64_t halfWidth = 5;
    if (reason.empty())
        reason = windowParameter(parsed, halfWidth);
    if (!reason.empty())
        return badRequest(reason);
    const StackKind kind = *kindText == "slope" ? StackKind::slope : StackKind::mean;

    ViewAnswer answer;
    std::string frame;
    if (tiff) {
        TiffLayout layout;
        const TiffPlan plan = planTiff(static_cast<std::uint64_t>(header.columns),
                                       static_cast<std::uint64_t>(header.rows), 1, TiffSamples::float32, layout);
        if (plan == TiffPlan::noPixels)
            return badRequest("No pixels in this data set");
        if (plan == TiffPlan::imageTooLarge)
            return badRequest("Image too large for a TIFF file");
        std::ostringstream out;
        if (!writeTiffFrame(out, layout))
            return textAnswer(500, "Can't write the TIFF frame");
        frame = out.str();
    }
    answer.hold = enterImageGate(cache);
    OpenFile file;
    if (!openSpectroscopy(dataSet, file, answer))
        return answer;
    const std::string kText = std::to_string(k);
    const std::string name = kind == StackKind::slope
                                 ? slopeRangeFileName(dataSet.fileNumber, halfWidth, kText, kText)
                                 : meanRangeFileName(dataSet.fileNumber, halfWidth, kText, kText);
    answer.contentType = tiff ? "image/tiff" : "application/octet-stream";
    answer.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"" + name + (tiff ? ".tif" : "") + "\"");
    const std::uint64_t mapBytes = 4 * static_cast<std::uint64_t>(header.rows * header.columns);

    if (!tiff && imagesPerBlock(header, kind) > 0) {
        CachedRequest wanted;
        wanted.kind = kind;
        wanted.halfWidth = halfWidth;
        wanted.k = k;
        const ImageStatus made = cachedImage(cache, *file.stream, header, file.bytes, wanted, answer.image);
        if (made == ImageStatus::readFailed)
            return textAnswer(500, "Can't read spectroscopy file");
        if (made == ImageStatus::writeFailed)
            return textAnswer(500, "Can't hold the images");
        return answer;
    }
    // Made as it is sent, in the stack engine's bounded memory: the TIFF
    // file's samples most significant byte first, as in every TIFF of ours.
    answer.length = frame.size() + mapBytes;
    answer.write = [file, header, k, kind, halfWidth, tiff, frame](std::ostream& out) {
        if (!out.write(frame.data(), static_cast<std::streamsize>(frame.size())))
            return false;
        StackRequest request;
        request.first = k;
        request.last = k;
        request.kind = kind;
        request.halfWidth = halfWidth;
        request.littleEndian = !tiff;
        return writeStack(*file.stream, out, header, request, nullptr).status == StackStatus::written;
    };
    return answer;
}

}  // namespace

bool queryValue(const std::string& query, const std::string& name, std::string& value)
{
    for (const QueryPart& part : queryParts(query))
        if (part.hasValue && part.name == name) {
            value = part.value;
            return true;
        }
    return false;
}

ViewAnswer answerRequest(const ViewDataSet& dataSet, ImageCache& cache, const std::string& path,
                         const std::string& query)
{
    if (path == "/api/dataset") {
        const Query parsed = splitQuery(query, {});
        return parsed.badUse.empty() ? dataSetAnswer(dataSet) : badRequest(parsed.badUse);
    }
    if (path == "/api/image")
        return imageAnswer(dataSet, cache, query, false);
    if (path == "/api/image.tif")
        return imageAnswer(dataSet, cache, query, true);
    if (path == "/api/spectrum")
        return spectrumAnswer(dataSet, query);
    if (path == "/api/map")
        return mapAnswer(dataSet, cache, query, false);
    if (path == "/api/map.tif")
        return mapAnswer(dataSet, cache, query, true);
    if (path.compare(0, 5, "/api/") == 0)
        return textAnswer(404, "Not found");
    return pageFile(path);
}
