#include "products/formats/gwy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

namespace {

// Object sizes and array counts are unsigned 32-bit numbers, but Gwyddion
// reads an object's size as a signed one: it fails on an object of 2 GiB or
// more. The container holds every other object, so its size decides.
constexpr std::uint64_t largestSize = 0x7FFFFFFFU;
// Resolutions are signed 32-bit numbers.
constexpr std::uint64_t largestResolution = 0x7FFFFFFFU;
constexpr std::uint64_t valueBytes = 8;
// Of each of the stream's two buffers.
constexpr std::size_t pendingBytes = 256U * 1024;
constexpr std::uint64_t unknownPosition = std::numeric_limits<std::uint64_t>::max();

// A component of a serialised object: its name, its type character and its
// data. An array of doubles ('D') holds only its count here: its values are
// not part of the frame but streamed into the file after the count.
struct Component {
    std::string name;
    char type = 'i';
    std::int32_t integer = 0;        // 'i'
    double real = 0;                 // 'd'
    std::string text;                // 's'; of an object ('o'), its type name
    std::vector<Component> members;  // 'o'
    std::uint64_t count = 0;         // 'D'
};

Component integerComponent(const std::string& name, std::uint64_t value)
{
    Component c;
    c.name = name;
    c.type = 'i';
    c.integer = static_cast<std::int32_t>(value);
    return c;
}

Component realComponent(const std::string& name, double value)
{
    Component c;
    c.name = name;
    c.type = 'd';
    c.real = value;
    return c;
}

Component stringComponent(const std::string& name, const std::string& value)
{
    Component c;
    c.name = name;
    c.type = 's';
    c.text = value;
    return c;
}

Component objectComponent(const std::string& name, const std::string& type, std::vector<Component> members)
{
    Component c;
    c.name = name;
    c.type = 'o';
    c.text = type;
    c.members = std::move(members);
    return c;
}

Component valuesComponent(const std::string& name, std::uint64_t count)
{
    Component c;
    c.name = name;
    c.type = 'D';
    c.count = count;
    return c;
}

// A unit as Gwyddion writes it: "" for none.
Component unitComponent(const std::string& name, const std::string& unit)
{
    return objectComponent(name, "GwySIUnit", {stringComponent("unitstr", unit)});
}

std::uint64_t objectBytes(const std::string& type, const std::vector<Component>& members);

std::uint64_t componentBytes(const Component& c)
{
    const std::uint64_t header = c.name.size() + 2;  // the name's NUL and the type
    switch (c.type) {
    case 'i':
        return header + 4;
    case 'd':
        return header + 8;
    case 's':
        return header + c.text.size() + 1;
    case 'o':
        return header + objectBytes(c.text, c.members);
    default:  // 'D'
        return header + 4 + valueBytes * c.count;
    }
}

// What an object's size field counts: its components.
std::uint64_t contentBytes(const std::vector<Component>& members)
{
    std::uint64_t bytes = 0;
    for (const Component& c : members)
        bytes += componentBytes(c);
    return bytes;
}

std::uint64_t objectBytes(const std::string& type, const std::vector<Component>& members)
{
    return type.size() + 1 + 4 + contentBytes(members);
}

// The serialised frame: its bytes, and the gaps where the values of its
// arrays of doubles go, each at its place in `bytes` with its length.
struct Frame {
    std::vector<char> bytes;
    std::vector<std::pair<std::size_t, std::uint64_t>> gaps;
};

void appendU32(Frame& frame, std::uint64_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        frame.bytes.push_back(static_cast<char>((value >> shift) & 0xFFU));
}

void appendText(Frame& frame, const std::string& text)
{
    frame.bytes.insert(frame.bytes.end(), text.begin(), text.end());
    frame.bytes.push_back('\0');
}

void storeDouble(double value, char* to)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    for (int i = 0; i < 8; ++i)
        to[i] = static_cast<char>((bits >> (8 * i)) & 0xFFU);
}

void appendObject(Frame& frame, const std::string& type, const std::vector<Component>& members);

void appendComponent(Frame& frame, const Component& c)
{
    appendText(frame, c.name);
    frame.bytes.push_back(c.type);
    switch (c.type) {
    case 'i':
        appendU32(frame, static_cast<std::uint32_t>(c.integer));
        break;
    case 'd':
        frame.bytes.resize(frame.bytes.size() + 8);
        storeDouble(c.real, frame.bytes.data() + frame.bytes.size() - 8);
        break;
    case 's':
        appendText(frame, c.text);
        break;
    case 'o':
        appendObject(frame, c.text, c.members);
        break;
    default:  // 'D'
        appendU32(frame, c.count);
        frame.gaps.emplace_back(frame.bytes.size(), valueBytes * c.count);
        break;
    }
}

