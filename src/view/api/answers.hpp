#pragma once

#include "products/catalogue.hpp"
#include "view/api/service.hpp"
#include "view/http/answer.hpp"

#include <string>

// A request as its route hands it on: the path, the query string (without
// the "?"), whether the route is the product's TIFF file, and the flag that
// ends its work.
struct ApiCall {
    std::string path;
    std::string query;
    bool tiff = false;
    Cancel cancel;
};

// The answers of the interface, one per route: each reads the data set's
// layout as it stands now (but the progress, which needs none), parses its
// query against it, and plans its product. A bad parameter gets 400 with a
// one-line reason, a data set that cannot be read now 500 with the reason.
// They open the data set's files (never blocking on one that is not a
// regular file) but read no samples: those are read by the answer's `make`,
// which stops once `call.cancel` is set.

// The data set: its name, layout, how much of it is measured, its bias and
// scan size.
Answer dataSetAnswer(ViewService& service, const ApiCall& call);

// The blocks being made, each with the share of its pass done.
Answer progressAnswer(ViewService& service, const ApiCall& call);

// Image k, or the difference k - minus; as a TIFF file when `call.tiff`, else
// as the raw image file.
Answer imageAnswer(ViewService& service, const ApiCall& call);

// A spectrum as CSV.
Answer spectrumAnswer(ViewService& service, const ApiCall& call);

// The slope or window-mean map of image k: rows x columns float32, least
// significant byte first, NaN where not measured; as a TIFF file (32-bit
// floating point, as citsconv-stack writes a stack of that one map) when `call.tiff`.
Answer mapAnswer(ViewService& service, const ApiCall& call);

// A line cut: the values of every point of a line, point by point, as
// 32-bit floats, least significant byte first; as a TIFF file of
// imageCount columns and a line per point when `call.tiff`.
Answer lineCutAnswer(ViewService& service, const ApiCall& call);

// The magnitude of the 2-D Fourier transform of image k, of k minus
// `minus`, or of a slope or mean map: rows x columns float32, least
// significant byte first, the zero frequency at column columns / 2, line
// rows / 2. A 404 where the viewer is built without it.
Answer fourierAnswer(ViewService& service, const ApiCall& call);

// The dispersion cut along a line of the Fourier view through every map of
// a view: L points x maps float32, least significant byte first, point by
// point, the header X-Points giving L; as a TIFF file of a column per map
// and a line per point when `call.tiff`. One answer of the whole cut, made
// map by map; its progress is listed by progressAnswer. A 404 where the
// viewer is built without the Fourier view.
Answer qcutAnswer(ViewService& service, const ApiCall& call);

// Gives a product the bias and scan size of its request: with a bias its
// slopes are per volt.
void calibrate(ProductRequest& request, const Calibration& calibration);
