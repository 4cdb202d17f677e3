#include "view/api/answers.hpp"

#include "products/engine/image.hpp"
#include "products/engine/stack.hpp"
#include "products/measures/linecut.hpp"
#include "products/measures/spectrum.hpp"
#include "view/api/file_window.hpp"
#include "view/api/open_files.hpp"
#include "view/api/pieces.hpp"
#include "view/api/products.hpp"
#include "view/api/queries.hpp"

#include <algorithm>
#include <istream>
#include <ostream>
#include <sstream>

namespace {

// A spectrum's CSV line is at most this long: the image number, the bias
// (nine significant digits), the value (a mean with three decimals), the
// slope and the slope per volt (nine digits each), with signs and exponents.
constexpr std::uint64_t csvLineBytes = 96;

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

void progressJson(std::ostream& json, const BlockProgress& block)
{
    json << "{\"kind\":\"" << kindName(block.kind) << "\"";
    if (block.kind == StackKind::slope || block.kind == StackKind::mean)
        json << ",\"window\":" << block.halfWidth;
    json << ",\"first\":" << block.first << ",\"last\":" << block.last
         << ",\"done\":" << decimalText(static_cast<double>(static_cast<int>(block.done * 1000)) / 1000)
         << ",\"ahead\":" << (block.ahead ? "true" : "false") << "}";
}

// Image k or the difference, from a block of the cache where one holds it:
// images and the differences of neighbours, not too large to keep.
bool planFromCache(ViewService& service, const OpenFile& file, const ParameterHeader& header, const ImageQuery& image,
                   const std::string& frame, Answer& answer)
{
    const bool neighbours = image.minus && image.k == *image.minus + 1;
    const StackKind kind = neighbours ? StackKind::differences : StackKind::images;
    if ((image.minus && !neighbours) || imagesPerBlock(header, kind) == 0)
        return false;
    CachedRequest wanted;
    wanted.kind = kind;
    wanted.k = neighbours ? *image.minus : image.k;
    planCachedImage(service, file, header, wanted, frame, static_cast<std::uint64_t>(2 * header.rows * header.columns),
                    answer);
    return true;
}

}  // namespace

