#include "view/api/answers.hpp"

#include "view/api/open_files.hpp"

#ifdef CITSCONV_FOURIER
#include "products/catalogue.hpp"
#include "products/engine/image.hpp"
#include "products/formats/samples.hpp"
#include "products/measures/fourier.hpp"
#include "products/measures/qpi.hpp"
#include "products/formats/tiff.hpp"
#include "view/api/file_window.hpp"
#include "view/api/image_cache.hpp"
#include "view/api/queries.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <istream>
#include <limits>
#include <mutex>
#include <ostream>
#include <vector>

namespace {

// The Fourier view of a map: its pixels at most this many, and one
// transform at a time. The transform holds the map as doubles, 8 bytes a
// pixel, beside the image cache's 40 MiB and the answers' 12 MiB (the view's
// floats among them): 8 MiB here brings the viewer to about 62 MiB at worst
// of its 64, so the next size up (16 MiB of doubles) does not fit, however
// fast the transform. The cache, which the map is read from, holds slope
// and mean maps of at most 1.3 Mi pixels in any case.
constexpr std::int64_t largestFourierMap = std::int64_t{1} << 20;
std::mutex fourierMutex;

// What the transform is made of: the plan, read against the file.
struct FourierSource {
    ViewService* service;
    OpenFile file;
    ProductPlan plan;
    Cancel cancel;
};

ProductRequest fourierRequest(const std::string& fileNumber, const FourierQuery& query)
{
    ProductRequest request;
    request.kind = ProductKind::fourier;
    request.frame = ProductFrame::page;
    request.fileNumber = fileNumber;
    request.of = query.minus                       ? ProductKind::difference
                 : query.kind == StackKind::slope ? ProductKind::slope
                 : query.kind == StackKind::mean  ? ProductKind::mean
                                                  : ProductKind::image;
    request.k = query.k;
    request.minus = query.minus.value_or(0);
    request.halfWidth = query.halfWidth;
    request.qpi = query.view;
    return request;
}

StackKind cacheKind(ProductKind of)
{
    return of == ProductKind::slope ? StackKind::slope : of == ProductKind::mean ? StackKind::mean : StackKind::images;
}

// The viewer takes only what its memory and its cache hold.
std::string fourierRefusal(const ProductPlan& plan)
{
    const ParameterHeader& header = plan.header;
    if (plan.status == ProductStatus::tooLarge || header.rows * header.columns > largestFourierMap)
        return "Map too large for the Fourier view (at most " + std::to_string(largestFourierMap) + " pixels)";
    if (plan.status != ProductStatus::planned || imagesPerBlock(header, cacheKind(plan.request.of)) == 0)
        return "Map too large for the Fourier view";
    return "";
}

// Copies an image of the cache into `into`.
ImageStatus fetch(const FourierSource& source, std::int64_t image, char* into)
{
    FileWindow window(source.file.file, 0, source.file.identity.size);
    std::istream spectroscopy(&window);
    CachedRequest wanted;
    wanted.kind = cacheKind(source.plan.request.of);
    wanted.halfWidth = source.plan.request.halfWidth;
    wanted.voltsPerStep = source.plan.voltsPerStep;
    wanted.k = image;
    AheadBlock ahead;
    return cachedImage(source.service->cache, spectroscopy, source.plan.header, source.file.identity, wanted, into,
                       ahead, source.cancel.flag());
}

const unsigned char* bytesOf(const char* into)
{
    return reinterpret_cast<const unsigned char*>(into);
}

// Image k, or k - minus, as numbers, NaN where not measured; `into` holds
// the cache's bytes of the images on the way (two images of 16-bit samples
// fit where the view's floats go).
bool readImage(const FourierSource& source, char* into, std::vector<double>& map)
{
    const ProductRequest& r = source.plan.request;
    const bool difference = r.of == ProductKind::difference;
    const std::size_t second = 2 * map.size();
    if (fetch(source, r.k, into) != ImageStatus::written ||
        (difference && fetch(source, r.minus, into + second) != ImageStatus::written))
        return false;
    for (std::size_t i = 0; i < map.size(); ++i) {
        const std::uint16_t sample = loadSample16(bytesOf(into) + 2 * i);
        map[i] = difference ? imageDifference(sample, loadSample16(bytesOf(into + second) + 2 * i)) : sample;
    }
    const std::uint64_t measured =
        completePixels(source.plan.header, source.file.identity.size, difference ? std::max(r.k, r.minus) : r.k);
    std::fill(map.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(measured, map.size())), map.end(),
              std::numeric_limits<double>::quiet_NaN());
    return true;
}

