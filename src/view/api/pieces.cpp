/*
 * Plans how an answer's body is made: one cached image behind its frame, or a product in pieces
 * read straight from the spectroscopy file. Each plan sets answer.length and answer.pieceBytes and
 * stores a make function. That function captures what it needs by value, so it can run after
 * planning returns. It writes into the buffer it is given and reports the bytes made, or a reason
 * on failure. A cached image also hands the block ahead to the service's background runner.
 */
#include "view/api/pieces.hpp"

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
    // Without a background runner nothing is made ahead; the request's own answer does not depend
    // on it.
    if (!service.background)
        return;
    // The task holds its own shared pointer, so the file stays open after the request is gone; the
    // cache is taken by pointer, so the service must outlive the task.
    std::shared_ptr<const ReadOnlyFile> shared = file;
    ImageCache* cache = &service.cache;
    service.background([cache, shared, ahead] {
        // The window ends at the size in the block's key, the size the block ahead was planned
        // for.
        FileWindow window(shared, 0, ahead.key.file.size);
        std::istream spectroscopy(&window);
        makeAheadBlock(*cache, spectroscopy, ahead);
    });
}

// Whole plans are one piece; otherwise as many units as fit in pieceLimit, at least one, with
// unitBytes of 0 taken as 1. A limit of 10000 bytes with units of 3000 gives 3.
std::uint64_t unitsPerPiece(const ProductPlan& plan)
{
    if (plan.unit == ProductUnit::whole)
        return plan.units;
    return std::max<std::uint64_t>(1, pieceLimit / std::max<std::uint64_t>(1, plan.unitBytes));
}

// The piece from byte `at` on: the frame with the first, then whole units.
std::string makePiece(const OpenFile& file, const ProductPlan& plan, std::uint64_t perPiece,
                      const std::string& writeFailure, const Cancel& cancel, std::uint64_t at, char* into,
                      std::uint64_t& made)
{
    // Only the piece at byte 0 carries the frame. With a 16-byte frame and 100-byte units, a piece
    // at 216 starts at unit 2.
    const std::size_t start = at == 0 ? plan.frame.size() : 0;
    const std::uint64_t first = at == 0 ? 0 : (at - plan.frame.size()) / plan.unitBytes;
    // The last piece is clamped to end at plan.units.
    const std::uint64_t count = std::min(perPiece, plan.units - first);
    std::memcpy(into, plan.frame.data(), start);
    const auto room = static_cast<std::size_t>(count * plan.unitBytes);
    FixedOutput output(into + start, room, cancel.flag());
    std::ostream out(&output);
    // Output and window share the cancel flag, so a cancelled request stops both reading and
    // writing.
    FileWindow window(file.file, 0, file.identity.size, cancel.flag());
    std::istream spectroscopy(&window);
    const ProductWrite written =
        writeProductRange(plan, spectroscopy, file.identity.size, first, count, out, pieceTileSamples);
    if (written == ProductWrite::readFailed)
        return "Can't read spectroscopy file";
    // Only a spectrum's length is known once written.
    if (written != ProductWrite::written || !out.flush() || (plan.lengthKnown && output.written() != room))
        return writeFailure;
    made = start + output.written();
    return "";
}

}  // namespace

void planCachedImage(ViewService& service, const OpenFile& file, const ProductPlan& plan,
                     const CachedRequest& wanted, const Cancel& cancel, Answer& answer)
{
    // One piece holds the whole answer: frame and image.
    answer.length = plan.totalBytes;
    answer.pieceBytes = answer.length;
    ViewService* shared = &service;
    const std::string frame = plan.frame;
    const ParameterHeader header = plan.header;
    const std::uint64_t total = plan.totalBytes;
    // The byte offset is ignored, since the only piece starts at 0.
    answer.make = [shared, file, header, wanted, frame, total, cancel](std::uint64_t, char* into,
                                                                        std::uint64_t& made) {
        std::memcpy(into, frame.data(), frame.size());
        FileWindow window(file.file, 0, file.identity.size);
        std::istream spectroscopy(&window);
        AheadBlock ahead;
        // The cancel flag goes to cachedImage, which stops waiting, and stops a block no other
        // request wants.
        const ImageStatus status =
            cachedImage(shared->cache, spectroscopy, header, file.identity, wanted, into + frame.size(), ahead,
                        cancel.flag());
        if (status == ImageStatus::readFailed)
            return std::string("Can't read spectroscopy file");
        if (status == ImageStatus::writeFailed)
            return std::string("Can't hold the images");
        // `made` is set only once the image is copied in whole.
        made = total;
        // The block ahead is scheduled only after this image is made, so the answer never waits
        // for it.
        if (ahead.wanted)
            scheduleAhead(*shared, file.file, ahead);
        return std::string();
    };
}

void planProductPieces(const OpenFile& file, const ProductPlan& plan, const std::string& writeFailure,
                       const Cancel& cancel, Answer& answer)
{
    const std::uint64_t perPiece = unitsPerPiece(plan);
    // A spectrum's length is only known once written, so the answer's length stays unknown for
    // such plans.
    answer.length = plan.lengthKnown ? plan.totalBytes : unknownLength;
    // Sized for the largest piece: the frame plus a full piece of units, or all units when there
    // are fewer.
    answer.pieceBytes = plan.frame.size() + plan.unitBytes * std::min(perPiece, plan.units);
    answer.make = [file, plan, perPiece, writeFailure, cancel](std::uint64_t at, char* into, std::uint64_t& made) {
        return makePiece(file, plan, perPiece, writeFailure, cancel, at, into, made);
    };
}
