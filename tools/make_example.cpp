// Writes a synthetic CITS data set (parameter file tpN and spectroscopy file
// tsN) into a folder, for trying the program and for benchmarks.
//
//   citsconv-example [--size COLUMNS ROWS IMAGES] [--number N] [--random] [--measurement] FOLDER
//
// By default 64 x 64 pixels with 32 CITS images, file number 1: each pixel an
// I(V)-like curve whose shape varies across the scan (a few bright spots on a
// terrace step), so that different CITS images look different. --random fills
// the samples with pseudo-random values instead, quickly enough for data sets
// of gigabytes.
//
// --measurement writes a data set that looks like a real measurement (256 x 256
// pixels with 400 CITS images unless --size is given). The bias is swept from
// -1 V to +1 V and each sample is the tunnelling current, the integral from 0 V
// of a local density of states (LDOS) that holds:
//   - a triangular atomic lattice (period 7 pixels) modulating the LDOS;
//   - a gap of 0.15 V around zero bias with a smooth edge and coherence peaks;
//   - a band whose bottom lies at -0.7 V;
//   - two point defects, placed relative to the image size, each with a bound
//     state (an LDOS resonance at its own bias, a few pixels wide) and standing
//     waves around it: cos(2 k(V) r + phase) / r rings whose wave number grows
//     with the energy above the band bottom, so their wavelength changes with
//     the bias.
// The current is scaled to about +-30000 counts around 32768, and every sample
// carries Gaussian-like noise of 25 counts (fixed seed, so the output is always
// the same). The noise buries the contrast of a single step's difference
// (image k+1 minus image k); the slope over some tens of images shows it.
// Lattice, ring and bound-state sizes are fixed in pixels; --measurement with
// --random is refused.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::int64_t columns = 64;
    std::int64_t rows = 64;
    std::int64_t images = 32;
    std::string number = "1";
    bool random = false;
    bool measurement = false;
    bool sizeGiven = false;
    std::string folder;
};

int usage()
{
    std::cerr << "usage: citsconv-example [--size COLUMNS ROWS IMAGES] [--number N] [--random] [--measurement] FOLDER\n";
    return 2;
}

bool parseCount(const char* text, std::int64_t& value)
{
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || parsed < 0 || parsed > 65535)
        return false;
    value = parsed;
    return true;
}

void putSample(std::vector<char>& bytes, std::size_t offset, unsigned value)
{
    bytes[offset] = static_cast<char>((value >> 8) & 0xFF);
    bytes[offset + 1] = static_cast<char>(value & 0xFF);
}

// Tunnelling current at bias v (-1 to 1 V) over pixel (x, y): an upper and a
// lower terrace with different gaps, and a few spots of higher conductance.
unsigned curveSample(const Options& o, std::int64_t x, std::int64_t y, std::int64_t k)
{
    const double v = o.images > 1 ? -1.0 + 2.0 * static_cast<double>(k) / static_cast<double>(o.images - 1) : 0.0;
    const double u = static_cast<double>(x) / static_cast<double>(o.columns);
    const double w = static_cast<double>(y) / static_cast<double>(o.rows);
    const bool upper = u + 0.3 * w < 0.55;
    double conductance = upper ? 1.0 : 0.6;
    const double spots[][2] = {{0.25, 0.3}, {0.7, 0.25}, {0.6, 0.75}, {0.2, 0.8}};
    for (const auto& s : spots) {
        const double d2 = (u - s[0]) * (u - s[0]) + (w - s[1]) * (w - s[1]);
        conductance += 2.5 * std::exp(-d2 / 0.004);
    }
    const double gap = upper ? 0.15 : 0.35;
    const double shifted = v > 0 ? std::max(0.0, v - gap) : std::min(0.0, v + gap);
    const double current = conductance * std::sinh(3.0 * shifted);
    const double value = 32768.0 + 3000.0 * current;
    return static_cast<unsigned>(std::lround(std::min(65535.0, std::max(0.0, value))));
}

