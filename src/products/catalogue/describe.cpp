/*
 * Turns a product plan into the texts its files carry: quantity and unit, notes lines, each
 * image's place along the sweep and its label, and pixel sizes in nanometres. imageKind picks
 * which of the four StackKinds the numbers are, and describeProduct, imagePlace and imageLabel
 * build on it. imageNumbers maps image g of a stack back to CITS image numbers. A sweep counts
 * only when the request has a bias and the data set has at least two images; otherwise places are
 * image numbers and labels carry no bias.
 */
#include "products/catalogue.hpp"

#include "products/formats/csv.hpp"
#include "products/measures/conductance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

bool hasSweep(const ProductPlan& plan)
{
    return plan.request.bias && plan.header.imageCount > 1;
}

// Image g's CITS image number, and for a difference the image subtracted.
void imageNumbers(const ProductPlan& plan, std::uint64_t g, std::int64_t& k, std::int64_t& minus)
{
    const ProductRequest& r = plan.request;
    if (r.kind == ProductKind::stack) {
        // Example: a difference stack with first 4 and g 2 gives minus 6 and k 7, the image 7-6;
        // for other stacks k equals minus.
        minus = r.first + static_cast<std::int64_t>(g);
        k = minus + (r.stack == StackKind::differences ? 1 : 0);
        return;
    }
    k = r.k;
    minus = r.minus;
}

// A number as short as it can be: "50", "0.4035", "-1e-05".
std::string shortText(double value)
{
    std::string text = decimalText(value);
    // A negative zero would otherwise print as "-0".
    return text == "-0" ? "0" : text;
}

// A number with `decimals` decimals as a browser's toFixed writes it: its
// magnitude rounded half up (0.125 -> "0.13"), the sign of what is not 0.
std::string fixedText(double value, int decimals)
{
    char exact[400];
    // Digits are printed well past the kept decimals and rounded by hand below, so the sign is
    // left off here and restored at the end.
    std::snprintf(exact, sizeof exact, "%.*f", decimals + 330, std::fabs(value));  // every digit of a double
    std::string digits = exact;
    const std::size_t point = digits.find('.');
    // Only the digit right after the kept decimals decides: '5' or more rounds up, whatever
    // follows.
    bool up = digits[point + 1 + static_cast<std::size_t>(decimals)] >= '5';
    digits.erase(point + 1 + static_cast<std::size_t>(decimals));
    if (decimals == 0)
        digits.erase(point);
    // The carry runs leftwards past the point. Example: 9.5 at 0 decimals becomes "9", the carry
    // turns it into "0", and the "1" inserted below gives "10".
    for (std::size_t i = digits.size(); up && i-- > 0;) {
        if (digits[i] == '.')
            continue;
        if (digits[i] != '9') {
            ++digits[i];
            up = false;
        } else {
            digits[i] = '0';
        }
    }
    if (up)
        digits.insert(0, "1");
    // A result made only of zeros, such as -0.001 at 2 decimals giving "0.00", gets no minus sign.
    const bool zero = digits.find_first_not_of("0.") == std::string::npos;
    return (value < 0 && !zero ? "-" : "") + digits;
}

// The viewer page's bias text: millivolts where the sweep stays within a
// volt, else volts, with one decimal more than the step needs.
std::string biasText(const ProductPlan& plan, double volts)
{
    const ProductRequest& r = plan.request;
    // Example: ends of 1 V and -1 V give volts, because the larger magnitude is not below 1. Ends
    // of 0.5 V and -0.4 V give millivolts.
    const bool milli = std::max(std::fabs(r.biasFirst), std::fabs(r.biasLast)) < 1;
    const double perVolt = milli ? 1000 : 1;
    const double step = std::fabs(biasStep(r.biasFirst, r.biasLast, plan.header.imageCount)) * perVolt;
    // This is one decimal more than the step's first significant digit needs, clamped to 0 to 6. A
    // step of 0.005 V gives ceil(2.30) + 1 = 4 decimals. The 1e-9 keeps an exact power of ten,
    // such as 0.01, at 2 + 1 decimals. A zero step gets 3 decimals.
    const int decimals =
        step > 0 ? static_cast<int>(std::max(0.0, std::min(6.0, std::ceil(-std::log10(step) - 1e-9) + 1))) : 3;
    return fixedText(volts * perVolt, decimals) + (milli ? " mV" : " V");
}

}  // namespace

StackKind imageKind(const ProductRequest& r)
{
    // A Fourier view is described by the map it is made of.
    const ProductKind kind = r.kind == ProductKind::fourier ? r.of : r.kind;
    switch (kind) {
    case ProductKind::stack:
        return r.stack;
    case ProductKind::difference:
        return StackKind::differences;
    case ProductKind::slope:
        return StackKind::slope;
    case ProductKind::mean:
        return StackKind::mean;
    case ProductKind::qcut:
        // Images minus a fixed image count as differences.
        return r.cutOf == StackKind::images && r.cutMinus ? StackKind::differences : r.cutOf;
    case ProductKind::lineCut:
        return r.cut == LineCutKind::slope ? StackKind::slope
               : r.cut == LineCutKind::mean ? StackKind::mean
                                            : StackKind::images;
    default:
        return StackKind::images;
    }
}

