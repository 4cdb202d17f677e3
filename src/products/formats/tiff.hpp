#pragma once

#include "products/formats/samples.hpp"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// A stack of 16-bit (or 32-bit floating-point) grey images as an uncompressed big-endian TIFF file
// ("MM"), so that the samples are stored exactly as in the raw products:
// rows x columns samples per image, most significant byte first, the
// images one after the other from dataOffset. Header and directories lie
// before the samples, which a writer therefore places at any offset.
//
// The first directory carries ImageJ's image description (the number of
// images), so that ImageJ, Fiji and tifffile open the file as one stack.
// While the whole file stays below 4 GiB every image has a directory of
// its own, for every TIFF reader; past that, classic TIFF offsets cannot
// reach the later images and the file has only the first directory, which
// ImageJ, Fiji and tifffile read as ImageJ's contiguous layout.
//
// What the stack holds goes where ImageJ looks for it, and tifffile with
// it (see TiffNotes): the pixel's size in XResolution and YResolution
// (pixels per unit, ResolutionUnit none) of every directory with the unit
// in ImageJ's description, and the text of Image > Show Info and each
// image's label in ImageJ's own tags of the first directory,
// IJMetadataByteCounts (50838) and IJMetadata (50839). All of it lies
// before the samples, so that its size is known when the stack is planned.

// What ImageJ shows of a stack besides its samples.
struct TiffNotes {
    std::string info;                 // Image > Show Info, UTF-8; "" for none
    std::vector<std::string> labels;  // UTF-8, shown above image g: none, or one per image
    // The pixel's width and height in `unit` (a short word without line
    // ends, "nm"); 0 leaves the pixels uncalibrated, 1 pixel wide as
    // ImageJ has them by default.
    double pixelWidth = 0;
    double pixelHeight = 0;
    std::string unit;
};

struct TiffLayout {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::uint64_t images = 0;
    SampleType samples = SampleType::unsigned16;
    bool directoryPerImage = false;  // false past 4 GiB
    std::uint64_t dataOffset = 0;    // where the first image's first sample goes
    std::uint64_t imageBytes = 0;    // 2 (or 4) x columns x rows
    std::uint64_t fileBytes = 0;     // the whole file, samples included
};

enum class TiffPlan { planned, noPixels, imageTooLarge };

// Lays out `images` images (at least one) of columns x rows samples with
// their notes. A TIFF image has at least one pixel, and no offset of
// classic TIFF reaches past an image (with the frame before it) of 4 GiB:
// those are the two shapes that cannot be written.
TiffPlan planTiff(std::uint64_t columns, std::uint64_t rows, std::uint64_t images, SampleType samples,
                  const TiffNotes& notes, TiffLayout& layout);

// Writes the header, the image description, the notes and the
// directories, that is every byte before dataOffset, to `out` from where it
// stands (which is taken as offset 0), with the notes the layout was
// planned with. The samples are the caller's to write. Returns false when
// a write failed.
bool writeTiffFrame(std::ostream& out, const TiffLayout& layout, const TiffNotes& notes);

// A pixel size as TIFF's RATIONAL of pixels per unit, 1 / size: the last
// convergent of its continued fraction whose numerator and denominator
// are 32-bit, so exact where such a fraction is (a pixel of 50/256 nm is
// 128/25 pixels per nm), else within a part in 2^32 of its size. A size too
// large or too small for 32-bit terms gets the nearest RATIONAL there is.
struct TiffRational {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
};
TiffRational tiffPixelsPerUnit(double pixelSize);
