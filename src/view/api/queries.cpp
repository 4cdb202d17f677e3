#include "view/api/queries.hpp"

#include "view/api/parameters.hpp"

namespace {

// Reads k, and minus where given, each an image of the data set.
std::string imageNumbers(const Query& parsed, const ParameterHeader& header, std::int64_t& k,
                         std::optional<std::int64_t>& minus)
{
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
    std::string reason = numberParameter(parsed, "x0", 0, header.columns - 1, request.from.x);
    if (reason.empty())
        reason = numberParameter(parsed, "y0", 0, header.rows - 1, request.from.y);
    if (reason.empty())
        reason = numberParameter(parsed, "x1", 0, header.columns - 1, request.to.x);
    if (reason.empty())
        reason = numberParameter(parsed, "y1", 0, header.rows - 1, request.to.y);
    return reason;
}

}  // namespace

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
    std::string reason = numberParameter(split, "x", 0, header.columns - 1, rectangle.x);
    if (reason.empty())
        reason = numberParameter(split, "y", 0, header.rows - 1, rectangle.y);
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
    std::string reason = numberParameter(split, "k", 0, header.imageCount - 1, parsed.k);
    const std::string* kindText = findParameter(split, "kind");
    if (reason.empty() && kindText == nullptr)
        reason = "Missing parameter: kind";
    if (reason.empty() && *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (slope or mean)";
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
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
    parsed.halfWidth = 5;
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
    if (!reason.empty())
        return reason;
    parsed.kind = kindText == nullptr || *kindText == "value" ? LineCutKind::value
                  : *kindText == "slope"                      ? LineCutKind::slope
                                                              : LineCutKind::mean;
    if (checkLineCut(header, parsed) != LineCutStatus::written)
        return "Not a line of the image";
    return calibrationParameters(split, calibration);
}

std::string parseFourierQuery(const std::string& query, const ParameterHeader& header, FourierQuery& parsed,
                              Calibration& calibration)
{
    const Query split = splitQuery(query, {"k", "minus", "kind", "window"});
    if (!split.badUse.empty())
        return split.badUse;
    std::string reason = imageNumbers(split, header, parsed.k, parsed.minus);
    const std::string* kindText = findParameter(split, "kind");
    if (reason.empty() && kindText != nullptr && parsed.minus)
        reason = "Both minus and kind given";
    if (reason.empty() && kindText != nullptr && *kindText != "slope" && *kindText != "mean")
        reason = "Unknown kind: kind=" + kindText->substr(0, 40) + " (slope or mean)";
    if (reason.empty())
        reason = windowParameter(split, parsed.halfWidth);
    if (reason.empty() && kindText != nullptr)
        parsed.kind = *kindText == "slope" ? StackKind::slope : StackKind::mean;
    if (reason.empty())
        reason = calibrationParameters(split, calibration);
    return reason;
}
