/*
 * Turns each viewer API call into an Answer. Every product handler follows the same order: read
 * the current header, parse the query against it using a copy of the data set's calibration that
 * the query may change, build a ProductRequest and copy that calibration into it, plan the
 * product, open the spectroscopy file, and finally either serve the product from a cache block or
 * make it piece by piece as it is sent. A parse error or a plan that is not planned becomes a 400
 * text answer, while a failure to read the header or open the file returns whatever answer those
 * helpers filled in. Progress reports combine the cache blocks in progress with the dispersion
 * cuts that ListedCut keeps in service.cuts under cutMutex.
 */
#include "view/api/answers.hpp"

#include "products/catalogue.hpp"
#include "products/formats/csv.hpp"
#include "view/api/open_files.hpp"
#include "view/api/pieces.hpp"
#include "view/api/queries.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <utility>

namespace {

// Any kind other than images, differences or slope is reported as "mean".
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

// [a,b] where known, else null.
std::string pairJson(bool known, double a, double b)
{
    // When known is false, a and b are ignored and the JSON literal null is written.
    return known ? "[" + decimalText(a) + "," + decimalText(b) + "]" : "null";
}

// Only slope and mean passes carry a window. The done value is truncated to three decimals, not
// rounded: 0.9996 becomes 999 and so 0.999, so a pass never reads as finished before it is.
void progressJson(std::ostream& json, const BlockProgress& block)
{
    json << "{\"kind\":\"" << kindName(block.kind) << "\"";
    if (block.kind == StackKind::slope || block.kind == StackKind::mean)
        json << ",\"window\":" << block.halfWidth;
    json << ",\"first\":" << block.first << ",\"last\":" << block.last
         << ",\"done\":" << decimalText(static_cast<double>(static_cast<int>(block.done * 1000)) / 1000)
         << ",\"ahead\":" << (block.ahead ? "true" : "false") << "}";
}

// The Content-Type and Content-Disposition of a product file.
const char* productType(const ProductPlan& plan)
{
    // Only the TIFF frame gets a specific type. Raw and page frames, and any other frame, go out
    // as application/octet-stream.
    return plan.request.frame == ProductFrame::tiff ? "image/tiff" : "application/octet-stream";
}

std::string attachment(const ProductPlan& plan)
{
    // plan.name is placed between the quotes as it is.
    return "attachment; filename=\"" + plan.name + "\"";
}

// A product the catalogue will not make, as the viewer says it: the texts
// of a frame that cannot be made.
Answer refusal(const ProductPlan& plan, const std::string& tooLarge)
{
    // noPixels has a fixed text, and tooLarge uses the caller's text so it can name the product.
    // Every other status that is not planned sends plan.reason. All three are 400 answers.
    if (plan.status == ProductStatus::noPixels)
        return textAnswer(400, "No pixels in this data set");
    if (plan.status == ProductStatus::tooLarge)
        return textAnswer(400, tooLarge);
    return textAnswer(400, plan.reason);
}

}  // namespace

// Callers run this after parsing, because the parser may have changed the calibration copy from
// the query. Copying it here makes the product use the values the query asked for.
void calibrate(ProductRequest& request, const Calibration& calibration)
{
    request.bias = calibration.bias;
    request.biasFirst = calibration.biasFirst;
    request.biasLast = calibration.biasLast;
    request.scanSize = calibration.scanSize;
    request.scanWidth = calibration.scanWidth;
    request.scanHeight = calibration.scanHeight;
}

