#pragma once

#include "dataset/header.hpp"
#include "products/engine/stack.hpp"
#include "products/formats/gwy.hpp"
#include "products/formats/netcdf.hpp"
#include "products/formats/samples.hpp"
#include "products/formats/tiff.hpp"
#include "products/measures/linecut.hpp"
#include "products/measures/qpi.hpp"
#include "products/measures/spectrum.hpp"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Every product the programs make, each defined once: what is asked for
// (a request), what it is (its plan: name, samples, frame, size) and how
// its bytes are written, whole by citsconv-stack or in pieces by the viewer.

// What is made. `image`: CITS image k. `difference`: image k minus image
// `minus` (see imageDifference). `slope`, `mean`: the map of image k over
// the window of halfWidth images (see conductance.hpp). `lineCut`: the
// spectra along a line. `spectrum`: of a pixel or a rectangle. `fourier`:
// the Fourier view of an image, difference, slope or mean map (`of`).
// `stack`: images first to last of a StackKind, one after the other.
// `peak`: each pixel's peak of the slopes of images first to last (either
// order), `gap`: the gap between its peaks within `range` images below and
// above image k (see qpi.hpp), both with the window of halfWidth: a map of
// float32, in volts with a bias, else in images. `qcut`: the dispersion cut
// of the Fourier views of every map of a kind (`cutOf`: images, or image k
// minus `minus` where `cutMinus`; differences k + 1 - k; slopes; means)
// along the line `from` to `to` of the view, windowed and symmetrised as
// `qpi` says: a point of float32 per map after the other.
enum class ProductKind { image, difference, slope, mean, lineCut, spectrum, fourier, stack, peak, gap, qcut };

// How its bytes stand. `raw`: the samples alone, most significant byte
// first. `tiff`, `gwy`, `netcdf`: a file of that format. `csv`: text.
// `page`: the floating-point numbers least significant byte first, as the
// viewer's page reads them.
enum class ProductFrame { raw, tiff, gwy, netcdf, csv, page };

struct ProductRequest {
    ProductKind kind = ProductKind::image;
    ProductFrame frame = ProductFrame::raw;
    std::string fileNumber;  // as typed: it names the file
    std::int64_t k = 0;
    std::int64_t minus = 0;
    ProductKind of = ProductKind::image;  // what a Fourier view is made of
    std::int64_t halfWidth = 5;           // of the window: slope, mean, line cut, spectrum
    // A stack: every image of the data set, or first to last (of
    // differences: k + 1 minus k for k from first to last - 1), the range
    // named as typed where the texts are given.
    StackKind stack = StackKind::images;
    bool wholeDataSet = false;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::string firstText;
    std::string lastText;
    // A line cut.
    Pixel from;
    Pixel to;
    LineCutKind cut = LineCutKind::value;
    // A gap map: images k - range to k + range.
    std::int64_t range = 1;
    // A dispersion cut (and the window and symmetry of a Fourier view).
    StackKind cutOf = StackKind::images;
    bool cutMinus = false;
    QpiView qpi;
    // A spectrum, of one pixel, or the mean of a rectangle when `rectangleMean`.
    PixelRectangle rectangle;
    bool rectangleMean = false;
    // The bias sweep, where known: slopes are then per volt, in every
    // frame, and the images are placed and labelled by their bias.
    bool bias = false;
    double biasFirst = 0;  // volts at image 0
    double biasLast = 0;   // volts at the data set's last image
    // The scan's extent in nanometres, where known: a pixel is
    // scanWidth / columns wide and scanHeight / rows high, pixel x's centre
    // at (x + 1/2) scanWidth / columns, the extent covering every pixel whole.
    bool scanSize = false;
    double scanWidth = 0;
    double scanHeight = 0;
};

enum class ProductStatus {
    planned,
    notInDataSet,  // an image, window or line the data set does not have
    notMade,       // no such product in that frame
    noPixels,      // a TIFF or GWY file of images without pixels
    tooLarge,      // past what the format's offsets or sizes reach
    badVolume      // a bias sweep that GWY cannot hold
};

// What the bytes are counted in: lines of the images one after the other
// (for GWY, of the volume's levels in file order), points of a line cut,
// or the whole answer at once (a spectrum, a Fourier view).
enum class ProductUnit { line, point, whole };

