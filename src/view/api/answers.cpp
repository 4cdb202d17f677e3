#include "view/api/answers.hpp"

#include "dataset/names.hpp"
#include "dataset/open.hpp"
#include "products/measures/conductance.hpp"
#include "products/engine/image.hpp"
#include "products/measures/linecut.hpp"
#include "products/measures/spectrum.hpp"
#include "products/engine/stack.hpp"
#include "products/formats/samples.hpp"
#include "products/formats/tiff.hpp"
#include "view/api/file_window.hpp"
#include "view/page_files.hpp"

#ifdef CITSCONV_FOURIER
#include "products/measures/fourier.hpp"
#endif

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <mutex>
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

// Bytes of samples in one piece of an answer made as it is sent: the
// memory an image too large for the cache takes while its client reads it.
constexpr std::uint64_t pieceLimit = std::uint64_t{1} << 20;

// A spectrum's CSV line is at most this long: the image number, the bias
// (nine significant digits), the value (a mean with three decimals), the
// slope and the slope per volt (nine digits each), with signs and exponents.
constexpr std::uint64_t csvLineBytes = 96;

struct OpenFile {
    std::shared_ptr<ReadOnlyFile> file;
    FileIdentity identity;  // its size among it: the file as the answer reads it
};

// Opens the spectroscopy file for this request, so that every answer sees
// the file as it stands now (it grows while a measurement runs, and may be
// replaced by another).
bool openSpectroscopy(const ViewDataSet& dataSet, OpenFile& file, ViewAnswer& failure)
{
    const FileOpening opened = openReadOnly(dataSet.spectroscopyFile, file.file, file.identity);
    if (opened == FileOpening::notRegular) {
        failure = textAnswer(500, "Spectroscopy file is not a regular file");
        return false;
    }
    if (opened != FileOpening::opened) {
        failure = textAnswer(500, "Can't open spectroscopy file");
        return false;
    }
    return true;
}