// A slope or mean map of the cache, in the page's order, as numbers.
bool readMap(const FourierSource& source, char* into, std::vector<double>& map)
{
    if (fetch(source, source.plan.request.k, into) != ImageStatus::written)
        return false;
    for (std::size_t i = 0; i < map.size(); ++i)
        map[i] = loadFloat32(bytesOf(into) + 4 * i, pageOrder);
    return true;
}

std::string makeFourier(const FourierSource& source, char* into, std::uint64_t& made)
{
    const std::lock_guard<std::mutex> one(fourierMutex);
    // Its client may have gone while another transform held the lock.
    if (source.cancel.cancelled())
        return "Client gone";
    const ProductPlan& plan = source.plan;
    const ParameterHeader& header = plan.header;
    std::vector<double> map(static_cast<std::size_t>(header.rows * header.columns));
    const bool ofMap = cacheKind(plan.request.of) != StackKind::images;
    if (!(ofMap ? readMap(source, into, map) : readImage(source, into, map)))
        return "Can't read spectroscopy file";
    FixedOutput output(into, static_cast<std::size_t>(plan.unitBytes));
    std::ostream out(&output);
    if (writeQpiView(map, header.columns, header.rows, plan.request.qpi, plan.order == ByteOrder::littleEndian, out,
                     source.cancel.flag()) != FourierStatus::written)
        return "Can't write the Fourier view";
    made = output.written();
    return "";
}

// The dispersion cut: the Fourier view of every map of a kind, each made
// as the Fourier view of that map is (from the cache, one transform at a
// time with the views), read at the line's points. The cut is point-major,
// so it is whole only once the last map is transformed: it is one piece,
// the points' floats, with the cache's bytes of the map on the way after
// them. Memory: that piece (at most 4 MiB of floats and 4 bytes a pixel,
// within the answers' share) and the transform's doubles, which one view or
// one map of a cut holds at a time.
constexpr std::uint64_t largestQcut = std::uint64_t{1} << 20;  // floats

ProductRequest qcutRequest(const std::string& fileNumber, const QcutQuery& query, bool tiff)
{
    ProductRequest request;
    request.kind = ProductKind::qcut;
    request.frame = tiff ? ProductFrame::tiff : ProductFrame::page;
    request.fileNumber = fileNumber;
    request.from = query.from;
    request.to = query.to;
    request.cutOf = query.kind;
    request.cutMinus = query.minus.has_value();
    request.minus = query.minus.value_or(0);
    request.halfWidth = query.halfWidth;
    request.qpi = query.view;
    return request;
}

// Map g of the cut as the Fourier view's source reads it: image g, g minus
// M, g + 1 minus g, or the slope or mean map of g.
FourierSource mapOfCut(const FourierSource& cut, std::int64_t g)
{
    FourierSource one = cut;
    ProductRequest& r = one.plan.request;
    switch (cut.plan.request.cutOf) {
    case StackKind::differences:
        r.of = ProductKind::difference;
        r.k = g + 1;
        r.minus = g;
        break;
    case StackKind::slope:
        r.of = ProductKind::slope;
        r.k = g;
        break;
    case StackKind::mean:
        r.of = ProductKind::mean;
        r.k = g;
        break;
    case StackKind::images:
        r.of = cut.plan.request.cutMinus ? ProductKind::difference : ProductKind::image;
        r.k = g;
        break;
    }
    return one;
}

std::string makeQcut(const FourierSource& source, const std::shared_ptr<CutProgress>& progress, char* into,
                     std::uint64_t& made)
{
    const ProductPlan& plan = source.plan;
    const ParameterHeader& header = plan.header;
    const ProductRequest& r = plan.request;
    std::memcpy(into, plan.frame.data(), plan.frame.size());
    char* const floats = into + plan.frame.size();
    char* const scratch = floats + plan.units * plan.unitBytes;
    const std::vector<Pixel> points = linePoints(r.from.x, r.from.y, r.to.x, r.to.y);
    const auto images = static_cast<std::int64_t>(plan.images);
    std::vector<double> values(points.size());
    const ListedCut listed(*source.service, progress);
    for (std::int64_t g = 0; g < images; ++g) {
        if (source.cancel.cancelled())
            return "Client gone";
        const FourierSource one = mapOfCut(source, g);
        {
            const std::lock_guard<std::mutex> lock(fourierMutex);
            std::vector<double> map(static_cast<std::size_t>(header.rows * header.columns));
            const bool ofMap = cacheKind(one.plan.request.of) != StackKind::images;
            if (!(ofMap ? readMap(one, scratch, map) : readImage(one, scratch, map)))
                return source.cancel.cancelled() ? "Client gone" : "Can't read spectroscopy file";
            if (qpiMagnitudes(map, header.columns, header.rows, r.qpi, source.cancel.flag()) != FourierStatus::written)
                return "Can't make the dispersion cut";
            qpiCutValues(map.data(), header.columns, header.rows, r.qpi, points, values.data());
        }
        for (std::size_t p = 0; p < points.size(); ++p) {
            const std::uint32_t bits = floatBits(static_cast<float>(values[p]), plan.order);
            std::memcpy(floats + 4 * (p * static_cast<std::size_t>(images) + static_cast<std::size_t>(g)), &bits, 4);
        }
        progress->done.store(g + 1, std::memory_order_relaxed);
    }
    made = plan.frame.size() + plan.units * plan.unitBytes;
    return "";
}

}  // namespace