namespace {

ProductRequest imageRequest(const std::string& fileNumber, const ImageQuery& image, bool tiff)
{
    ProductRequest request;
    // A present minus makes this a difference product. Without one, request.minus is 0 and the
    // kind is image.
    request.kind = image.minus ? ProductKind::difference : ProductKind::image;
    request.frame = tiff ? ProductFrame::tiff : ProductFrame::raw;
    request.fileNumber = fileNumber;
    request.k = image.k;
    request.minus = image.minus.value_or(0);
    return request;
}

ProductRequest mapRequest(const std::string& fileNumber, const MapQuery& map, bool tiff)
{
    ProductRequest request;
    // Every kind other than slope is made as a mean map. Without TIFF the frame is the page frame,
    // whereas an image without TIFF uses the raw frame.
    request.kind = map.kind == StackKind::slope ? ProductKind::slope : ProductKind::mean;
    request.frame = tiff ? ProductFrame::tiff : ProductFrame::page;
    request.fileNumber = fileNumber;
    request.k = map.k;
    request.halfWidth = map.halfWidth;
    return request;
}

ProductRequest extremumRequest(const std::string& fileNumber, const ExtremumQuery& map, bool tiff)
{
    ProductRequest request;
    request.kind = map.gap ? ProductKind::gap : ProductKind::peak;
    request.frame = tiff ? ProductFrame::tiff : ProductFrame::page;
    request.fileNumber = fileNumber;
    request.first = map.first;
    request.last = map.last;
    // The extremum's centre travels in request.k.
    request.k = map.centre;
    request.range = map.range;
    request.halfWidth = map.halfWidth;
    return request;
}

// A peak or gap map, made as it is sent: a band of lines' spectra at a time.
Answer extremumAnswer(ViewService& service, const ApiCall& call, const ParameterHeader& header)
{
    // The header comes from mapAnswer, which has already read it, so it is not read again here.
    // Peak and gap maps never use the cache; they are always made as they are sent.
    Answer answer;
    ExtremumQuery map;
    Calibration calibration = service.dataSet.calibration;
    const std::string reason = parseExtremumQuery(call.query, header, map, calibration);
    if (!reason.empty())
        return textAnswer(400, reason);
    ProductRequest request = extremumRequest(service.dataSet.fileNumber, map, call.tiff);
    calibrate(request, calibration);
    const ProductPlan plan = planProduct(request, header);
    if (plan.status != ProductStatus::planned)
        return refusal(plan, "Image too large for a TIFF file");
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = productType(plan);
    answer.headers.emplace_back("Content-Disposition", attachment(plan));
    planProductPieces(file, plan, "Can't read spectroscopy file", call.cancel, answer);
    return answer;
}

ProductRequest lineCutRequest(const std::string& fileNumber, const LineCutRequest& cut, bool tiff)
{
    ProductRequest request;
    request.kind = ProductKind::lineCut;
    request.frame = tiff ? ProductFrame::tiff : ProductFrame::page;
    request.fileNumber = fileNumber;
    request.from = cut.from;
    request.to = cut.to;
    request.cut = cut.kind;
    request.halfWidth = cut.halfWidth;
    return request;
}

ProductRequest spectrumRequest(const std::string& fileNumber, const SpectrumQuery& spectrum)
{
    ProductRequest request;
    request.kind = ProductKind::spectrum;
    request.frame = ProductFrame::csv;
    request.fileNumber = fileNumber;
    request.rectangle = spectrum.rectangle;
    request.rectangleMean = spectrum.mean;
    request.halfWidth = spectrum.halfWidth;
    return request;
}

// Image k or the difference, from a block of the cache where one holds it:
// images and the differences of neighbours, not too large to keep.
bool planImageFromCache(ViewService& service, const OpenFile& file, const ProductPlan& plan, const Cancel& cancel,
                        Answer& answer)
{
    const ProductRequest& r = plan.request;
    const bool difference = r.kind == ProductKind::difference;
    // Neighbours means the image just after minus: k=5 with minus=4 is served from the differences
    // block keyed by k=4.
    const bool neighbours = difference && r.k == r.minus + 1;
    const StackKind kind = neighbours ? StackKind::differences : StackKind::images;
    // Returning false makes the caller make the product as it is sent. This happens for a
    // difference of non-neighbouring images, or for a kind whose block would hold no image at all.
    if ((difference && !neighbours) || imagesPerBlock(plan.header, kind) == 0)
        return false;
    CachedRequest wanted;
    wanted.kind = kind;
    wanted.k = neighbours ? r.minus : r.k;
    planCachedImage(service, file, plan, wanted, cancel, answer);
    return true;
}

// A slope or mean map for the page from a block of the cache, where one
// can hold it (the cache keeps their floats in the page's order).
bool planMapFromCache(ViewService& service, const OpenFile& file, const ProductPlan& plan, const Cancel& cancel,
                      Answer& answer)
{
    const ProductRequest& r = plan.request;
    const StackKind kind = r.kind == ProductKind::slope ? StackKind::slope : StackKind::mean;
    // The cache keeps floats in the page's order, so only the page frame can be served from it.
    // TIFF maps are made as they are sent.
    if (r.frame != ProductFrame::page || imagesPerBlock(plan.header, kind) == 0)
        return false;
    CachedRequest wanted;
    wanted.kind = kind;
    wanted.halfWidth = r.halfWidth;
    // The half width and volts per step are part of what the cache is asked for, together with k,
    // so a map built with other values is not taken.
    wanted.voltsPerStep = plan.voltsPerStep;
    wanted.k = r.k;
    planCachedImage(service, file, plan, wanted, cancel, answer);
    return true;
}

}  // namespace

