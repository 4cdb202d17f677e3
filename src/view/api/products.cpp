/*
 * Builds the TIFF frames and download names of the interface's products. Images and maps share
 * imageFrame, which plans one TIFF of the header's columns by rows. Images get 16-bit samples,
 * signed for a difference, and maps get float samples. A line cut is imageCount columns wide with
 * one row per point. Every frame is written to a string by frameOf. When a plan or write fails,
 * `failure` is set and an empty string is returned, so callers must test the string before sending
 * it. Names build on the data set's file number, with ranges and line ends written as decimal
 * text.
 */
#include "view/api/products.hpp"

#include "dataset/names.hpp"
#include "products/formats/tiff.hpp"

#include <sstream>

namespace {

// Runs only on a layout that planTiff accepted, so a failed write is answered with a 500, unlike
// the 400s given for plans the request cannot have.
std::string frameOf(const TiffLayout& layout, Answer& failure)
{
    std::ostringstream out;
    if (!writeTiffFrame(out, layout)) {
        failure = textAnswer(500, "Can't write the TIFF frame");
        return "";
    }
    return out.str();
}

// Only noPixels and imageTooLarge are refused here, each with its own 400. Every other plan result
// goes on to frameOf.
std::string imageFrame(const ParameterHeader& header, TiffSamples samples, Answer& failure)
{
    TiffLayout layout;
    const TiffPlan plan = planTiff(static_cast<std::uint64_t>(header.columns), static_cast<std::uint64_t>(header.rows), 1,
                                   samples, layout);
    if (plan == TiffPlan::noPixels) {
        failure = textAnswer(400, "No pixels in this data set");
        return "";
    }
    if (plan == TiffPlan::imageTooLarge) {
        failure = textAnswer(400, "Image too large for a TIFF file");
        return "";
    }
    return frameOf(layout, failure);
}

}  // namespace

std::string imageTiffFrame(const ParameterHeader& header, bool difference, Answer& failure)
{
    // A difference k - minus can fall below zero, so it needs signed samples.
    return imageFrame(header, difference ? TiffSamples::signed16 : TiffSamples::unsigned16, failure);
}

std::string mapTiffFrame(const ParameterHeader& header, Answer& failure)
{
    return imageFrame(header, TiffSamples::float32, failure);
}

// imageCount columns, a line per point.
std::string lineCutTiffFrame(const ParameterHeader& header, std::uint64_t points, Answer& failure)
{
    // Any result other than planned gives the same 400, including a line with no points.
    TiffLayout layout;
    if (planTiff(static_cast<std::uint64_t>(header.imageCount), points, 1, TiffSamples::float32, layout) !=
        TiffPlan::planned) {
        failure = textAnswer(400, "Line cut too large for a TIFF file");
        return "";
    }
    return frameOf(layout, failure);
}

std::string imageName(const std::string& fileNumber, const ImageQuery& image)
{
    // Both image numbers go into a difference's name as decimal text: k=3, minus=1 passes "3" and
    // "1".
    return image.minus ? differenceImageFileName(fileNumber, std::to_string(image.k), std::to_string(*image.minus))
                       : singleImageFileName(fileNumber, std::to_string(image.k));
}

std::string mapName(const std::string& fileNumber, const MapQuery& map)
{
    // Both ends of the range are k, so the name covers a single image: k=7 passes "7" and "7".
    const std::string kText = std::to_string(map.k);
    return map.kind == StackKind::slope ? slopeRangeFileName(fileNumber, map.halfWidth, kText, kText)
                                        : meanRangeFileName(fileNumber, map.halfWidth, kText, kText);
}

std::string lineCutName(const std::string& fileNumber, const LineCutRequest& request)
{
    // For example, file "12", a line from (3,4) to (10,20) with kind slope and halfWidth 5 gives
    // "tz12_linecut_3-4_10-20_slope5". A value cut gets no suffix.
    return "tz" + fileNumber + "_linecut_" + std::to_string(request.from.x) + "-" + std::to_string(request.from.y) +
           "_" + std::to_string(request.to.x) + "-" + std::to_string(request.to.y) +
           (request.kind == LineCutKind::slope  ? "_slope" + std::to_string(request.halfWidth)
            : request.kind == LineCutKind::mean ? "_mean" + std::to_string(request.halfWidth)
                                                : std::string());
}

const char* productType(bool tiff)
{
    return tiff ? "image/tiff" : "application/octet-stream";
}

std::string attachment(const std::string& name, bool tiff)
{
    // The ".tif" extension is added only for the TIFF form, so the raw download keeps the bare
    // name.
    return "attachment; filename=\"" + name + (tiff ? ".tif" : "") + "\"";
}
