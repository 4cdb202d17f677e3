/*
 * Builds the relative file names of a data set and its products by plain string concatenation,
 * keeping the file number and image texts exactly as typed. Range, window and extension names are
 * built on the base names, so changing a prefix such as "tz" changes every name derived from it.
 * isDecimalNumber is the check applied to typed numbers.
 */
#include "dataset/names.hpp"

#include <algorithm>

bool isDecimalNumber(const std::string& text)
{
    // The empty check is needed because all_of is true on an empty range; signs, spaces and
    // letters fail since only '0' to '9' pass.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

DataSetNames dataSetNames(const std::string& fileNumber)
{
    return {"tp" + fileNumber, "ts" + fileNumber};
}

std::string singleImageFileName(const std::string& fileNumber, const std::string& image)
{
    return "tz" + fileNumber + "_" + image;
}

std::string differenceImageFileName(const std::string& fileNumber, const std::string& first,
                                    const std::string& second)
{
    // Example: file number "12", first "5", second "4" give "tz12_5-4".
    return singleImageFileName(fileNumber, first) + "-" + second;
}

std::string stackFileName(const std::string& fileNumber)
{
    return "tz" + fileNumber + "_stack";
}

std::string stackRangeFileName(const std::string& fileNumber, const std::string& first,
                               const std::string& last)
{
    return stackFileName(fileNumber) + "_" + first + "-" + last;
}

std::string differencesFileName(const std::string& fileNumber)
{
    return "tz" + fileNumber + "_differences";
}

std::string differencesRangeFileName(const std::string& fileNumber, const std::string& first,
                                     const std::string& last)
{
    return differencesFileName(fileNumber) + "_" + first + "-" + last;
}

std::string slopeFileName(const std::string& fileNumber, std::int64_t halfWidth)
{
    // The half-width is printed by std::to_string, so 3 gives "tz7_slope3" with no leading zeros.
    return "tz" + fileNumber + "_slope" + std::to_string(halfWidth);
}

std::string slopeRangeFileName(const std::string& fileNumber, std::int64_t halfWidth, const std::string& first,
                               const std::string& last)
{
    return slopeFileName(fileNumber, halfWidth) + "_" + first + "-" + last;
}

std::string meanFileName(const std::string& fileNumber, std::int64_t halfWidth)
{
    return "tz" + fileNumber + "_mean" + std::to_string(halfWidth);
}

std::string meanRangeFileName(const std::string& fileNumber, std::int64_t halfWidth, const std::string& first,
                              const std::string& last)
{
    return meanFileName(fileNumber, halfWidth) + "_" + first + "-" + last;
}

std::string tiffFileName(const std::string& productName)
{
    return productName + ".tif";
}

std::string gwyFileName(const std::string& productName)
{
    return productName + ".gwy";
}

std::string netcdfFileName(const std::string& productName)
{
    return productName + ".nc";
}

std::string newParameterFileName(const std::string& imageFileName)
{
    // substr(2) drops the first two characters whatever they are: "tz12_5" gives "tp12_5". It
    // throws std::out_of_range for a name shorter than two characters.
    return "tp" + imageFileName.substr(2);
}
