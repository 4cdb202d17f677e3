#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A file number is one to four decimal digits, kept as typed.
constexpr std::size_t maxFileNumberDigits = 4;

// Whether text is a number as the programs take one: one decimal digit or
// more and nothing else (no sign, no space).
bool isDecimalNumber(const std::string& text);

// Every file of a conversion lives in the working directory under a plain
// relative name built from the file number and the image texts as typed.
struct DataSetNames {
    std::string parameterFile;     // "tp" + file number
    std::string spectroscopyFile;  // "ts" + file number
};

DataSetNames dataSetNames(const std::string& fileNumber);

// "tz" + file number + "_" + k
std::string singleImageFileName(const std::string& fileNumber, const std::string& image);

// "tz" + file number + "_" + k1 + "-" + k2
std::string differenceImageFileName(const std::string& fileNumber, const std::string& first,
                                    const std::string& second);

// "tz" + file number + "_stack": every CITS image of the data set
std::string stackFileName(const std::string& fileNumber);

// "tz" + file number + "_stack_" + first + "-" + last
std::string stackRangeFileName(const std::string& fileNumber, const std::string& first,
                               const std::string& last);

// "tz" + file number + "_differences": image k + 1 minus image k, for every k
std::string differencesFileName(const std::string& fileNumber);

// "tz" + file number + "_differences_" + first + "-" + last
std::string differencesRangeFileName(const std::string& fileNumber, const std::string& first,
                                     const std::string& last);

// "tz" + file number + "_slope" + W: each CITS image's least-squares slope
// over the window of half-width W, W written as its decimal value
std::string slopeFileName(const std::string& fileNumber, std::int64_t halfWidth);

// "tz" + file number + "_slope" + W + "_" + first + "-" + last
std::string slopeRangeFileName(const std::string& fileNumber, std::int64_t halfWidth, const std::string& first,
                               const std::string& last);

// "tz" + file number + "_mean" + W: each CITS image's mean over the same window
std::string meanFileName(const std::string& fileNumber, std::int64_t halfWidth);

// "tz" + file number + "_mean" + W + "_" + first + "-" + last
std::string meanRangeFileName(const std::string& fileNumber, std::int64_t halfWidth, const std::string& first,
                              const std::string& last);

// A product's name as a TIFF file: ".tif" added. Its parameter copy keeps
// the name without it.
std::string tiffFileName(const std::string& productName);

// A product's name as a GWY file (Gwyddion's own format): ".gwy" added.
// Its parameter copy keeps the name without it.
std::string gwyFileName(const std::string& productName);

// A product's name as a NetCDF file: ".nc" added. Its parameter copy keeps
// the name without it.
std::string netcdfFileName(const std::string& productName);

// The image file name with its leading "tz" replaced by "tp".
std::string newParameterFileName(const std::string& imageFileName);
