#pragma once

#include "products/engine/stack.hpp"

#include <cstdint>
#include <string>
#include <vector>

// What citsconv-stack was asked for: a data set, and all its CITS images or
// a range of them, the numbers kept as typed since they name the files.
struct StackArguments {
    std::string fileNumber;
    bool wholeDataSet = true;
    std::string first;  // as typed, when !wholeDataSet
    std::string last;
    bool tiff = false;    // a TIFF file rather than raw samples
    bool gwy = false;     // a volume in Gwyddion's format rather than raw samples
    bool netcdf = false;  // a NetCDF file rather than raw samples
    // The bias sweep in volts: the bias of image 0 and of the data set's
    // last image, different. Slopes are then per volt and the images placed
    // by their bias; without it, by their number.
    bool bias = false;
    double biasStart = 0;
    double biasEnd = 0;
    // The scan's extent in nanometres, both above 0.
    bool scanSize = false;
    double scanWidth = 0;
    double scanHeight = 0;
    // The images, the differences (image k + 1 minus image k), or each
    // image's slope or mean over the window of images k - halfWidth to
    // k + halfWidth.
    StackKind kind = StackKind::images;
    std::int64_t halfWidth = 0;  // 1 to maxHalfWidth, for slope and mean
};

// The arguments, or why they are a bad use (empty when they are not).
struct ParsedArguments {
    StackArguments arguments;
    bool help = false;  // --help or -h alone: the usage is all that was asked for
    std::string badUse;
};

// Takes N, or N FIRST LAST: digits only, N of one to four of them, FIRST not above LAST (below
// it for differences); before, between or after them the options: one of --tiff, --gwy and
// --netcdf; --bias START END (the next two arguments, two different decimal numbers of volts);
// --scan-size WIDTH HEIGHT (two decimal numbers of nanometres above 0); one of --differences,
// --slope W and --mean W (W the next argument, 1 to maxHalfWidth); and --help (-h), up to a
// "--" that ends the options. Whether the images exist is for the data set to tell.
ParsedArguments parseStackArguments(const std::vector<std::string>& arguments);

// The value of an image number as typed, or any value above every image
// number when it has more digits than an image number can.
std::int64_t imageNumberValue(const std::string& digits);

// How to call the program, for a bad use.
extern const char* const stackUsage;
