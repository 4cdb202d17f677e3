#include "view/api/pieces.hpp"

#include "products/formats/samples.hpp"
#include "view/api/file_window.hpp"

#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>

namespace {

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

}  // namespace

void planCachedImage(ViewService& service, const OpenFile& file, const ParameterHeader& header,
                     const CachedRequest& wanted, const std::string& frame, std::uint64_t imageBytes,
                     Answer& answer)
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

void planBands(const OpenFile& file, const ParameterHeader& header, std::uint64_t sampleBytes, const std::string& frame,
               const BandWriter& writeBand, Answer& answer)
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


void planLineCut(const OpenFile& file, const ParameterHeader& header, const LineCutRequest& request,
                 const std::vector<Pixel>& points, const std::string& frame, bool tiff, Answer& answer)
{
    const std::uint64_t pointBytes = 4 * static_cast<std::uint64_t>(header.imageCount);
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
}
