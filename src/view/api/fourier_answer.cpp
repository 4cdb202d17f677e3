#include "view/api/answers.hpp"

#include "view/api/open_files.hpp"

#ifdef CITSCONV_FOURIER
#include "products/engine/image.hpp"
#include "products/measures/fourier.hpp"
#include "view/api/file_window.hpp"
#include "view/api/image_cache.hpp"
#include "view/api/queries.hpp"

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <ostream>
#include <vector>

namespace {

// The Fourier view of a map: its pixels at most this many, so that the
// transform's doubles (8 bytes a pixel) and the map they are made from stay
// well inside the viewer's memory; and one transform at a time.
constexpr std::int64_t largestFourierMap = std::int64_t{1} << 20;
std::mutex fourierMutex;

// What the transform is made of: the request, read against the file.
struct FourierSource {
    ViewService* service;
    OpenFile file;
    ParameterHeader header;
    FourierQuery request;
};

// Copies an image of the cache into `into`.
ImageStatus fetch(const FourierSource& source, StackKind kind, std::int64_t image, char* into)
{
    FileWindow window(source.file.file, 0, source.file.identity.size);
    std::istream spectroscopy(&window);
    CachedRequest wanted;
    wanted.kind = kind;
    wanted.halfWidth = source.request.halfWidth;
    wanted.k = image;
    AheadBlock ahead;
    return cachedImage(source.service->cache, spectroscopy, source.header, source.file.identity, wanted, into, ahead);
}

// A slope or mean map of the cache, least significant byte first, as numbers.
void readMap(const char* into, std::vector<double>& map)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(into);
    for (std::size_t i = 0; i < map.size(); ++i) {
        const auto low = static_cast<std::uint32_t>(bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16);
        const std::uint32_t bits = low | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
        float value = 0;
        std::memcpy(&value, &bits, 4);
        map[i] = value;
    }
}

// Image k, or k - minus, as numbers, NaN where not measured; `into` holds
// the cache's bytes of an image on the way.
bool readImage(const FourierSource& source, char* into, std::vector<double>& map)
{
    const FourierQuery& request = source.request;
    const auto sample = [into](std::size_t i) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(into);
        return static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    };
    if (fetch(source, StackKind::images, request.k, into) != ImageStatus::written)
        return false;
    for (std::size_t i = 0; i < map.size(); ++i)
        map[i] = sample(i);
    if (request.minus) {
        if (fetch(source, StackKind::images, *request.minus, into) != ImageStatus::written)
            return false;
        // As citsconv writes the difference: modulo 65536, read as signed.
        for (std::size_t i = 0; i < map.size(); ++i) {
            const auto wrapped = static_cast<std::uint16_t>(static_cast<std::uint16_t>(map[i]) - sample(i));
            map[i] = static_cast<std::int16_t>(wrapped);
        }
    }
    const std::uint64_t measured = completePixels(source.header, source.file.identity.size,
                                                  request.minus ? std::max(request.k, *request.minus) : request.k);
    std::fill(map.begin() + static_cast<std::ptrdiff_t>(measured), map.end(), std::numeric_limits<double>::quiet_NaN());
    return true;
}

std::string makeFourier(const FourierSource& source, char* into, std::uint64_t& made)
{
    const std::lock_guard<std::mutex> one(fourierMutex);
    const ParameterHeader& header = source.header;
    const auto pixels = static_cast<std::size_t>(header.rows * header.columns);
    std::vector<double> map(pixels);
    const StackKind kind = source.request.kind;
    if (kind == StackKind::slope || kind == StackKind::mean) {
        if (fetch(source, kind, source.request.k, into) != ImageStatus::written)
            return "Can't read spectroscopy file";
        readMap(into, map);
    } else if (!readImage(source, into, map)) {
        return "Can't read spectroscopy file";
    }
    FixedOutput output(into, 4 * pixels);
    std::ostream out(&output);
    if (writeFourierMagnitude(std::move(map), header.columns, header.rows, true, out) != FourierStatus::written)
        return "Can't write the Fourier view";
    made = output.written();
    return "";
}

}  // namespace

Answer fourierAnswer(ViewService& service, const std::string& query)
{
    Answer answer;
    FourierSource source{&service, OpenFile(), ParameterHeader(), FourierQuery()};
    if (!currentHeader(service, source.header, answer))
        return answer;
    const ParameterHeader& header = source.header;
    std::string reason = parseFourierQuery(query, header, source.request);
    if (reason.empty() && header.rows * header.columns > largestFourierMap)
        reason = "Map too large for the Fourier view (at most " + std::to_string(largestFourierMap) + " pixels)";
    if (reason.empty() && imagesPerBlock(header, source.request.kind) == 0)
        reason = "Map too large for the Fourier view";
    if (!reason.empty())
        return textAnswer(400, reason);
    if (!openSpectroscopy(service.dataSet, source.file, answer))
        return answer;
    answer.contentType = "application/octet-stream";
    answer.length = 4 * static_cast<std::uint64_t>(header.rows * header.columns);
    answer.pieceBytes = answer.length;
    answer.make = [source](std::uint64_t, char* into, std::uint64_t& made) { return makeFourier(source, into, made); };
    return answer;
}

#else

Answer fourierAnswer(ViewService& service, const std::string&)
{
    Answer answer;
    ParameterHeader header;
    if (!currentHeader(service, header, answer))
        return answer;
    return textAnswer(404, "Not found: this citsconv-view was built without the Fourier view");
}

#endif