// The simulated measurement. The LDOS is built on a bias grid finer than the
// CITS images (at most 5 mV a step) so that narrow resonances are integrated
// properly whatever the number of images; everything that depends on the bias
// alone is tabulated once, everything that depends on the pixel alone is
// computed once per pixel.
constexpr double kPi = 3.14159265358979323846;
constexpr double kBiasRange = 1.0;          // V, the sweep runs from -kBiasRange to +kBiasRange
constexpr double kFineStep = 0.005;         // V, largest step of the integration grid
constexpr double kGap = 0.15;               // V, half width of the gap
constexpr double kGapEdge = 0.015;          // V, width of the gap edge
constexpr double kGapFloor = 0.4;           // LDOS left at the gap centre
constexpr double kCoherencePeak = 0.5;      // height of the coherence peaks
constexpr double kCoherenceWidth = 0.025;   // V
constexpr double kBandBottom = -0.7;        // V
constexpr double kBandEdge = 0.04;          // V, width of the band-bottom step
constexpr double kLatticePeriod = 7.0;      // pixels
constexpr double kLatticeAngle = 10.0 * kPi / 180.0;
constexpr double kRingSpacing = 10.0;       // pixels between rings at 0 V
constexpr double kRingAmplitude = 0.6;      // LDOS modulation at the defect's core
constexpr double kRingCore = 5.0;           // pixels, below which the 1/r decay levels off
constexpr double kRingDecay = 60.0;         // pixels, coherence length of the standing waves
constexpr double kRingBin = 0.25;           // pixels, distance step of the ring tables
constexpr double kFullScale = 30000.0;      // counts of the largest current
constexpr double kNoise = 25.0;             // counts, standard deviation of the noise

struct Defect {
    double u, v;         // position as a fraction of the image's columns and rows
    double energy;       // V, bias of the bound state
    double width;        // V, half width of the bound state's resonance
    double strength;     // LDOS added at the resonance's maximum
    double radius;       // pixels, spatial extent of the bound state
    double phase;        // scattering phase of the standing waves
};

constexpr Defect kDefects[2] = {
    {0.30, 0.35, -0.38, 0.030, 2.5, 2.5, 0.0},
    {0.70, 0.68, 0.42, 0.035, 2.0, 3.0, 0.5 * kPi},
};

struct Measurement {
    std::int64_t images = 0;
    std::int64_t fine = 0;       // points of the integration grid
    std::int64_t perImage = 1;   // grid steps between two CITS images
    double step = 0.0;           // V, grid step
    double zero = 0.0;           // grid position of 0 V
    std::vector<double> gap, band, contrast, bound[2];  // per grid point
    double x[2] = {0, 0}, y[2] = {0, 0};               // defect positions in pixels
    std::int64_t ringBins = 0;
    std::vector<float> rings[2];  // [bin * fine + grid point]: standing waves, gap included
    double scale = 0.0;           // counts per unit of integrated LDOS
};

double logistic(double t)
{
    return 1.0 / (1.0 + std::exp(-t));
}

Measurement prepareMeasurement(const Options& o)
{
    Measurement m;
    m.images = o.images;
    if (o.images > 1) {
        const double imageStep = 2.0 * kBiasRange / static_cast<double>(o.images - 1);
        m.perImage = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(imageStep / kFineStep - 1e-9)));
        m.fine = (o.images - 1) * m.perImage + 1;
        m.step = imageStep / static_cast<double>(m.perImage);
        m.zero = 0.5 * static_cast<double>(m.fine - 1);
    } else {
        m.fine = o.images;
    }
    const auto size = static_cast<std::size_t>(m.fine);
    m.gap.resize(size);
    m.band.resize(size);
    m.contrast.resize(size);
    std::vector<double> waveNumber(size), waveWeight(size);
    for (auto& b : m.bound)
        b.resize(size);
    for (std::size_t j = 0; j < size; ++j) {
        const double v = m.fine > 1 ? -kBiasRange + static_cast<double>(j) * m.step : 0.0;
        const double edge = std::abs(v) - kGap;
        m.gap[j] = kGapFloor + (1.0 - kGapFloor) * logistic(edge / kGapEdge) +
                   kCoherencePeak * std::exp(-(edge * edge) / (kCoherenceWidth * kCoherenceWidth));
        const double inBand = logistic((v - kBandBottom) / kBandEdge);
        m.band[j] = 0.35 + 0.65 * inBand + 0.25 * v * v;
        m.contrast[j] = 0.12 + 0.05 * v;
        // Parabolic band: k grows as the square root of the energy above the bottom.
        waveNumber[j] = kPi / kRingSpacing * std::sqrt(std::max(0.0, v - kBandBottom) / -kBandBottom);
        waveWeight[j] = kRingAmplitude * inBand * m.gap[j];
        for (int d = 0; d < 2; ++d) {
            const double offset = (v - kDefects[d].energy) / kDefects[d].width;
            m.bound[d][j] = kDefects[d].strength / (1.0 + offset * offset);
        }
    }

    // Standing waves as tables over the distance from the defect, as far as
    // they reach (6 coherence lengths) or the image does.
    double reach = 0.0;
    for (int d = 0; d < 2; ++d) {
        m.x[d] = kDefects[d].u * static_cast<double>(o.columns);
        m.y[d] = kDefects[d].v * static_cast<double>(o.rows);
        const double dx = std::max(m.x[d], static_cast<double>(o.columns) - m.x[d]);
        const double dy = std::max(m.y[d], static_cast<double>(o.rows) - m.y[d]);
        reach = std::max(reach, std::min(6.0 * kRingDecay, std::hypot(dx, dy)));
    }
    m.ringBins = static_cast<std::int64_t>(reach / kRingBin) + 2;
    for (int d = 0; d < 2; ++d) {
        m.rings[d].resize(static_cast<std::size_t>(m.ringBins) * size);
        for (std::int64_t i = 0; i < m.ringBins; ++i) {
            const double r = static_cast<double>(i) * kRingBin;
            const double envelope = kRingCore / std::hypot(r, kRingCore) * std::exp(-r / kRingDecay);
            float* row = m.rings[d].data() + static_cast<std::size_t>(i) * size;
            for (std::size_t j = 0; j < size; ++j)
                row[j] = static_cast<float>(waveWeight[j] * envelope *
                                            std::cos(2.0 * waveNumber[j] * r + kDefects[d].phase));
        }
    }
    return m;
}

