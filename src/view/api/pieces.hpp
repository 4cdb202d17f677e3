#pragma once

#include "dataset/header.hpp"
#include "products/measures/linecut.hpp"
#include "view/api/image_cache.hpp"
#include "view/api/open_files.hpp"
#include "view/api/service.hpp"
#include "view/http/answer.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// How the answers of images, maps and line cuts are made as they are sent:
// the `make` of an Answer, piece by piece. Every piece reads the file as it
// was when the answer began (the same open file, up to the same size), so
// that the pieces make one answer even while the file grows or is replaced.

// Bytes of samples in one piece of an answer made as it is sent: the
// memory an image too large for the cache takes while its client reads it.
constexpr std::uint64_t pieceLimit = std::uint64_t{1} << 20;

// An image of the cache, after the TIFF frame where there is one: one
// piece. Asks for the block ahead, in the background, where the steps lead.
void planCachedImage(ViewService& service, const OpenFile& file, const ParameterHeader& header,
                     const CachedRequest& wanted, const std::string& frame, std::uint64_t imageBytes,
                     Answer& answer);

// Writes lines `first` to `first + header.rows - 1` of an image of the data
// set `whole` into `out`, given the same data set cut to those lines.
using BandWriter = std::function<bool(std::istream& spectroscopy, std::ostream& out, const ParameterHeader& band)>;

// An image or map made as it is sent, in pieces of whole lines of
// `sampleBytes` a pixel, after the TIFF frame where there is one.
void planBands(const OpenFile& file, const ParameterHeader& header, std::uint64_t sampleBytes, const std::string& frame,
               const BandWriter& writeBand, Answer& answer);

// A line cut made as it is sent, a few points a piece (one spectrum at a
// time), after the TIFF frame where there is one: 32-bit floats, in the
// TIFF file's order when `tiff`, else the page's.
void planLineCut(const OpenFile& file, const ParameterHeader& header, const LineCutRequest& request,
                 const std::vector<Pixel>& points, const std::string& frame, bool tiff, Answer& answer);