void appendObject(Frame& frame, const std::string& type, const std::vector<Component>& members)
{
    appendText(frame, type);
    appendU32(frame, contentBytes(members));
    for (const Component& c : members)
        appendComponent(frame, c);
}

double xReal(const GwyVolume& v)
{
    return v.xReal > 0 ? v.xReal : static_cast<double>(v.columns);
}

double yReal(const GwyVolume& v)
{
    return v.yReal > 0 ? v.yReal : static_cast<double>(v.rows);
}

// The container's items: the brick, with its values last, then the title
// and the preview, with its values last, which end the file.
std::vector<Component> containerItems(const GwyVolume& v)
{
    std::vector<Component> brick = {
        integerComponent("xres", v.columns),
        integerComponent("yres", v.rows),
        integerComponent("zres", v.levels),
        realComponent("xreal", xReal(v)),
        realComponent("yreal", yReal(v)),
        realComponent("zreal", v.zReal),
        realComponent("zoff", v.zOffset),
        unitComponent("si_unit_x", v.xyUnit),
        unitComponent("si_unit_y", v.xyUnit),
        unitComponent("si_unit_z", v.zUnit),
        unitComponent("si_unit_w", v.valueUnit),
        valuesComponent("data", v.columns * v.rows * v.levels),
    };
    std::vector<Component> preview = {
        integerComponent("xres", v.columns),
        integerComponent("yres", v.rows),
        realComponent("xreal", xReal(v)),
        realComponent("yreal", yReal(v)),
        unitComponent("si_unit_xy", v.xyUnit),
        unitComponent("si_unit_z", v.valueUnit),
        valuesComponent("data", v.columns * v.rows),
    };
    return {objectComponent("/brick/0", "GwyBrick", std::move(brick)),
            stringComponent("/brick/0/title", v.title),
            objectComponent("/brick/0/preview", "GwyDataField", std::move(preview))};
}

const char magic[] = "GWYP";
const char containerType[] = "GwyContainer";

Frame frameOf(const GwyVolume& volume)
{
    Frame frame;
    frame.bytes.assign(magic, magic + 4);
    appendObject(frame, containerType, containerItems(volume));
    return frame;
}

bool hasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// The file keeps its numbers least significant byte first: on a machine
// that does too, a block of doubles is stored with one copy.
constexpr ByteOrder gwyOrder = ByteOrder::littleEndian;

// Values converted at a time, in arrays on the stack that stay in the
// first-level cache. Each step below is a loop of its own, written so that
// the compiler turns it into vector code: branches, a comparison of doubles
// or a whole byte swap in one loop each kept it scalar, and the conversion
// took 25 % of a volume's time.
constexpr std::uint64_t chunkValues = 512;

// 16-bit samples, most significant byte first, as numbers: unsigned, or
// two's complement where `isSigned` (the sign bit then counts -32768).
void decode16(const unsigned char* from, std::uint64_t count, bool isSigned, double* values)
{
    const std::uint32_t signBit = isSigned ? 0x8000U : 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t raw = static_cast<std::uint32_t>(from[2 * i]) << 8 | from[2 * i + 1];
        values[i] = static_cast<double>(static_cast<std::int32_t>(raw) - static_cast<std::int32_t>((raw & signBit) << 1));
    }
}

// 32-bit floating-point samples, most significant byte first, as doubles.
void decodeFloats(const unsigned char* from, std::uint64_t count, double* values)
{
    std::uint32_t words[chunkValues];
    std::memcpy(words, from, static_cast<std::size_t>(4 * count));
    if (swapped(storedOrder)) {
        // The bytes of each half swapped, then the halves.
        for (std::uint64_t i = 0; i < count; ++i)
            words[i] = (words[i] >> 8 & 0x00FF00FFU) | (words[i] << 8 & 0xFF00FF00U);
        for (std::uint64_t i = 0; i < count; ++i)
            words[i] = words[i] >> 16 | words[i] << 16;
    }
    float singles[chunkValues];
    std::memcpy(singles, words, static_cast<std::size_t>(4 * count));
    for (std::uint64_t i = 0; i < count; ++i)
        values[i] = static_cast<double>(singles[i]);
}