// Current of pixel (x, y) at every CITS image, relative to the current at
// 0 V, in units of the integrated LDOS. work holds the running integral.
void pixelCurrent(const Measurement& m, std::int64_t x, std::int64_t y, std::vector<double>& work,
                  std::vector<double>& current)
{
    current.assign(static_cast<std::size_t>(m.images), 0.0);
    if (m.fine < 2)
        return;
    const double px = static_cast<double>(x);
    const double py = static_cast<double>(y);

    // Triangular lattice: three plane waves 120 degrees apart, 1 on the atoms.
    const double g = 4.0 * kPi / (std::sqrt(3.0) * kLatticePeriod);
    double lattice = 0.0;
    for (int n = 0; n < 3; ++n) {
        const double angle = kLatticeAngle + kPi / 6.0 + 2.0 * kPi / 3.0 * n;
        lattice += std::cos(g * (px * std::cos(angle) + py * std::sin(angle)));
    }
    lattice /= 3.0;

    double localised[2];
    const float* ringLow[2] = {nullptr, nullptr};
    const float* ringHigh[2] = {nullptr, nullptr};
    double ringFraction[2] = {0.0, 0.0};
    const auto size = static_cast<std::size_t>(m.fine);
    for (int d = 0; d < 2; ++d) {
        const double r = std::hypot(px - m.x[d], py - m.y[d]);
        localised[d] = std::exp(-0.5 * r * r / (kDefects[d].radius * kDefects[d].radius));
        const double position = r / kRingBin;
        const auto bin = static_cast<std::int64_t>(position);
        if (bin + 1 < m.ringBins) {
            ringLow[d] = m.rings[d].data() + static_cast<std::size_t>(bin) * size;
            ringHigh[d] = ringLow[d] + size;
            ringFraction[d] = position - static_cast<double>(bin);
        }
    }

    work.resize(size);
    double previous = 0.0;
    double integral = 0.0;
    for (std::size_t j = 0; j < size; ++j) {
        double ldos = m.band[j] * (1.0 + m.contrast[j] * lattice) + m.bound[0][j] * localised[0] +
                      m.bound[1][j] * localised[1];
        ldos *= m.gap[j];
        for (int d = 0; d < 2; ++d)
            if (ringLow[d])
                ldos += (1.0 - ringFraction[d]) * ringLow[d][j] + ringFraction[d] * ringHigh[d][j];
        ldos = std::max(0.0, ldos);
        if (j > 0)
            integral += 0.5 * (previous + ldos) * m.step;
        work[j] = integral;
        previous = ldos;
    }
    const auto below = static_cast<std::size_t>(m.zero);
    const double fraction = m.zero - static_cast<double>(below);
    const double atZero = below + 1 < size ? (1.0 - fraction) * work[below] + fraction * work[below + 1] : work[below];
    for (std::size_t k = 0; k < current.size(); ++k)
        current[k] = work[k * static_cast<std::size_t>(m.perImage)] - atZero;
}

