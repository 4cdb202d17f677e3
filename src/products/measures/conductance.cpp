/*
 * Computes, point by point, the least-squares slope and the mean of the window of images around
 * image k, cut at the ends of the sweep and at the last image held. It also gives the bias of an
 * image along a linear sweep, and checks biases typed as text. windowSlope and windowMean both
 * narrow the window through heldWindow and finish with the scales from the header.
 */
#include "products/measures/conductance.hpp"

#include <algorithm>
#include <cstdlib>

ImageWindow imageWindow(std::int64_t k, std::int64_t halfWidth, std::int64_t imageCount)
{
    // Example: k = 1, halfWidth 3, 10 images gives 0 to 4; k = 8 gives 5 to 9.
    return {std::max<std::int64_t>(0, k - halfWidth), std::min(imageCount - 1, k + halfWidth)};
}

ImageWindow heldWindow(std::int64_t held, std::int64_t imageCount, std::int64_t k, std::int64_t halfWidth)
{
    ImageWindow window = imageWindow(k, halfWidth, imageCount);
    // With held = 6, a window 5 to 9 becomes 5 to 5; a window starting at 7 becomes 7 to 5, so its
    // count is negative.
    window.last = std::min(window.last, held - 1);
    return window;
}

double windowSlope(const double* values, std::int64_t held, std::int64_t imageCount, std::int64_t k,
                   std::int64_t halfWidth)
{
    const ImageWindow window = heldWindow(held, imageCount, k, halfWidth);
    const std::int64_t count = window.last - window.first + 1;
    // A negative count from heldWindow also lands here and yields NaN.
    if (count < 2)
        return slopeOfCentredSum(0, count);
    // Centred on the window's middle, a whole or half image number: each
    // term is exact for samples, and the sum too.
    const double middle = static_cast<double>(window.first + window.last) / 2;
    double centred = 0;
    for (std::int64_t j = window.first; j <= window.last; ++j)
        centred += (static_cast<double>(j) - middle) * values[j];
    return slopeOfCentredSum(centred, count);
}

double windowMean(const double* values, std::int64_t held, std::int64_t imageCount, std::int64_t k,
                  std::int64_t halfWidth)
{
    const ImageWindow window = heldWindow(held, imageCount, k, halfWidth);
    // The clamp to 0 makes a window wholly past the held images give NaN.
    const std::int64_t count = std::max<std::int64_t>(0, window.last - window.first + 1);
    double sum = 0;
    for (std::int64_t j = window.first; j < window.first + count; ++j)
        sum += values[j];
    return meanOfSum(sum, count);
}

double imageBias(double first, double last, std::int64_t imageCount, double k)
{
    if (imageCount < 2)
        return first;
    // Example: first -1, last 1, five images, k = 2 gives 0 V.
    return first + k * (last - first) / static_cast<double>(imageCount - 1);
}

double biasStep(double first, double last, std::int64_t imageCount)
{
    return imageCount < 2 ? 0 : (last - first) / static_cast<double>(imageCount - 1);
}

bool parseVolts(const std::string& text, double& volts)
{
    // Long enough for any bias typed by hand, short enough to stay exact.
    constexpr std::size_t longest = 24;
    // A lone sign has no digits and is rejected below.
    std::size_t i = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            ++digits;
        else if (text[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    // The length counts the sign and the point too.
    if (digits == 0 || text.size() > longest)
        return false;
    volts = std::strtod(text.c_str(), nullptr);
    return true;
}

std::string parseBiasSweep(const std::string& first, const std::string& last, double& firstVolts,
                           double& lastVolts)
{
    double a = 0;
    double b = 0;
    // The pointer picks which of a or b is written.
    for (const std::string* volts : {&first, &last})
        if (!parseVolts(*volts, volts == &first ? a : b))
            return "Not a bias in volts: \"" + volts->substr(0, 40) + "\"";
    // No sweep: every image would lie at one bias.
    if (a == b)
        return "The bias of the first and the last image is the same: " + first + " " + last;
    firstVolts = a;
    lastVolts = b;
    return "";
}
