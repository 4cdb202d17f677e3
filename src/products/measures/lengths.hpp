#pragma once

#include <string>

// The scan's extent as typed: two decimal numbers of nanometres (as a bias
// is typed: "50", "12.5"), both above 0. Sets them and returns an empty
// text, else says why not.
std::string parseScanSize(const std::string& width, const std::string& height, double& widthNm, double& heightNm);
