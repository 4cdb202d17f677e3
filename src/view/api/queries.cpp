/*
 * Turns each interface query string into a typed request, checking every number against the data
 * set's layout. Each parse splits the query with the names it accepts and returns a non-empty
 * badUse before reading anything. It then reads its parameters in a fixed order, and each step
 * runs only while the reason is still empty, so the first problem found is the one reported.
 * Calibration is read after the request's own parameters. The Fourier and q-cut requests then take
 * their pixel sizes from that calibration through qpiParameters, so the two must stay in that
 * order.
 */
#include "view/api/queries.hpp"

#include "view/api/parameters.hpp"
#include "view/http/query.hpp"

#include <algorithm>

namespace {

// Reads k, and minus where given, each an image of the data set.
std::string imageNumbers(const Query& parsed, const ParameterHeader& header, std::int64_t& k,
                         std::optional<std::int64_t>& minus)
{
    // k must name an image, 0 to imageCount - 1. minus is read only when present, so it stays
    // unset for a plain image.
    std::string reason = numberParameter(parsed, "k", 0, header.imageCount - 1, k);
    if (reason.empty() && findParameter(parsed, "minus") != nullptr) {
        std::int64_t value = 0;
        reason = numberParameter(parsed, "minus", 0, header.imageCount - 1, value);
        minus = value;
    }
    return reason;
}

std::string lineEnds(const Query& parsed, const ParameterHeader& header, LineCutRequest& request)
{
    // Both ends must lie in the image: x below columns and y below rows. The first bad coordinate
    // stops the reading.
    std::string reason = numberParameter(parsed, "x0", 0, header.columns - 1, request.from.x);
    if (reason.empty())
        reason = numberParameter(parsed, "y0", 0, header.rows - 1, request.from.y);
    if (reason.empty())
        reason = numberParameter(parsed, "x1", 0, header.columns - 1, request.to.x);
    if (reason.empty())
        reason = numberParameter(parsed, "y1", 0, header.rows - 1, request.to.y);
    return reason;
}

// apodise, symmetry and mirror, where given, and the pixels' size from the
// scan size: what every Fourier view and cut is made with.
std::string qpiParameters(const Query& parsed, const ParameterHeader& header, const Calibration& calibration,
                          QpiView& view)
{
    // Without apodise no window is used. Only "none" and "hann" are accepted, and an echoed bad
    // value is cut to 40 characters so the reason stays one short line.
    const std::string* apodise = findParameter(parsed, "apodise");
    if (apodise != nullptr && *apodise != "none" && *apodise != "hann")
        return "Unknown window: apodise=" + apodise->substr(0, 40) + " (none or hann)";
    view.hann = apodise != nullptr && *apodise == "hann";
    const std::string* symmetry = findParameter(parsed, "symmetry");
    if (symmetry != nullptr) {
        std::int64_t order = 0;
        // The order must pass both the 1 to 6 range and isQpiSymmetry. Failing either gives the
        // same reason.
        if (!numberParameter(parsed, "symmetry", 1, 6, order).empty() || !isQpiSymmetry(order))
            return "Not a symmetry: symmetry=" + symmetry->substr(0, 40) + " (1, 2, 3, 4 or 6)";
        view.symmetry = static_cast<int>(order);
    }
    const std::string* mirror = findParameter(parsed, "mirror");
    if (mirror != nullptr && *mirror != "x")
        return "Unknown mirror: mirror=" + mirror->substr(0, 40) + " (x)";
    // "x" is the only value mirror accepts, so its presence alone turns mirroring on.
    view.mirror = mirror != nullptr;
    // Pixel size is scan extent over pixel count: a 100 nm width over 256 columns gives 0.390625.
    // Without a scan size, or with zero columns or rows, it is 1.
    view.dx = calibration.scanSize && header.columns > 0 ? calibration.scanWidth / static_cast<double>(header.columns) : 1;
    view.dy = calibration.scanSize && header.rows > 0 ? calibration.scanHeight / static_cast<double>(header.rows) : 1;
    return "";
}

}  // namespace

// The list of the request's own names is empty, so a query is checked only for bad use and the
// calibration parameters.
std::string parseNoParameters(const std::string& query, Calibration& calibration)
{
    const Query split = splitQuery(query, {});
    return split.badUse.empty() ? calibrationParameters(split, calibration) : split.badUse;
}