// The layout of the data set as its parameter file gives it now: read again
// whenever the file is another or was written since it was last read, so
// that no answer follows a layout that is gone.
bool currentHeader(ViewService& service, ParameterHeader& header, ViewAnswer& failure)
{
    std::shared_ptr<ReadOnlyFile> file;
    FileIdentity identity;
    const FileOpening opened = openReadOnly(service.dataSet.parameterFile, file, identity);
    if (opened == FileOpening::notRegular) {
        failure = textAnswer(500, "Parameter file is not a regular file");
        return false;
    }
    if (opened != FileOpening::opened) {
        failure = textAnswer(500, dataSetFailure(DataSetStatus::parameterOpenFailed));
        return false;
    }
    const std::lock_guard<std::mutex> lock(service.parameterMutex);
    if (!service.parameterRead || service.parameterIdentity != identity) {
        FileWindow window(file, 0, identity.size);
        std::istream parameters(&window);
        ParameterHeader read;
        const HeaderStatus status = readParameterHeader(parameters, read);
        if (status != HeaderStatus::read || read.imageCount == 0) {
            service.parameterRead = false;
            failure = textAnswer(500, dataSetFailure(status == HeaderStatus::tooShort     ? DataSetStatus::parameterTooShort
                                                     : status == HeaderStatus::readFailed ? DataSetStatus::parameterReadFailed
                                                                                          : DataSetStatus::noImages));
            return false;
        }
        service.header = read;
        service.parameterIdentity = identity;
        service.parameterRead = true;
    }
    header = service.header;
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

ViewAnswer dataSetAnswer(const ViewDataSet& dataSet, const ParameterHeader& header)
{
    ViewAnswer answer;
    OpenFile file;
    if (!openSpectroscopy(dataSet, file, answer))
        return answer;
    const std::uint64_t bytes = file.identity.size;
    std::ostringstream json;
    json << "{\"fileNumber\":\"" << dataSet.fileNumber << "\",\"columns\":" << header.columns
         << ",\"rows\":" << header.rows << ",\"images\":" << header.imageCount
         << ",\"pixels\":" << header.rows * header.columns
         << ",\"completePixels\":" << completePixels(header, bytes, header.imageCount - 1)
         << ",\"fileBytes\":" << bytes << ",\"bias\":";
    if (dataSet.bias)
        json << '[' << decimalText(dataSet.biasFirst) << ',' << decimalText(dataSet.biasLast) << ']';
    else
        json << "null";
    json << "}\n";
    answer.contentType = "application/json";
    answer.body = json.str();
    return answer;
}

const char* kindName(StackKind kind)
{
    switch (kind) {
    case StackKind::images:
        return "images";
    case StackKind::differences:
        return "differences";
    case StackKind::slope:
        return "slope";
    default:
        return "mean";
    }
}

// The blocks being made, each with the share of its pass done.
ViewAnswer progressAnswer(ImageCache& cache)
{
    BlockProgress blocks[imageCacheRooms];
    const int count = blocksInProgress(cache, blocks);
    std::ostringstream json;
    json << "{\"passes\":[";
    for (int i = 0; i < count; ++i) {
        const BlockProgress& block = blocks[i];
        json << (i > 0 ? "," : "") << "{\"kind\":\"" << kindName(block.kind) << "\"";
        if (block.kind == StackKind::slope || block.kind == StackKind::mean)
            json << ",\"window\":" << block.halfWidth;
        json << ",\"first\":" << block.first << ",\"last\":" << block.last
             << ",\"done\":" << decimalText(static_cast<double>(static_cast<int>(block.done * 1000)) / 1000)
             << ",\"ahead\":" << (block.ahead ? "true" : "false") << "}";
    }
    json << "]}\n";
    ViewAnswer answer;
    answer.contentType = "application/json";
    answer.body = json.str();
    return answer;
}

// Makes the block ahead in the background, from the file the request read.
void scheduleAhead(ViewService& service, const std::shared_ptr<ReadOnlyFile>& file, const AheadBlock& ahead)
{
    if (!service.background)
        return;
    std::shared_ptr<const ReadOnlyFile> shared = file;
    ImageCache* cache = &service.cache;
    service.background([cache, shared, ahead] {
        FileWindow window(shared, 0, ahead.key.file.size);
        std::istream spectroscopy(&window);
        makeAheadBlock(*cache, spectroscopy, ahead);
    });
}

// An image of the cache, after the TIFF frame where there is one: one piece.
void planCachedImage(ViewService& service, const OpenFile& file, const ParameterHeader& header,
                     const CachedRequest& wanted, const std::string& frame, std::uint64_t imageBytes,
                     ViewAnswer& answer)
{
    answer.length = frame.size() + imageBytes;
    answer.pieceBytes = answer.length;
    ViewService* shared = &service;
    answer.make = [shared, file, header, wanted, frame, imageBytes](std::uint64_t, char* into, std::uint64_t& made) {
        std::memcpy(into, frame.data(), frame.size());
        FileWindow window(file.file, 0, file.identity.size);
        std::istream spectroscopy(&window);
        AheadBlock ahead;
        const ImageStatus status =
            cachedImage(shared->cache, spectroscopy, header, file.identity, wanted, into + frame.size(), ahead);
        if (status == ImageStatus::readFailed)
            return std::string("Can't read spectroscopy file");
        if (status == ImageStatus::writeFailed)
            return std::string("Can't hold the images");
        made = frame.size() + imageBytes;
        if (ahead.wanted)
            scheduleAhead(*shared, file.file, ahead);
        return std::string();
    };
}

// Writes lines `first` to `first + header.rows - 1` of an image of the data
// set `whole` into `out`, given the same data set cut to those lines.
using BandWriter = std::function<bool(std::istream& spectroscopy, std::ostream& out, const ParameterHeader& band)>;

// An image or map made as it is sent, in pieces of whole lines, after the
// TIFF frame where there is one. Every piece reads the file as it was when
// the answer began (the same open file, up to the same size), so that the
// pieces make one image even while the file grows or is replaced.
void planBands(const OpenFile& file, const ParameterHeader& header, std::uint64_t sampleBytes, const std::string& frame,
               const BandWriter& writeBand, ViewAnswer& answer)
{
    const auto lineBytes = static_cast<std::uint64_t>(header.columns) * sampleBytes;
    const std::uint64_t linesPerPiece = std::max<std::uint64_t>(1, pieceLimit / lineBytes);
    answer.length = frame.size() + lineBytes * static_cast<std::uint64_t>(header.rows);
    answer.pieceBytes = frame.size() + lineBytes * std::min<std::uint64_t>(linesPerPiece, static_cast<std::uint64_t>(header.rows));
    answer.make = [file, header, lineBytes, linesPerPiece, frame, writeBand](std::uint64_t at, char* into,
                                                                              std::uint64_t& made) {
        const std::uint64_t first = at == 0 ? 0 : (at - frame.size()) / lineBytes;
        const std::uint64_t last = std::min(first + linesPerPiece, static_cast<std::uint64_t>(header.rows));
        const std::size_t start = at == 0 ? frame.size() : 0;
        std::memcpy(into, frame.data(), start);
        const auto bandBytes = static_cast<std::size_t>((last - first) * lineBytes);
        ParameterHeader band = header;
        band.rows = static_cast<std::int64_t>(last - first);
        const auto base = static_cast<std::uint64_t>(sampleOffset(header, static_cast<std::int64_t>(first), 0, 0));
        FileWindow window(file.file, base, file.identity.size > base ? file.identity.size - base : 0);
        std::istream spectroscopy(&window);
        FixedOutput output(into + start, bandBytes);
        std::ostream out(&output);
        if (!writeBand(spectroscopy, out, band) || output.written() != bandBytes)
            return std::string("Can't read spectroscopy file");
        made = start + bandBytes;
        return std::string();
    };
}

std::string tiffFrame(const ParameterHeader& header, TiffSamples samples, ViewAnswer& failure)
{
    TiffLayout layout;
    const TiffPlan plan = planTiff(static_cast<std::uint64_t>(header.columns), static_cast<std::uint64_t>(header.rows), 1,
                                   samples, layout);
    if (plan == TiffPlan::noPixels) {
        failure = badRequest("No pixels in this data set");
        return "";
    }
    if (plan == TiffPlan::imageTooLarge) {
        failure = badRequest("Image too large for a TIFF file");
        return "";
    }
    std::ostringstream out;
    if (!writeTiffFrame(out, layout)) {
        failure = textAnswer(500, "Can't write the TIFF frame");
        return "";
    }
    return out.str();
}

// Image k, or the difference k - minus when `difference`; as a TIFF file
// when `tiff`, else as the raw image file.
ViewAnswer imageAnswer(ViewService& service, const ParameterHeader& header, const std::string& query, bool tiff)
{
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
        frame = tiffFrame(header, difference ? TiffSamples::signed16 : TiffSamples::unsigned16, answer);
        if (answer.status != 200)
            return answer;
    }
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;

    const std::string& number = service.dataSet.fileNumber;
    const std::string name = difference ? differenceImageFileName(number, std::to_string(k), std::to_string(minus))
                                        : singleImageFileName(number, std::to_string(k));
    answer.contentType = tiff ? "image/tiff" : "application/octet-stream";
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + (tiff ? ".tif" : "") + "\"");
    answer.headers.emplace_back("X-Measured-Pixels",
                                std::to_string(completePixels(header, file.identity.size, difference ? std::max(k, minus) : k)));

    // Images and the differences of neighbours come from a block of them;
    // other differences, and images too large to keep, are made as sent.
    const bool neighbours = difference && k == minus + 1;
    const StackKind kind = neighbours ? StackKind::differences : StackKind::images;
    if ((!difference || neighbours) && imagesPerBlock(header, kind) > 0) {
        CachedRequest wanted;
        wanted.kind = kind;
        wanted.k = neighbours ? minus : k;
        planCachedImage(service, file, header, wanted, frame, static_cast<std::uint64_t>(2 * header.rows * header.columns),
                        answer);
        return answer;
    }
    planBands(file, header, 2, frame,
              [k, minus, difference](std::istream& spectroscopy, std::ostream& out, const ParameterHeader& band) {
                  const ImageResult result = difference ? writeDifferenceImage(spectroscopy, out, band, k, minus)
                                                        : writeSingleImage(spectroscopy, out, band, k);
                  return result.status == ImageStatus::written;
              },
              answer);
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

