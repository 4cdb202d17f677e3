#pragma once

#include "dataset/header.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

// A line cut: the spectra of the pixels along a straight line through the
// image, one after the other, as a picture of the bias (across) against
// the position on the line (down).

struct Pixel {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// The pixels of the line from (x0, y0) to (x1, y1): L = max(|x1 - x0|,
// |y1 - y0|) + 1 of them, one per step along the longer axis, so that no
// pixel of that axis is skipped or doubled. Point i is at
// x = x0 + floor(i (x1 - x0) / (L - 1) + 1/2), y likewise: the nearest pixel,
// halves rounded up. Computed in whole numbers, so that a line and the
// page's drawing of it never disagree by a rounding. One point when both
// ends are the same pixel.
std::vector<Pixel> linePoints(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);

// What each point contributes: for every CITS image k its sample (`value`),
// or the slope or the mean of the window of image k (see conductance.hpp),
// exactly the numbers of the point's spectrum and of the maps there.
enum class LineCutKind { value, slope, mean };

struct LineCutRequest {
    Pixel from;
    Pixel to;
    LineCutKind kind = LineCutKind::value;
    std::int64_t halfWidth = 0;  // of the window, for slope and mean: 1 to maxHalfWidth
};

enum class LineCutStatus {
    written,
    outsideImage,  // an end of the line is not a pixel of the image
    badWindow,     // a slope or mean without a half-width from 1 to maxHalfWidth
    readFailed,
    writeFailed
};

// Whether the request fits the data set: written, outsideImage or
// badWindow. Every writer below checks this before it writes anything, so
// a caller that checks first can refuse a request before answering it.
LineCutStatus checkLineCut(const ParameterHeader& header, const LineCutRequest& request);

// The imageCount values of one point, NaN where not measured, from the
// point's spectrum as readSpectrum reads it from a spectroscopy file of
// fileBytes bytes. False when the read failed.
bool lineCutPointValues(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                        Pixel point, LineCutKind kind, std::int64_t halfWidth, std::vector<double>& values);

// Writes the cut, L x imageCount 32-bit floating-point numbers: the points
// in line order, each with its values for images 0 to imageCount - 1; least
// significant byte first when `littleEndian` (what a browser's
// Float32Array reads), else most significant first. Reads and writes one
// point at a time: memory for one spectrum, however long the line.
LineCutStatus writeLineCut(std::istream& spectroscopy, const ParameterHeader& header, std::uint64_t fileBytes,
                           const LineCutRequest& request, bool littleEndian, std::ostream& out);