Answer dataSetAnswer(ViewService& service, const std::string& query)
{
    Answer answer;
    ParameterHeader header;
    if (!currentHeader(service, header, answer))
        return answer;
    const std::string reason = parseNoParameters(query);
    if (!reason.empty())
        return textAnswer(400, reason);
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    const ViewDataSet& dataSet = service.dataSet;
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

Answer progressAnswer(ViewService& service, const std::string& query)
{
    const std::string reason = parseNoParameters(query);
    if (!reason.empty())
        return textAnswer(400, reason);
    BlockProgress blocks[imageCacheRooms];
    const int count = blocksInProgress(service.cache, blocks);
    std::ostringstream json;
    json << "{\"passes\":[";
    for (int i = 0; i < count; ++i) {
        json << (i > 0 ? "," : "");
        progressJson(json, blocks[i]);
    }
    json << "]}\n";
    Answer answer;
    answer.contentType = "application/json";
    answer.body = json.str();
    return answer;
}

Answer imageAnswer(ViewService& service, const std::string& query, bool tiff)
{
    Answer answer;
    ParameterHeader header;
    ImageQuery image;
    if (!currentHeader(service, header, answer))
        return answer;
    const std::string reason = parseImageQuery(query, header, image);
    if (!reason.empty())
        return textAnswer(400, reason);
    const bool difference = image.minus.has_value();
    const std::int64_t k = image.k;
    const std::int64_t minus = image.minus.value_or(0);
    const std::string frame = tiff ? imageTiffFrame(header, difference, answer) : std::string();
    if (answer.status != 200)
        return answer;
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = productType(tiff);
    answer.headers.emplace_back("Content-Disposition", attachment(imageName(service.dataSet.fileNumber, image), tiff));
    answer.headers.emplace_back("X-Measured-Pixels",
                                std::to_string(completePixels(header, file.identity.size, difference ? std::max(k, minus) : k)));
    // Images and the differences of neighbours come from a block of them;
    // other differences, and images too large to keep, are made as sent.
    if (planFromCache(service, file, header, image, frame, answer))
        return answer;
    planBands(file, header, 2, frame,
              [k, minus, difference](std::istream& spectroscopy, std::ostream& out, const ParameterHeader& band) {
                  const ImageResult result = difference ? writeDifferenceImage(spectroscopy, out, band, k, minus)
                                                        : writeSingleImage(spectroscopy, out, band, k);
                  return result.status == ImageStatus::written;
              },
              answer);
    return answer;
}

Answer spectrumAnswer(ViewService& service, const std::string& query)
{
    Answer answer;
    ParameterHeader header;
    SpectrumQuery spectrum;
    SpectrumColumns columns;
    columns.bias = service.dataSet.bias;
    columns.biasFirst = service.dataSet.biasFirst;
    columns.biasLast = service.dataSet.biasLast;
    if (!currentHeader(service, header, answer))
        return answer;
    const std::string reason = parseSpectrumQuery(query, header, columns, spectrum);
    if (!reason.empty())
        return textAnswer(400, reason);
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = "text/csv";
    answer.length = unknownLength;
    answer.pieceBytes = csvLineBytes * static_cast<std::uint64_t>(header.imageCount + 1);
    const std::uint64_t room = answer.pieceBytes;
    answer.make = [file, header, spectrum, room](std::uint64_t, char* into, std::uint64_t& made) {
        FileWindow window(file.file, 0, file.identity.size);
        std::istream spectroscopy(&window);
        Spectrum values;
        if (!readSpectrum(spectroscopy, header, file.identity.size, spectrum.rectangle, values))
            return std::string("Can't read spectroscopy file");
        FixedOutput output(into, static_cast<std::size_t>(room));
        std::ostream csv(&output);
        if (!writeSpectrumCsv(values, spectrum.columns, csv) || !csv.flush())
            return std::string("Can't write the spectrum");
        made = output.written();
        return std::string();
    };
    return answer;
}

Answer mapAnswer(ViewService& service, const std::string& query, bool tiff)
{
    Answer answer;
    ParameterHeader header;
    MapQuery map;
    if (!currentHeader(service, header, answer))
        return answer;
    const std::string reason = parseMapQuery(query, header, map);
    if (!reason.empty())
        return textAnswer(400, reason);
    const std::string frame = tiff ? mapTiffFrame(header, answer) : std::string();
    if (answer.status != 200)
        return answer;
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = productType(tiff);
    answer.headers.emplace_back("Content-Disposition", attachment(mapName(service.dataSet.fileNumber, map), tiff));
    if (!tiff && imagesPerBlock(header, map.kind) > 0) {
        CachedRequest wanted;
        wanted.kind = map.kind;
        wanted.halfWidth = map.halfWidth;
        wanted.k = map.k;
        planCachedImage(service, file, header, wanted, frame, 4 * static_cast<std::uint64_t>(header.rows * header.columns),
                        answer);
        return answer;
    }
    // Made as it is sent, in the stack engine's bounded memory: the TIFF
    // file's samples most significant byte first, as in every TIFF of ours.
    planBands(file, header, 4, frame,
              [map, tiff](std::istream& spectroscopy, std::ostream& out, const ParameterHeader& band) {
                  StackRequest request;
                  request.first = map.k;
                  request.last = map.k;
                  request.kind = map.kind;
                  request.halfWidth = map.halfWidth;
                  request.littleEndian = !tiff;
                  return writeStack(spectroscopy, out, band, request, nullptr).status == StackStatus::written;
              },
              answer);
    return answer;
}

Answer lineCutAnswer(ViewService& service, const std::string& query, bool tiff)
{
    Answer answer;
    ParameterHeader header;
    LineCutRequest request;
    if (!currentHeader(service, header, answer))
        return answer;
    const std::string reason = parseLineCutQuery(query, header, request);
    if (!reason.empty())
        return textAnswer(400, reason);
    const std::vector<Pixel> points = linePoints(request.from.x, request.from.y, request.to.x, request.to.y);
    const std::string frame = tiff ? lineCutTiffFrame(header, points.size(), answer) : std::string();
    if (answer.status != 200)
        return answer;
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = productType(tiff);
    answer.headers.emplace_back("X-Points", std::to_string(points.size()));
    answer.headers.emplace_back("Content-Disposition", attachment(lineCutName(service.dataSet.fileNumber, request), tiff));
    planLineCut(file, header, request, points, frame, tiff, answer);
    return answer;
}