// Gaussian-like noise of unit variance: the sum of four 16-bit uniform numbers
// from one xorshift step.
double noiseSample(std::uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double sum = static_cast<double>((state & 0xFFFF) + ((state >> 16) & 0xFFFF) + ((state >> 32) & 0xFFFF) +
                                           (state >> 48));
    return (sum - 2.0 * 65535.0) * std::sqrt(3.0) / 65536.0;
}

bool writeMeasurement(const Options& o, std::ofstream& file, std::vector<char>& line)
{
    Measurement m = prepareMeasurement(o);
    std::vector<double> work, current;

    // First pass: the largest current decides the scale.
    double largest = 0.0;
    for (std::int64_t y = 0; y < o.rows; ++y)
        for (std::int64_t x = 0; x < o.columns; ++x) {
            pixelCurrent(m, x, y, work, current);
            for (const double c : current)
                largest = std::max(largest, std::abs(c));
        }
    m.scale = largest > 0.0 ? kFullScale / largest : 0.0;

    const std::int64_t record = 2 * o.images;
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    for (std::int64_t y = 0; y < o.rows && file; ++y) {
        for (std::int64_t x = 0; x < o.columns; ++x) {
            pixelCurrent(m, x, y, work, current);
            for (std::int64_t k = 0; k < o.images; ++k) {
                const double value =
                    32768.0 + m.scale * current[static_cast<std::size_t>(k)] + kNoise * noiseSample(state);
                putSample(line, static_cast<std::size_t>(x * record + 2 * k),
                          static_cast<unsigned>(std::lround(std::min(65535.0, std::max(0.0, value)))));
            }
        }
        file.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    return static_cast<bool>(file);
}

bool writeParameterFile(const Options& o, const std::string& path)
{
    std::vector<char> bytes(256, '\0');
    const std::string title = "synthetic CITS example data set";
    std::copy(title.begin(), title.end(), bytes.begin());
    putSample(bytes, 30, static_cast<unsigned>(o.columns));
    putSample(bytes, 34, static_cast<unsigned>(o.rows));
    putSample(bytes, 166, static_cast<unsigned>(o.images));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return static_cast<bool>(file);
}

bool writeSpectroscopyFile(const Options& o, const std::string& path)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::int64_t record = 2 * o.images;
    std::vector<char> line(static_cast<std::size_t>(record * o.columns));
    if (o.measurement) {
        const bool written = writeMeasurement(o, file, line);
        file.close();
        return written && static_cast<bool>(file);
    }
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::int64_t y = 0; y < o.rows && file; ++y) {
        if (o.random) {
            for (std::size_t i = 0; i < line.size(); i += 2) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                putSample(line, i, static_cast<unsigned>(state >> 48));
            }
        } else {
            for (std::int64_t x = 0; x < o.columns; ++x)
                for (std::int64_t k = 0; k < o.images; ++k)
                    putSample(line, static_cast<std::size_t>(x * record + 2 * k), curveSample(o, x, y, k));
        }
        file.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    file.close();
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 3 < argc) {
            if (!parseCount(argv[i + 1], o.columns) || !parseCount(argv[i + 2], o.rows) ||
                !parseCount(argv[i + 3], o.images))
                return usage();
            o.sizeGiven = true;
            i += 3;
        } else if (arg == "--number" && i + 1 < argc) {
            o.number = argv[++i];
        } else if (arg == "--random") {
            o.random = true;
        } else if (arg == "--measurement") {
            o.measurement = true;
        } else if (o.folder.empty() && arg.rfind("--", 0) != 0) {
            o.folder = arg;
        } else {
            return usage();
        }
    }
    if (o.folder.empty() || (o.random && o.measurement))
        return usage();
    if (o.measurement && !o.sizeGiven) {
        o.columns = 256;
        o.rows = 256;
        o.images = 400;
    }

    std::error_code error;
    std::filesystem::create_directories(o.folder, error);
    const std::string parameterPath = o.folder + "/tp" + o.number;
    const std::string spectroscopyPath = o.folder + "/ts" + o.number;
    if (!writeParameterFile(o, parameterPath) || !writeSpectroscopyFile(o, spectroscopyPath)) {
        std::cerr << "citsconv-example: can't write the data set into " << o.folder << "\n";
        return 1;
    }
    std::cout << "Data set " << o.number << " (" << o.columns << " x " << o.rows << " pixels, "
              << o.images << " CITS images) written to " << o.folder << "\n";
    return 0;
}