ProductDescription describeProduct(const ProductPlan& plan)
{
    const ProductRequest& r = plan.request;
    ProductDescription d;
    const StackKind kind = imageKind(r);
    const bool sweep = hasSweep(plan);
    switch (kind) {
    case StackKind::images:
        d = {"current", "counts", "current", "", "", "", ""};
        break;
    case StackKind::differences:
        d = {"difference", "counts", "difference", "", "", "", ""};
        break;
    case StackKind::slope:
        // With a sweep a slope is per volt, otherwise per image.
        d = {"dI/dV", sweep ? "counts/V" : "counts/image", "dIdV", "", "", "", ""};
        break;
    case StackKind::mean:
        d = {"window mean", "counts", "current_mean", "", "", "", ""};
        break;
    }
    const std::string w = std::to_string(r.halfWidth);
    if (kind == StackKind::slope || kind == StackKind::mean)
        d.window = "images k-" + w + " to k+" + w;
    // The peak's and the gap's place along the sweep, from the slopes.
    if (r.kind == ProductKind::peak || r.kind == ProductKind::gap) {
        const bool peak = r.kind == ProductKind::peak;
        d.quantity = peak ? "peak bias" : "gap";
        d.unit = sweep ? "V" : "images";
        d.variable = peak ? "peak_bias" : "gap";
        d.window = "images k-" + w + " to k+" + w;
    }
    if (r.kind == ProductKind::qcut) {
        // A dispersion cut keeps its maps' quantity and variable name, with a Fourier prefix
        // added.
        d.quantity = "Fourier magnitude of " + d.quantity;
        d.variable = "fourier_" + d.variable;
    }
    if (sweep)
        d.bias = shortText(r.biasFirst) + " V to " + shortText(r.biasLast) + " V, images 0 to " +
                 std::to_string(plan.header.imageCount - 1);
    if (r.scanSize)
        d.scanSize = shortText(r.scanWidth) + " nm x " + shortText(r.scanHeight) + " nm";
    d.files = "tp" + r.fileNumber + ", ts" + r.fileNumber;
    return d;
}

std::string productNotes(const ProductPlan& plan)
{
    const ProductDescription d = describeProduct(plan);
    std::string notes = "quantity: " + d.quantity + "\nunit: " + d.unit + "\n";
    if (!plan.contents.empty())
        notes += "images: " + plan.contents + " " + plan.which + "\n";
    if (!d.window.empty())
        notes += "window: " + d.window + "\n";
    if (!d.bias.empty())
        notes += "bias: " + d.bias + "\n";
    if (!d.scanSize.empty())
        notes += "scan size: " + d.scanSize + "\n";
    return notes + "data set: " + d.files + "\n";
}

double imagePlace(const ProductPlan& plan, std::uint64_t g)
{
    std::int64_t k = 0;
    std::int64_t minus = 0;
    imageNumbers(plan, g, k, minus);
    const ProductRequest& r = plan.request;
    const bool difference = imageKind(r) == StackKind::differences;
    // A difference lies halfway between its two images, so 7-6 lies at 6.5. With a sweep, that
    // place goes to imageBias together with the sweep's ends and the image count.
    const double place = difference ? (static_cast<double>(k) + static_cast<double>(minus)) / 2 : static_cast<double>(k);
    if (!hasSweep(plan))
        return place;
    return imageBias(r.biasFirst, r.biasLast, plan.header.imageCount, place);
}

std::string imageLabel(const ProductPlan& plan, std::uint64_t g)
{
    std::int64_t k = 0;
    std::int64_t minus = 0;
    imageNumbers(plan, g, k, minus);
    const bool difference = imageKind(plan.request) == StackKind::differences;
    // Peak and gap maps are labelled by their contents text alone.
    if (plan.request.kind == ProductKind::peak || plan.request.kind == ProductKind::gap)
        return plan.contents + " " + plan.which;
    std::string label = "image " + std::to_string(k) + (difference ? "-" + std::to_string(minus) : "");
    if (hasSweep(plan))
        label += " \xC2\xB7 " + biasText(plan, imagePlace(plan, g));
    return label;
}

double pixelWidthNm(const ProductPlan& plan)
{
    const ProductRequest& r = plan.request;
    // An unknown scan size or zero columns gives 0 rather than a division by zero.
    return r.scanSize && plan.header.columns > 0 ? r.scanWidth / static_cast<double>(plan.header.columns) : 0;
}

double pixelHeightNm(const ProductPlan& plan)
{
    const ProductRequest& r = plan.request;
    return r.scanSize && plan.header.rows > 0 ? r.scanHeight / static_cast<double>(plan.header.rows) : 0;
}
