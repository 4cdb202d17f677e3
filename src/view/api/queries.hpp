#pragma once

#include "dataset/header.hpp"
#include "products/engine/stack.hpp"
#include "products/formats/csv.hpp"
#include "products/measures/linecut.hpp"
#include "products/measures/qpi.hpp"
#include "products/measures/spectrum.hpp"
#include "view/api/parameters.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The requests of the interface, each read from its query string against
// the data set's layout by one parse function: an empty reason when the
// query is well formed, else the one line that a 400 answers with. Every
// request may name the bias and the scan size (see calibrationParameters),
// read into `calibration`, which holds the server's before.

// No parameter of its own: /api/dataset, /api/progress.
std::string parseNoParameters(const std::string& query, Calibration& calibration);

// /api/image and /api/image.tif: image k, or the difference k - minus.
struct ImageQuery {
    std::int64_t k = 0;
    std::optional<std::int64_t> minus;
};
std::string parseImageQuery(const std::string& query, const ParameterHeader& header, ImageQuery& parsed,
                            Calibration& calibration);

// /api/spectrum: a pixel's spectrum, or a rectangle's mean when a width or
// height is given.
struct SpectrumQuery {
    PixelRectangle rectangle;
    bool mean = false;
    std::int64_t halfWidth = 5;
};
std::string parseSpectrumQuery(const std::string& query, const ParameterHeader& header, SpectrumQuery& parsed,
                               Calibration& calibration);

// /api/map and /api/map.tif: the slope or window-mean map of image k.
struct MapQuery {
    std::int64_t k = 0;
    StackKind kind = StackKind::slope;
    std::int64_t halfWidth = 5;
};
std::string parseMapQuery(const std::string& query, const ParameterHeader& header, MapQuery& parsed,
                          Calibration& calibration);

// /api/linecut and /api/linecut.tif: a line of the image, and what of its
// points (the value, or the slope or mean of a window).
std::string parseLineCutQuery(const std::string& query, const ParameterHeader& header, LineCutRequest& parsed,
                              Calibration& calibration);

// /api/fourier: of image k, of k - minus, or of a slope or mean map; its
// window and symmetry (`apodise`, `symmetry`, `mirror`: see QpiView; the
// pixels' size from the scan size, 1 without).
struct FourierQuery {
    std::int64_t k = 0;
    std::optional<std::int64_t> minus;
    StackKind kind = StackKind::images;
    std::int64_t halfWidth = 5;
    QpiView view;
};
std::string parseFourierQuery(const std::string& query, const ParameterHeader& header, FourierQuery& parsed,
                              Calibration& calibration);

// /api/map and /api/map.tif with kind=peak (images `first` to `last`,
// either order) or kind=gap (image `centre`, `range` images either side):
// the peak of each pixel's slopes, or the gap between the peaks.
struct ExtremumQuery {
    bool gap = false;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t centre = 0;
    std::int64_t range = 1;
    std::int64_t halfWidth = 5;
};

// Whether a map query asks for a peak or gap map.
bool isExtremumQuery(const std::string& query);
std::string parseExtremumQuery(const std::string& query, const ParameterHeader& header, ExtremumQuery& parsed,
                               Calibration& calibration);

// /api/qcut and /api/qcut.tif: the dispersion cut along the line from
// (i0, j0) to (i1, j1) of the Fourier view, through every map of a view:
// `kind` value (the images; with `minus`, image k minus that one),
// conductance (the differences k + 1 - k), slope or mean (with `window`).
struct QcutQuery {
    Pixel from;
    Pixel to;
    StackKind kind = StackKind::images;
    std::optional<std::int64_t> minus;
    std::int64_t halfWidth = 5;
    QpiView view;
};
std::string parseQcutQuery(const std::string& query, const ParameterHeader& header, QcutQuery& parsed,
                           Calibration& calibration);