ViewAnswer spectrumAnswer(const ViewDataSet& dataSet, const ParameterHeader& header, const std::string& query)
{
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
    answer.contentType = "text/csv";
    answer.length = unknownLength;
    answer.pieceBytes = csvLineBytes * static_cast<std::uint64_t>(header.imageCount + 1);
    const std::uint64_t room = answer.pieceBytes;
    answer.make = [file, header, rectangle, columns, room](std::uint64_t, char* into, std::uint64_t& made) {
        FileWindow window(file.file, 0, file.identity.size);
        std::istream spectroscopy(&window);
        Spectrum spectrum;
        if (!readSpectrum(spectroscopy, header, file.identity.size, rectangle, spectrum))
            return std::string("Can't read spectroscopy file");
        FixedOutput output(into, static_cast<std::size_t>(room));
        std::ostream csv(&output);
        if (!writeSpectrumCsv(spectrum, columns, csv) || !csv.flush())
            return std::string("Can't write the spectrum");
        made = output.written();
        return std::string();
    };
    return answer;
}

// The slope or window-mean map of image k: rows x columns float32, least
// significant byte first, NaN where not measured; as a TIFF file (32-bit
// floating point, as citsconv-stack writes a stack of that one map) when `tiff`.
ViewAnswer mapAnswer(ViewService& service, const ParameterHeader& header, const std::string& query, bool tiff)
{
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
        frame = tiffFrame(header, TiffSamples::float32, answer);
        if (answer.status != 200)
            return answer;
    }
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    const std::string kText = std::to_string(k);
    const std::string name = kind == StackKind::slope
                                 ? slopeRangeFileName(service.dataSet.fileNumber, halfWidth, kText, kText)
                                 : meanRangeFileName(service.dataSet.fileNumber, halfWidth, kText, kText);
    answer.contentType = tiff ? "image/tiff" : "application/octet-stream";
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + (tiff ? ".tif" : "") + "\"");

    if (!tiff && imagesPerBlock(header, kind) > 0) {
        CachedRequest wanted;
        wanted.kind = kind;
        wanted.halfWidth = halfWidth;
        wanted.k = k;
        planCachedImage(service, file, header, wanted, frame, 4 * static_cast<std::uint64_t>(header.rows * header.columns),
                        answer);
        return answer;
    }
    // Made as it is sent, in the stack engine's bounded memory: the TIFF
    // file's samples most significant byte first, as in every TIFF of ours.
    planBands(file, header, 4, frame,
              [k, kind, halfWidth, tiff](std::istream& spectroscopy, std::ostream& out, const ParameterHeader& band) {
                  StackRequest request;
                  request.first = k;
                  request.last = k;
                  request.kind = kind;
                  request.halfWidth = halfWidth;
                  request.littleEndian = !tiff;
                  return writeStack(spectroscopy, out, band, request, nullptr).status == StackStatus::written;
              },
              answer);
    return answer;
}