// Sets the values that are not finite numbers (every bit of the exponent
// set) to 0 and returns how many those were.
std::uint64_t clearNotNumbers(double* values, std::uint64_t count)
{
    std::uint64_t bits[chunkValues];
    std::memcpy(bits, values, static_cast<std::size_t>(8 * count));
    std::uint64_t notNumbers = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t notFinite = (((bits[i] >> 52) & 0x7FFU) + 1) >> 11;  // 1 for an exponent of 0x7FF
        notNumbers += notFinite;
        bits[i] &= notFinite - 1;
    }
    std::memcpy(values, bits, static_cast<std::size_t>(8 * count));
    return notNumbers;
}

// The values as the file holds them: 8 bytes each, least significant first.
void storeValues(const double* values, std::uint64_t count, char* to)
{
    if (!swapped(gwyOrder)) {
        std::memcpy(to, values, static_cast<std::size_t>(8 * count));
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i)
        storeDouble(values[i], to + 8 * i);
}

}  // namespace

std::uint64_t gwyValues(const unsigned char* from, std::uint64_t count, SampleType samples, char* to)
{
    std::uint64_t notNumbers = 0;
    for (std::uint64_t at = 0; at < count; at += chunkValues) {
        const std::uint64_t n = std::min(chunkValues, count - at);
        double values[chunkValues];
        if (samples == SampleType::float32)
            decodeFloats(from + 4 * at, n, values);
        else
            decode16(from + 2 * at, n, samples == SampleType::signed16, values);
        // Whole numbers are finite.
        if (samples == SampleType::float32)
            notNumbers += clearNotNumbers(values, n);
        storeValues(values, n, to + 8 * at);
    }
    return notNumbers;
}

GwyPlan planGwy(const GwyVolume& volume, GwyLayout& layout)
{
    const GwyVolume& v = volume;
    if (v.columns == 0 || v.rows == 0 || v.levels == 0)
        return GwyPlan::noPixels;
    if (!std::isfinite(v.zReal) || !(v.zReal > 0) || !std::isfinite(v.zOffset) || v.previewLevel >= v.levels ||
        !std::isfinite(v.xReal) || !(v.xReal >= 0) || !std::isfinite(v.yReal) || !(v.yReal >= 0) ||
        hasNul(v.xyUnit) || hasNul(v.zUnit) || hasNul(v.valueUnit) || hasNul(v.title))
        return GwyPlan::badVolume;
    // Each factor in turn, so that no product overflows.
    if (v.columns > largestResolution || v.rows > largestResolution || v.levels > largestResolution ||
        v.columns * v.rows > largestSize / valueBytes || v.columns * v.rows * v.levels > largestSize / valueBytes)
        return GwyPlan::tooLarge;
    if (contentBytes(containerItems(v)) > largestSize)
        return GwyPlan::tooLarge;

    const Frame frame = frameOf(v);
    GwyLayout plan;
    plan.volume = v;
    plan.dataOffset = frame.gaps[0].first;
    plan.tailOffset = plan.dataOffset + frame.gaps[0].second;
    plan.previewOffset = frame.gaps[1].first + frame.gaps[0].second;
    plan.fileBytes = plan.previewOffset + frame.gaps[1].second;
    layout = plan;
    return GwyPlan::planned;
}

std::string gwyHead(const GwyLayout& layout)
{
    const Frame frame = frameOf(layout.volume);
    return std::string(frame.bytes.data(), frame.gaps[0].first);
}

std::string gwyTail(const GwyLayout& layout)
{
    const Frame frame = frameOf(layout.volume);
    return std::string(frame.bytes.data() + frame.gaps[0].first, frame.gaps[1].first - frame.gaps[0].first);
}

bool writeGwyFrame(std::ostream& out, const GwyLayout& layout)
{
    const Frame frame = frameOf(layout.volume);
    // The pieces between the gaps, each where the values before it put it.
    std::size_t from = 0;
    std::uint64_t skipped = 0;
    for (std::size_t i = 0; i <= frame.gaps.size(); ++i) {
        const std::size_t to = i < frame.gaps.size() ? frame.gaps[i].first : frame.bytes.size();
        if (to > from && (!out.seekp(static_cast<std::streamoff>(from + skipped)) ||
                          !out.write(frame.bytes.data() + from, static_cast<std::streamsize>(to - from))))
            return false;
        if (i < frame.gaps.size())
            skipped += frame.gaps[i].second;
        from = to;
    }
    return static_cast<bool>(out.flush());
}