// The reported bias and scan size come from the calibration after the query is parsed, not
// straight from the data set.
Answer dataSetAnswer(ViewService& service, const ApiCall& call)
{
    Answer answer;
    ParameterHeader header;
    if (!currentHeader(service, header, answer))
        return answer;
    Calibration calibration = service.dataSet.calibration;
    const std::string reason = parseNoParameters(call.query, calibration);
    if (!reason.empty())
        return textAnswer(400, reason);
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    const ViewDataSet& dataSet = service.dataSet;
    // The byte count is the file's size when it was opened here. completePixels uses it with the
    // last image index, imageCount - 1, to tell how many pixels the file holds so far.
    const std::uint64_t bytes = file.identity.size;
    std::ostringstream json;
    json << "{\"fileNumber\":\"" << dataSet.fileNumber << "\",\"columns\":" << header.columns
         << ",\"rows\":" << header.rows << ",\"images\":" << header.imageCount
         << ",\"pixels\":" << header.rows * header.columns
         << ",\"completePixels\":" << completePixels(header, bytes, header.imageCount - 1)
         << ",\"fileBytes\":" << bytes << ",\"bias\":" << pairJson(calibration.bias, calibration.biasFirst, calibration.biasLast)
         << ",\"scan_size_nm\":" << pairJson(calibration.scanSize, calibration.scanWidth, calibration.scanHeight) << "}\n";
    answer.contentType = "application/json";
    answer.body = json.str();
    return answer;
}

// The cut stays listed exactly as long as this object lives, so progressAnswer sees it only while
// it runs. The constructor pushes and the destructor erases, both under cutMutex.
ListedCut::ListedCut(ViewService& service, std::shared_ptr<CutProgress> cut) : service_(service), cut_(std::move(cut))
{
    const std::lock_guard<std::mutex> lock(service_.cutMutex);
    service_.cuts.push_back(cut_);
}

ListedCut::~ListedCut()
{
    const std::lock_guard<std::mutex> lock(service_.cutMutex);
    // The constructor listed cut_, so find reaches it; if the same pointer were listed twice, only
    // the first entry goes.
    service_.cuts.erase(std::find(service_.cuts.begin(), service_.cuts.end(), cut_));
}

Answer progressAnswer(ViewService& service, const ApiCall& call)
{
    // The progress call takes no parameters. This calibration only lets parseNoParameters reject a
    // query that has any, and is otherwise thrown away.
    Calibration calibration;
    const std::string reason = parseNoParameters(call.query, calibration);
    if (!reason.empty())
        return textAnswer(400, reason);
    BlockProgress blocks[imageCacheRooms];
    // blocks holds imageCacheRooms entries; count tells how many of them blocksInProgress filled.
    const int count = blocksInProgress(service.cache, blocks);
    std::ostringstream json;
    json << "{\"passes\":[";
    for (int i = 0; i < count; ++i) {
        json << (i > 0 ? "," : "");
        progressJson(json, blocks[i]);
    }
    // Dispersion cuts: the maps transformed of all.
    {
        const std::lock_guard<std::mutex> lock(service.cutMutex);
        for (std::size_t i = 0; i < service.cuts.size(); ++i) {
            const CutProgress& cut = *service.cuts[i];
            // The divisor is at least 1, so a cut with zero images gives 0 instead of dividing by
            // zero. Example: 30 of 120 images done gives 0.25.
            const double done = static_cast<double>(cut.done.load(std::memory_order_relaxed)) /
                                static_cast<double>(std::max<std::int64_t>(1, cut.images));
            // A comma goes before a cut whenever anything precedes it in the one passes array,
            // whether a cache block or an earlier cut. A cut always starts at 0, ends at images -
            // 1 and is never reported as ahead.
            json << (count > 0 || i > 0 ? "," : "") << "{\"kind\":\"qcut\",\"first\":0,\"last\":" << cut.images - 1
                 << ",\"done\":" << decimalText(static_cast<double>(static_cast<int>(done * 1000)) / 1000)
                 << ",\"ahead\":false}";
        }
    }
    json << "]}\n";
    Answer answer;
    answer.contentType = "application/json";
    answer.body = json.str();
    return answer;
}