// A line cut: the values of every point of a line, point by point, as
// 32-bit floats, least significant byte first; as a TIFF file of
// imageCount columns and a line per point when `tiff`.
ViewAnswer lineCutAnswer(const ViewDataSet& dataSet, const ParameterHeader& header, const std::string& query,
                         bool tiff)
{
    const Query parsed = splitQuery(query, {"x0", "y0", "x1", "y1", "kind", "window"});
    if (!parsed.badUse.empty())
        return badRequest(parsed.badUse);
    LineCutRequest request;
    std::string reason = numberParameter(parsed, "x0", 0, header.columns - 1, request.from.x);
    if (reason.empty())
        reason = numberParameter(parsed, "y0", 0, header.rows - 1, request.from.y);
    if (reason.empty())
        reason = numberParameter(parsed, "x1", 0, header.columns - 1, request.to.x);
    if (reason.empty())
        reason = numberParameter(parsed, "y1", 0, header.rows - 1, request.to.y);
    const std::string* kindText = findParameter(parsed, "kind");
    if (reason.empty() && kindText != nullptr && *kindText != "value" && *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (value, slope or mean)";
    request.halfWidth = 5;
    if (reason.empty())
        reason = windowParameter(parsed, request.halfWidth);
    if (!reason.empty())
        return badRequest(reason);
    request.kind = kindText == nullptr || *kindText == "value" ? LineCutKind::value
                   : *kindText == "slope"                      ? LineCutKind::slope
                                                               : LineCutKind::mean;
    if (checkLineCut(header, request) != LineCutStatus::written)
        return badRequest("Not a line of the image");

    const std::vector<Pixel> points = linePoints(request.from.x, request.from.y, request.to.x, request.to.y);
    const auto images = static_cast<std::uint64_t>(header.imageCount);
    ViewAnswer answer;
    std::string frame;
    if (tiff) {
        TiffLayout layout;
        if (planTiff(images, points.size(), 1, TiffSamples::float32, layout) != TiffPlan::planned)
            return badRequest("Line cut too large for a TIFF file");
        std::ostringstream out;
        if (!writeTiffFrame(out, layout))
            return textAnswer(500, "Can't write the TIFF frame");
        frame = out.str();
    }
    OpenFile file;
    if (!openSpectroscopy(dataSet, file, answer))
        return answer;
    answer.contentType = tiff ? "image/tiff" : "application/octet-stream";
    answer.headers.emplace_back("X-Points", std::to_string(points.size()));
    const std::string name = "tz" + dataSet.fileNumber + "_linecut_" + std::to_string(request.from.x) + "-" +
                             std::to_string(request.from.y) + "_" + std::to_string(request.to.x) + "-" +
                             std::to_string(request.to.y) +
                             (request.kind == LineCutKind::slope  ? "_slope" + std::to_string(request.halfWidth)
                              : request.kind == LineCutKind::mean ? "_mean" + std::to_string(request.halfWidth)
                                                                  : std::string());
    answer.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"" + name + (tiff ? ".tif" : "") + "\"");
    // Made point by point, a few points a piece: one spectrum at a time.
    const std::uint64_t pointBytes = 4 * images;
    const std::uint64_t pointsPerPiece = std::max<std::uint64_t>(1, pieceLimit / pointBytes);
    answer.length = frame.size() + pointBytes * points.size();
    answer.pieceBytes = frame.size() + pointBytes * std::min<std::uint64_t>(pointsPerPiece, points.size());
    answer.make = [file, header, request, points, frame, pointBytes, pointsPerPiece,
                   tiff](std::uint64_t at, char* into, std::uint64_t& made) {
        const std::uint64_t first = at == 0 ? 0 : (at - frame.size()) / pointBytes;
        const std::uint64_t last = std::min<std::uint64_t>(first + pointsPerPiece, points.size());
        const std::size_t start = at == 0 ? frame.size() : 0;
        std::memcpy(into, frame.data(), start);
        FixedOutput output(into + start, static_cast<std::size_t>((last - first) * pointBytes));
        std::ostream out(&output);
        std::vector<double> values;
        for (std::uint64_t i = first; i < last; ++i) {
            FileWindow window(file.file, 0, file.identity.size);
            std::istream spectroscopy(&window);
            if (!lineCutPointValues(spectroscopy, header, file.identity.size, points[static_cast<std::size_t>(i)],
                                    request.kind, request.halfWidth, values))
                return std::string("Can't read spectroscopy file");
            if (!writeFloat32(out, values.data(), values.size(), tiff ? storedOrder : pageOrder))
                return std::string("Can't write the line cut");
        }
        made = start + output.written();
        return std::string();
    };
    return answer;
}