// A product is `frame`, then `units` units of unitBytes each, then endBytes
// (a GWY file's title and preview): totalBytes in all. A spectrum's CSV is
// at most unitBytes long, its length known only once written.
struct ProductPlan {
    ProductStatus status = ProductStatus::planned;
    std::string reason;  // why not planned, as citsconv-stack says it
    ProductRequest request;  // a stack's first and last resolved
    ParameterHeader header;
    std::string baseName;  // the name without extension, which a parameter copy follows; "" when unnamed
    std::string name;      // the file's name: baseName with ".tif", ".gwy" or ".nc"
    SampleType samples = SampleType::unsigned16;  // as the engine makes them (a GWY file holds doubles)
    ByteOrder order = storedOrder;
    std::string frame;
    ProductUnit unit = ProductUnit::line;
    std::uint64_t units = 0;
    std::uint64_t unitBytes = 0;
    std::uint64_t endBytes = 0;
    std::uint64_t totalBytes = 0;
    bool lengthKnown = true;
    // Images, differences or maps: how many, and what they are ("CITS
    // images" and "5-20", "difference images" and "4-3 to 9-8", "slope
    // maps" and "0-31, window k-3 to k+3").
    std::uint64_t images = 0;
    std::string contents;
    std::string which;
    // The layouts of the formats.
    TiffLayout tiff;
    GwyLayout gwy;
    NetcdfLayout netcdf;
    bool gwyReversed = false;  // a bias swept downwards: the last image is level 0
    // Slopes per volt: the bias step in volts per image; else 1.
    double voltsPerStep = 1;
};

ProductPlan planProduct(const ProductRequest& request, const ParameterHeader& header);

// An image of a stack by its CITS image number: "k", or "k-(k-1)" for a difference.
std::string stackImageName(std::int64_t k, bool difference);

// The images of the view a dispersion cut goes through: the data set's, or
// one fewer differences.
std::int64_t qcutImages(const ProductRequest& request, const ParameterHeader& header);

// What each image of a product is, whatever holds it (a map, a stack, a
// Fourier view's map, a line cut's columns), as the stack engine makes it.
StackKind imageKind(const ProductRequest& request);

// What a product's numbers are, as its files say it.
struct ProductDescription {
    std::string quantity;  // "current", "difference", "dI/dV", "window mean"
    std::string unit;      // "counts", "counts/V" (with a bias), "counts/image"
    std::string variable;  // the name for programs: "current", "difference", "dIdV", "current_mean"
    std::string window;    // "images k-3 to k+3", "" without a window
    std::string bias;      // "1 V to -1 V, images 0 to 399", "" without a bias
    std::string scanSize;  // "50 nm x 40 nm", "" when not known
    std::string files;     // the data set's files: "tp1, ts1"
};

ProductDescription describeProduct(const ProductPlan& plan);

// The description as lines of "name: value", for a file's notes.
std::string productNotes(const ProductPlan& plan);

// Where image g of an image-like product (the g-th of a stack) lies along
// the sweep: its CITS image number, or with a bias its bias in volts. A
// difference k + 1 minus image k lies at k + 1/2, where the derivative it
// stands for is taken.
double imagePlace(const ProductPlan& plan, std::uint64_t g);

// Its label: "image 280", "image 5-4", with a bias "image 280 · 0.4035 V"
// (the bias in mV or V with the decimals that tell one image's from the
// next one's, as the viewer's page writes it).
std::string imageLabel(const ProductPlan& plan, std::uint64_t g);

// A pixel's width and height in nanometres; 0 where the scan size is not known.
double pixelWidthNm(const ProductPlan& plan);
double pixelHeightNm(const ProductPlan& plan);

enum class ProductWrite { written, readFailed, writeFailed };

// Writes units firstUnit to firstUnit + unitCount - 1 of a planned product
// (not a Fourier view or a dispersion cut, which the viewer makes from its
// image cache), and
// after the last unit the product's end, to `out` from where it stands, from
// a spectroscopy stream of fileBytes bytes; one whole unit for a spectrum. The
// frame, then every unit in order, make the product. Memory: a band of
// lines of about a megabyte, or one spectrum, and for slopes and means the
// stack engine's tile of tileSamples samples (see writeStack).
ProductWrite writeProductRange(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                               std::uint64_t firstUnit, std::uint64_t unitCount, std::ostream& out,
                               std::uint64_t tileSamples = defaultTileSamples);

// Writes a planned stack whole into a new product file, frame and all, in
// one pass of the stack engine (see writeStack). For a GWY volume of slopes
// or means, missingSamples counts the values written as 0 for want of a
// number.
StackResult writeStackFile(const ProductPlan& plan, std::istream& spectroscopy, std::ostream& file,
                           const StackProgress& progress);

// The numbers of an image, difference, slope or mean map (the request's, or
// a Fourier view's `of`): rows x columns, NaN where not measured, a
// difference read as signed. False when the read failed.
bool productMap(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                std::vector<double>& map);