Answer imageAnswer(ViewService& service, const ApiCall& call)
{
    Answer answer;
    ParameterHeader header;
    ImageQuery image;
    if (!currentHeader(service, header, answer))
        return answer;
    Calibration calibration = service.dataSet.calibration;
    const std::string reason = parseImageQuery(call.query, header, image, calibration);
    if (!reason.empty())
        return textAnswer(400, reason);
    ProductRequest request = imageRequest(service.dataSet.fileNumber, image, call.tiff);
    calibrate(request, calibration);
    const ProductPlan plan = planProduct(request, header);
    if (plan.status != ProductStatus::planned)
        return refusal(plan, "Image too large for a TIFF file");
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = productType(plan);
    answer.headers.emplace_back("Content-Disposition", attachment(plan));
    // The header counts pixels measured up to the later of the two images. Example: k=3 with
    // minus=7 checks completeness up to image 7.
    const std::int64_t last = std::max(image.k, image.minus.value_or(0));
    answer.headers.emplace_back("X-Measured-Pixels", std::to_string(completePixels(header, file.identity.size, last)));
    // Images and the differences of neighbours come from a block of them;
    // other differences, and images too large to keep, are made as sent.
    if (!planImageFromCache(service, file, plan, call.cancel, answer))
        planProductPieces(file, plan, "Can't read spectroscopy file", call.cancel, answer);
    return answer;
}

Answer spectrumAnswer(ViewService& service, const ApiCall& call)
{
    Answer answer;
    ParameterHeader header;
    SpectrumQuery spectrum;
    if (!currentHeader(service, header, answer))
        return answer;
    Calibration calibration = service.dataSet.calibration;
    const std::string reason = parseSpectrumQuery(call.query, header, spectrum, calibration);
    if (!reason.empty())
        return textAnswer(400, reason);
    ProductRequest request = spectrumRequest(service.dataSet.fileNumber, spectrum);
    calibrate(request, calibration);
    const ProductPlan plan = planProduct(request, header);
    if (plan.status != ProductStatus::planned)
        return textAnswer(400, plan.reason);
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = "text/csv";
    // A spectrum is a CSV answer with no attachment header, and it is never taken from the cache.
    planProductPieces(file, plan, "Can't write the spectrum", call.cancel, answer);
    return answer;
}

Answer mapAnswer(ViewService& service, const ApiCall& call)
{
    Answer answer;
    ParameterHeader header;
    MapQuery map;
    if (!currentHeader(service, header, answer))
        return answer;
    // Peak and gap queries are recognised before parseMapQuery runs, so they go through their own
    // parser and answer.
    if (isExtremumQuery(call.query))
        return extremumAnswer(service, call, header);
    Calibration calibration = service.dataSet.calibration;
    const std::string reason = parseMapQuery(call.query, header, map, calibration);
    if (!reason.empty())
        return textAnswer(400, reason);
    ProductRequest request = mapRequest(service.dataSet.fileNumber, map, call.tiff);
    calibrate(request, calibration);
    const ProductPlan plan = planProduct(request, header);
    if (plan.status != ProductStatus::planned)
        return refusal(plan, "Image too large for a TIFF file");
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = productType(plan);
    answer.headers.emplace_back("Content-Disposition", attachment(plan));
    // Else made as it is sent, in the stack engine's bounded memory.
    if (!planMapFromCache(service, file, plan, call.cancel, answer))
        planProductPieces(file, plan, "Can't read spectroscopy file", call.cancel, answer);
    return answer;
}

Answer lineCutAnswer(ViewService& service, const ApiCall& call)
{
    Answer answer;
    ParameterHeader header;
    LineCutRequest cut;
    if (!currentHeader(service, header, answer))
        return answer;
    Calibration calibration = service.dataSet.calibration;
    const std::string reason = parseLineCutQuery(call.query, header, cut, calibration);
    if (!reason.empty())
        return textAnswer(400, reason);
    ProductRequest request = lineCutRequest(service.dataSet.fileNumber, cut, call.tiff);
    calibrate(request, calibration);
    const ProductPlan plan = planProduct(request, header);
    if (plan.status != ProductStatus::planned)
        return refusal(plan, "Line cut too large for a TIFF file");
    OpenFile file;
    if (!openSpectroscopy(service.dataSet, file, answer))
        return answer;
    answer.contentType = productType(plan);
    // X-Points gives plan.units, the number of points the plan lays along the cut.
    answer.headers.emplace_back("X-Points", std::to_string(plan.units));
    answer.headers.emplace_back("Content-Disposition", attachment(plan));
    planProductPieces(file, plan, "Can't write the line cut", call.cancel, answer);
    return answer;
}