Answer qcutAnswer(ViewService& service, const ApiCall& call)
{
    Answer answer;
    ParameterHeader header;
    QcutQuery query;
    if (!currentHeader(service, header, answer))
        return answer;
    Calibration calibration = service.dataSet.calibration;
    std::string reason = parseQcutQuery(call.query, header, query, calibration);
    FourierSource source{&service, OpenFile(), ProductPlan(), call.cancel};
    if (reason.empty()) {
        ProductRequest product = qcutRequest(service.dataSet.fileNumber, query, call.tiff);
        calibrate(product, calibration);
        source.plan = planProduct(product, header);
        const ProductPlan& plan = source.plan;
        const StackKind kind = query.kind == StackKind::slope || query.kind == StackKind::mean ? query.kind
                                                                                                : StackKind::images;
        if (plan.status != ProductStatus::planned)
            reason = plan.status == ProductStatus::tooLarge ? "Dispersion cut too large for a TIFF file" : plan.reason;
        else if (header.rows * header.columns > largestFourierMap || imagesPerBlock(header, kind) == 0)
            reason = "Map too large for the Fourier view (at most " + std::to_string(largestFourierMap) + " pixels)";
        else if (plan.units * plan.images > largestQcut)
            reason = "Dispersion cut too long: " + std::to_string(plan.units) + " points x " +
                     std::to_string(plan.images) + " images (at most " + std::to_string(largestQcut) + " values)";
    }
    if (!reason.empty())
        return textAnswer(400, reason);
    if (!openSpectroscopy(service.dataSet, source.file, answer))
        return answer;
    answer.contentType = call.tiff ? "image/tiff" : "application/octet-stream";
    answer.headers.emplace_back("X-Points", std::to_string(source.plan.units));
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + source.plan.name + "\"");
    answer.length = source.plan.totalBytes;
    // The floats, then room for two images of 16-bit samples or one map of floats.
    answer.pieceBytes = answer.length + 4 * static_cast<std::uint64_t>(header.rows * header.columns);
    auto progress = std::make_shared<CutProgress>();
    progress->images = static_cast<std::int64_t>(source.plan.images);
    answer.make = [source, progress](std::uint64_t, char* into, std::uint64_t& made) {
        return makeQcut(source, progress, into, made);
    };
    return answer;
}

Answer fourierAnswer(ViewService& service, const ApiCall& call)
{
    Answer answer;
    ParameterHeader header;
    FourierQuery request;
    if (!currentHeader(service, header, answer))
        return answer;
    Calibration calibration = service.dataSet.calibration;
    std::string reason = parseFourierQuery(call.query, header, request, calibration);
    FourierSource source{&service, OpenFile(), ProductPlan(), call.cancel};
    if (reason.empty()) {
        ProductRequest product = fourierRequest(service.dataSet.fileNumber, request);
        calibrate(product, calibration);
        source.plan = planProduct(product, header);
        reason = fourierRefusal(source.plan);
    }
    if (!reason.empty())
        return textAnswer(400, reason);
    if (!openSpectroscopy(service.dataSet, source.file, answer))
        return answer;
    answer.contentType = "application/octet-stream";
    answer.length = source.plan.totalBytes;
    answer.pieceBytes = answer.length;
    answer.make = [source](std::uint64_t, char* into, std::uint64_t& made) { return makeFourier(source, into, made); };
    return answer;
}

#else

Answer fourierAnswer(ViewService& service, const ApiCall&)
{
    Answer answer;
    ParameterHeader header;
    if (!currentHeader(service, header, answer))
        return answer;
    return textAnswer(404, "Not found: this citsconv-view was built without the Fourier view");
}

Answer qcutAnswer(ViewService& service, const ApiCall& call)
{
    return fourierAnswer(service, call);
}

#endif
