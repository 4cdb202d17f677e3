#pragma once

#include "products/formats/samples.hpp"

#include <cstdint>
#include <iosfwd>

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

// Lays out `images` images (at least one) of columns x rows samples. A TIFF
// image has at least one pixel, and no offset of classic TIFF reaches past
// an image of 4 GiB: those are the two shapes that cannot be written.
TiffPlan planTiff(std::uint64_t columns, std::uint64_t rows, std::uint64_t images, SampleType samples,
                  TiffLayout& layout);

// Writes the header, the image description and the directories, that is
// every byte before dataOffset, to `out` from where it stands (which is
// taken as offset 0). The samples are the caller's to write. Returns false
// when a write failed.
bool writeTiffFrame(std::ostream& out, const TiffLayout& layout);