std::string parseImageQuery(const std::string& query, const ParameterHeader& header, ImageQuery& parsed,
                            Calibration& calibration)
{
    const Query split = splitQuery(query, {"k", "minus"});
    if (!split.badUse.empty())
        return split.badUse;
    // Calibration is read only once k and minus are valid.
    const std::string reason = imageNumbers(split, header, parsed.k, parsed.minus);
    return reason.empty() ? calibrationParameters(split, calibration) : reason;
}

std::string parseSpectrumQuery(const std::string& query, const ParameterHeader& header, SpectrumQuery& parsed,
                               Calibration& calibration)
{
    const Query split = splitQuery(query, {"x", "y", "width", "height", "window"});
    if (!split.badUse.empty())
        return split.badUse;
    PixelRectangle& rectangle = parsed.rectangle;
    // The pixel x and y come first because they bound the rectangle. Width runs from 1 to columns
    // - x, so with 256 columns and x=250 it may be 1 to 6, and the rectangle stays inside the
    // image.
    std::string reason = numberParameter(split, "x", 0, header.columns - 1, rectangle.x);
    if (reason.empty())
        reason = numberParameter(split, "y", 0, header.rows - 1, rectangle.y);
    // A mean over a rectangle is asked for by either width or height. Without both, the spectrum
    // is that of the one pixel.
    parsed.mean = findParameter(split, "width") != nullptr || findParameter(split, "height") != nullptr;
    if (reason.empty() && parsed.mean) {
        reason = numberParameter(split, "width", 1, header.columns - rectangle.x, rectangle.width);
        if (reason.empty())
            reason = numberParameter(split, "height", 1, header.rows - rectangle.y, rectangle.height);
    }
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
    if (reason.empty())
        reason = calibrationParameters(split, calibration);
    return reason;
}

