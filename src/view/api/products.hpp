#pragma once

#include "dataset/header.hpp"
#include "products/measures/linecut.hpp"
#include "view/api/queries.hpp"
#include "view/http/answer.hpp"

#include <cstdint>
#include <string>

// The products that the interface hands out as files: their names, as the
// converters name them, and their TIFF frames. A frame that cannot be made
// sets the answer to give instead (a 400 when the product cannot be a TIFF
// file) and is empty.

std::string imageTiffFrame(const ParameterHeader& header, bool difference, Answer& failure);
std::string mapTiffFrame(const ParameterHeader& header, Answer& failure);
std::string lineCutTiffFrame(const ParameterHeader& header, std::uint64_t points, Answer& failure);

std::string imageName(const std::string& fileNumber, const ImageQuery& image);
std::string mapName(const std::string& fileNumber, const MapQuery& map);
std::string lineCutName(const std::string& fileNumber, const LineCutRequest& request);

// The Content-Type and Content-Disposition of a product named `name`, as
// a TIFF file or raw.
const char* productType(bool tiff);
std::string attachment(const std::string& name, bool tiff);