#ifdef CITSCONV_FOURIER
// The Fourier view of a map: its pixels at most this many, so that the
// transform's doubles (8 bytes a pixel) and the map they are made from stay
// well inside the viewer's memory; and one transform at a time.
constexpr std::int64_t largestFourierMap = std::int64_t{1} << 20;
std::mutex fourierMutex;

// The magnitude of the 2-D Fourier transform of image k, of k minus
// `minus`, or of a slope or mean map: rows x columns float32, least
// significant byte first, the zero frequency at column columns / 2, line
// rows / 2.
ViewAnswer fourierAnswer(ViewService& service, const ParameterHeader& header, const std::string& query)
{
    const Query parsed = splitQuery(query, {"k", "minus", "kind", "window"});
    if (!parsed.badUse.empty())
        return badRequest(parsed.badUse);
    std::int64_t k = 0;
    std::int64_t minus = 0;
    std::string reason = numberParameter(parsed, "k", 0, header.imageCount - 1, k);
    const bool difference = findParameter(parsed, "minus") != nullptr;
    if (reason.empty() && difference)
        reason = numberParameter(parsed, "minus", 0, header.imageCount - 1, minus);
    const std::string* kindText = findParameter(parsed, "kind");
    if (reason.empty() && kindText != nullptr && difference)
        reason = "Both minus and kind given";
    if (reason.empty() && kindText != nullptr && *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (slope or mean)";
    std::int64_t halfWidth = 5;
    if (reason.empty())
        reason = windowParameter(parsed, halfWidth);
    if (reason.empty() && header.rows * header.columns > largestFourierMap)
        reason = "Map too large for the Fourier view (at most " + std::to_string(largestFourierMap) + " pixels)";
    if (!reason.empty())
        return badRequest(reason);
    const StackKind kind = kindText == nullptr ? StackKind::images
                           : *kindText == "slope" ? StackKind::slope
                                                  : StackKind::mean;
    if (imagesPerBlock(header, kind) == 0)
        return badRequest("Map too large for the Fourier view");

    ViewAnswer answer;
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    const auto pixels = static_cast<std::uint64_t>(header.rows * header.columns);
    answer.contentType = "application/octet-stream";
    answer.length = 4 * pixels;
    answer.pieceBytes = answer.length;
    ViewService* shared = &service;
    answer.make = [shared, file, header, kind, halfWidth, k, minus, difference,
                   pixels](std::uint64_t, char* into, std::uint64_t& made) {
        const std::lock_guard<std::mutex> one(fourierMutex);
        // The map as numbers, NaN where not measured; `into` holds the
        // cache's bytes of an image on the way.
        std::vector<double> map(static_cast<std::size_t>(pixels));
        const auto fetch = [&](StackKind fetched, std::int64_t image) {
            FileWindow window(file.file, 0, file.identity.size);
            std::istream spectroscopy(&window);
            CachedRequest wanted;
            wanted.kind = fetched;
            wanted.halfWidth = halfWidth;
            wanted.k = image;
            AheadBlock ahead;
            return cachedImage(shared->cache, spectroscopy, header, file.identity, wanted, into, ahead);
        };
        const auto sample = [into](std::uint64_t i) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(into);
            return static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        };
        const double notMeasured = std::numeric_limits<double>::quiet_NaN();
        if (kind == StackKind::slope || kind == StackKind::mean) {
            if (fetch(kind, k) != ImageStatus::written)
                return std::string("Can't read spectroscopy file");
            const auto* bytes = reinterpret_cast<const unsigned char*>(into);
            for (std::uint64_t i = 0; i < pixels; ++i) {
                // Least significant byte first, as the cache holds maps.
                const std::uint32_t bits = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                                           static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
                float value = 0;
                std::memcpy(&value, &bits, 4);
                map[static_cast<std::size_t>(i)] = value;
            }
        } else {
            if (fetch(StackKind::images, k) != ImageStatus::written)
                return std::string("Can't read spectroscopy file");
            for (std::uint64_t i = 0; i < pixels; ++i)
                map[static_cast<std::size_t>(i)] = sample(i);
            if (difference) {
                if (fetch(StackKind::images, minus) != ImageStatus::written)
                    return std::string("Can't read spectroscopy file");
                // As citsconv writes the difference: modulo 65536, read as signed.
                for (std::uint64_t i = 0; i < pixels; ++i) {
                    const auto wrapped = static_cast<std::uint16_t>(static_cast<std::uint16_t>(map[i]) - sample(i));
                    map[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(wrapped);
                }
            }
            const std::uint64_t measured =
                completePixels(header, file.identity.size, difference ? std::max(k, minus) : k);
            std::fill(map.begin() + static_cast<std::ptrdiff_t>(measured), map.end(), notMeasured);
        }
        FixedOutput output(into, static_cast<std::size_t>(4 * pixels));
        std::ostream out(&output);
        if (writeFourierMagnitude(std::move(map), header.columns, header.rows, true, out) != FourierStatus::written)
            return std::string("Can't write the Fourier view");
        made = output.written();
        return std::string();
    };
    return answer;
}
#endif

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

ViewAnswer planAnswer(ViewService& service, const std::string& path, const std::string& query)
{
    if (path.compare(0, 5, "/api/") != 0)
        return pageFile(path);
    if (path == "/api/progress") {
        const Query parsed = splitQuery(query, {});
        return parsed.badUse.empty() ? progressAnswer(service.cache) : badRequest(parsed.badUse);
    }
    const bool known = path == "/api/dataset" || path == "/api/image" || path == "/api/image.tif" ||
                       path == "/api/spectrum" || path == "/api/map" || path == "/api/map.tif" ||
                       path == "/api/linecut" || path == "/api/linecut.tif" || path == "/api/fourier";
    if (!known)
        return textAnswer(404, "Not found");
    ViewAnswer failure;
    ParameterHeader header;
    if (!currentHeader(service, header, failure))
        return failure;
    if (path == "/api/dataset") {
        const Query parsed = splitQuery(query, {});
        return parsed.badUse.empty() ? dataSetAnswer(service.dataSet, header) : badRequest(parsed.badUse);
    }
    if (path == "/api/image")
        return imageAnswer(service, header, query, false);
    if (path == "/api/image.tif")
        return imageAnswer(service, header, query, true);
    if (path == "/api/spectrum")
        return spectrumAnswer(service.dataSet, header, query);
    if (path == "/api/map")
        return mapAnswer(service, header, query, false);
    if (path == "/api/map.tif")
        return mapAnswer(service, header, query, true);
    if (path == "/api/linecut")
        return lineCutAnswer(service.dataSet, header, query, false);
    if (path == "/api/linecut.tif")
        return lineCutAnswer(service.dataSet, header, query, true);
#ifdef CITSCONV_FOURIER
    return fourierAnswer(service, header, query);
#else
    return textAnswer(404, "Not found: this citsconv-view was built without the Fourier view");
#endif
}

ViewAnswer answerRequest(ViewService& service, const std::string& path, const std::string& query)
{
    ViewAnswer answer = planAnswer(service, path, query);
    if (!answer.make)
        return answer;
    std::vector<char> piece(static_cast<std::size_t>(answer.pieceBytes));
    for (;;) {
        std::uint64_t made = 0;
        const std::string failure = answer.make(answer.body.size(), piece.data(), made);
        if (!failure.empty())
            return textAnswer(500, failure);
        answer.body.append(piece.data(), static_cast<std::size_t>(made));
        if (answer.length == unknownLength || answer.body.size() >= answer.length || made == 0)
            break;
    }
    answer.make = nullptr;
    answer.length = answer.body.size();
    return answer;
}