std::string parseMapQuery(const std::string& query, const ParameterHeader& header, MapQuery& parsed,
                          Calibration& calibration)
{
    const Query split = splitQuery(query, {"k", "kind", "window"});
    if (!split.badUse.empty())
        return split.badUse;
    // kind is required for a map, unlike the other requests. The reason also lists peak and gap,
    // the kinds isExtremumQuery picks out for the same path.
    std::string reason = numberParameter(split, "k", 0, header.imageCount - 1, parsed.k);
    const std::string* kindText = findParameter(split, "kind");
    if (reason.empty() && kindText == nullptr)
        reason = "Missing parameter: kind";
    // kindText is not null here, because a missing kind has already set the reason.
    if (reason.empty() && *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (slope, mean, peak or gap)";
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
    // kind is set only after the window is valid, so a failed query leaves parsed.kind as it was.
    if (reason.empty())
        parsed.kind = *kindText == "slope" ? StackKind::slope : StackKind::mean;
    if (reason.empty())
        reason = calibrationParameters(split, calibration);
    return reason;
}

std::string parseLineCutQuery(const std::string& query, const ParameterHeader& header, LineCutRequest& parsed,
                              Calibration& calibration)
{
    const Query split = splitQuery(query, {"x0", "y0", "x1", "y1", "kind", "window"});
    if (!split.badUse.empty())
        return split.badUse;
    std::string reason = lineEnds(split, header, parsed);
    const std::string* kindText = findParameter(split, "kind");
    if (reason.empty() && kindText != nullptr && *kindText != "value" && *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (value, slope or mean)";
    // LineCutRequest has no initialiser for the window, so the default of 5 is set here before
    // windowParameter reads it.
    parsed.halfWidth = 5;
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
    // Returns before kind is chosen and before checkLineCut runs on ends that may be invalid.
    if (!reason.empty())
        return reason;
    parsed.kind = kindText == nullptr || *kindText == "value" ? LineCutKind::value
                  : *kindText == "slope"                      ? LineCutKind::slope
                                                              : LineCutKind::mean;
    // Ends that are each inside the image may still not make a cut. checkLineCut decides, and only
    // `written` is accepted.
    if (checkLineCut(header, parsed) != LineCutStatus::written)
        return "Not a line of the image";
    return calibrationParameters(split, calibration);
}

std::string parseFourierQuery(const std::string& query, const ParameterHeader& header, FourierQuery& parsed,
                              Calibration& calibration)
{
    const Query split = splitQuery(query, {"k", "minus", "kind", "window", "apodise", "symmetry", "mirror"});
    if (!split.badUse.empty())
        return split.badUse;
    std::string reason = imageNumbers(split, header, parsed.k, parsed.minus);
    const std::string* kindText = findParameter(split, "kind");
    // A Fourier view is of image k, of a difference, or of a slope or mean map, so minus and kind
    // cannot both be given.
    if (reason.empty() && kindText != nullptr && parsed.minus)
        reason = "Both minus and kind given";
    if (reason.empty() && kindText != nullptr && *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (slope or mean)";
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
    // Without a kind, the view stays of the images (or of the difference), as the member's default
    // holds.
    if (reason.empty() && kindText != nullptr)
        parsed.kind = *kindText == "slope" ? StackKind::slope : StackKind::mean;
    if (reason.empty())
        reason = calibrationParameters(split, calibration);
    // qpiParameters runs last because dx and dy come from the scan size that calibrationParameters
    // has just read.
    if (reason.empty())
        reason = qpiParameters(split, header, calibration, parsed.view);
    return reason;
}

// The first kind in the query decides. A later kind is never looked at.
bool isExtremumQuery(const std::string& query)
{
    for (const QueryPart& part : queryParts(query))
        if (part.name == "kind")
            return part.value == "peak" || part.value == "gap";
    return false;
}

std::string parseExtremumQuery(const std::string& query, const ParameterHeader& header, ExtremumQuery& parsed,
                               Calibration& calibration)
{
    const std::string* kind = nullptr;
    // A peak map and a gap map take different names. The query is split once with the peak names
    // to find kind, and again with the gap names when kind is gap. Only the second split's badUse
    // counts, so centre and range are then accepted.
    Query split = splitQuery(query, {"kind", "window", "first", "last"});
    kind = findParameter(split, "kind");
    parsed.gap = kind != nullptr && *kind == "gap";
    if (parsed.gap)
        split = splitQuery(query, {"kind", "window", "centre", "range"});
    if (!split.badUse.empty())
        return split.badUse;
    const std::int64_t lastImage = header.imageCount - 1;
    // Peak bounds are two images, in either order. Gap is a centre and a range. With a single
    // image, lastImage is 0 and max keeps the range's upper bound at 1, so it is not empty.
    std::string reason = parsed.gap ? numberParameter(split, "centre", 0, lastImage, parsed.centre)
                                    : numberParameter(split, "first", 0, lastImage, parsed.first);
    if (reason.empty())
        reason = parsed.gap ? numberParameter(split, "range", 1, std::max<std::int64_t>(1, lastImage), parsed.range)
                            : numberParameter(split, "last", 0, lastImage, parsed.last);
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
    if (reason.empty())
        reason = calibrationParameters(split, calibration);
    return reason;
}

std::string parseQcutQuery(const std::string& query, const ParameterHeader& header, QcutQuery& parsed,
                           Calibration& calibration)
{
    const Query split = splitQuery(query, {"i0", "j0", "i1", "j1", "kind", "minus", "window", "apodise", "symmetry",
                                           "mirror"});
    if (!split.badUse.empty())
        return split.badUse;
    // i0 and i1 are bounded by the columns, and j0 and j1 by the rows.
    std::string reason = numberParameter(split, "i0", 0, header.columns - 1, parsed.from.x);
    if (reason.empty())
        reason = numberParameter(split, "j0", 0, header.rows - 1, parsed.from.y);
    if (reason.empty())
        reason = numberParameter(split, "i1", 0, header.columns - 1, parsed.to.x);
    if (reason.empty())
        reason = numberParameter(split, "j1", 0, header.rows - 1, parsed.to.y);
    const std::string* kindText = findParameter(split, "kind");
    if (reason.empty() && kindText != nullptr && *kindText != "value" && *kindText != "conductance" &&
        *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (value, conductance, slope or mean)";
    // kind defaults to value when absent.
    const bool value = kindText == nullptr || *kindText == "value";
    if (reason.empty() && findParameter(split, "minus") != nullptr) {
        std::int64_t minus = 0;
        // minus applies only to the value kind. Any other kind with minus fails with its own
        // reason.
        reason = value ? numberParameter(split, "minus", 0, header.imageCount - 1, minus)
                       : "minus is for kind=value";
        parsed.minus = minus;
    }
    // Conductance is the difference between images k + 1 and k, so it needs at least two images.
    if (reason.empty() && kindText != nullptr && *kindText == "conductance" && header.imageCount < 2)
        reason = "Only one CITS image in this data set: no differences";
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
    if (reason.empty())
        parsed.kind = value                       ? StackKind::images
                      : *kindText == "conductance" ? StackKind::differences
                      : *kindText == "slope"       ? StackKind::slope
                                                   : StackKind::mean;
    if (reason.empty())
        reason = calibrationParameters(split, calibration);
    if (reason.empty())
        reason = qpiParameters(split, header, calibration, parsed.view);
    return reason;
}
