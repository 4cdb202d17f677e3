/*
 * Reads a scan's width and height with the bias parser parseVolts, and sets both outputs only when
 * both are finite and above 0.
 */
#include "products/measures/lengths.hpp"

#include "products/measures/conductance.hpp"

#include <cmath>

std::string parseScanSize(const std::string& width, const std::string& height, double& widthNm, double& heightNm)
{
    double w = 0;
    double h = 0;
    for (const std::string* length : {&width, &height}) {
        double& value = length == &width ? w : h;
        if (!parseVolts(*length, value) || !std::isfinite(value) || !(value > 0))
            return "Not a length in nm above 0: \"" + length->substr(0, 40) + "\"";
    }
    widthNm = w;
    heightNm = h;
    return "";
}