GwySampleStream::GwySampleStream(std::ostream& out, const GwyLayout& layout, SampleType samples, bool reversed)
    : out_(out),
      layout_(layout),
      samples_(samples),
      sampleBytes_(sampleBytes(samples)),
      reversed_(reversed),
      pixels_(layout.volume.columns * layout.volume.rows),
      outAt_(unknownPosition)
{
    brick_.bytes.resize(pendingBytes);
    preview_.bytes.resize(pendingBytes);
}

// Room for `size` bytes bound for `at`, after what the buffer holds if they
// follow it there, else after writing that out. Null when a write failed.
char* GwySampleStream::room(Pending& pending, std::uint64_t at, std::size_t size)
{
    if (pending.used > 0 && (at != pending.at + pending.used || pending.used + size > pending.bytes.size()) &&
        !writeOut(pending))
        return nullptr;
    if (pending.used == 0)
        pending.at = at;
    char* to = pending.bytes.data() + pending.used;
    pending.used += size;
    return to;
}

bool GwySampleStream::writeOut(Pending& pending)
{
    if (failed_)
        return false;
    if (pending.used == 0)
        return true;
    // Positioning flushes the file's own buffer: only where the values do not follow on.
    if (outAt_ != pending.at && !out_.seekp(static_cast<std::streamoff>(pending.at)))
        failed_ = true;
    if (!failed_ && !out_.write(pending.bytes.data(), static_cast<std::streamsize>(pending.used)))
        failed_ = true;
    outAt_ = failed_ ? unknownPosition : pending.at + pending.used;
    pending.used = 0;
    return !failed_;
}

std::streamsize GwySampleStream::xsputn(const char* data, std::streamsize size)
{
    const auto bytes = static_cast<std::uint64_t>(size);
    if (failed_ || size <= 0 || position_ % sampleBytes_ != 0 || bytes % sampleBytes_ != 0)
        return 0;
    const GwyVolume& v = layout_.volume;
    const auto* from = reinterpret_cast<const unsigned char*>(data);
    std::uint64_t left = bytes / sampleBytes_;
    while (left > 0) {
        const std::uint64_t sample = position_ / sampleBytes_;
        const std::uint64_t image = sample / pixels_;
        const std::uint64_t pixel = sample % pixels_;
        if (image >= v.levels)
            break;
        const std::uint64_t level = reversed_ ? v.levels - 1 - image : image;
        // The rest of this image's line of samples, as much as a buffer holds.
        const std::uint64_t run = std::min({left, pixels_ - pixel, std::uint64_t{pendingBytes / valueBytes}});
        const auto runBytes = static_cast<std::size_t>(valueBytes * run);
        char* to = room(brick_, layout_.dataOffset + valueBytes * (level * pixels_ + pixel), runBytes);
        if (to == nullptr)
            break;
        notNumbers_ += gwyValues(from, run, samples_, to);
        if (level == v.previewLevel) {
            char* copy = room(preview_, layout_.previewOffset + valueBytes * pixel, runBytes);
            if (copy == nullptr)
                break;
            std::memcpy(copy, to, runBytes);
        }
        from += run * sampleBytes_;
        position_ += run * sampleBytes_;
        left -= run;
    }
    return static_cast<std::streamsize>(from - reinterpret_cast<const unsigned char*>(data));
}

// A single byte splits a sample.
GwySampleStream::int_type GwySampleStream::overflow(int_type c)
{
    return traits_type::eq_int_type(c, traits_type::eof()) ? traits_type::not_eof(c) : traits_type::eof();
}

int GwySampleStream::sync()
{
    return writeOut(brick_) && writeOut(preview_) && out_.flush() ? 0 : -1;
}

GwySampleStream::pos_type GwySampleStream::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                   std::ios_base::openmode which)
{
    const GwyVolume& v = layout_.volume;
    const auto end = static_cast<off_type>(v.levels * pixels_ * sampleBytes_);
    const off_type base = direction == std::ios_base::end ? end
                          : direction == std::ios_base::cur ? static_cast<off_type>(position_)
                                                            : 0;
    if (!(which & std::ios_base::out) || base + offset < 0)
        return pos_type(off_type(-1));
    position_ = static_cast<std::uint64_t>(base + offset);
    return pos_type(base + offset);
}

GwySampleStream::pos_type GwySampleStream::seekpos(pos_type position, std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}
