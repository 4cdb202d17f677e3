/*
 * Builds the layout and the leading bytes of a NetCDF classic file with 64-bit offsets from a
 * NetcdfFile description. planNetcdf first validates the description through checkFile. It then
 * writes the header once with zero offsets to learn its length, packs every variable but the last
 * so their padded values end at the aligned dataOffset, and records the last variable's trailing
 * fill padding. netcdfFrame takes that layout, rebuilds the header with the real offsets, writes
 * nulls up to the first variable, and appends the earlier variables' values and padding. BigEndian
 * collects all of these bytes in one string.
 */
#include "products/formats/netcdf.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The header's list tags, and the 64-bit offsets' version byte.
constexpr std::uint32_t dimensionTag = 0x0A;
constexpr std::uint32_t variableTag = 0x0B;
constexpr std::uint32_t attributeTag = 0x0C;
constexpr char version64BitOffsets = '\x02';

// A variable's size in the header is 32-bit: one that needs more than
// 2^32 - 4 bytes gives 2^32 - 1 there, which only the last may.
constexpr std::uint64_t largestVsize = 0xFFFFFFFCU;
// Written as the last variable's size when its padded values pass largestVsize; checkFile refuses
// that size for every earlier variable.
constexpr std::uint64_t oversizedVsize = 0xFFFFFFFFU;
// Dimension lengths are written as 32-bit words, so checkFile refuses anything longer.
constexpr std::uint64_t largestDimension = 0xFFFFFFFFU;
// Caps the file's total bytes: it bounds value counts in checkFile and the final size in
// planNetcdf.
constexpr std::uint64_t largestFile = std::uint64_t{1} << 63;

std::uint64_t paddedTo4(std::uint64_t bytes)
{
    // Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
    return (bytes + 3) / 4 * 4;
}

class BigEndian {
public:
    void u32(std::uint64_t value)
    {
        // Only the low 32 bits are written, most significant first; any higher bits of value are
        // dropped.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes_.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    void u64(std::uint64_t value)
    {
        // The high word goes first, so the whole 64-bit value is big-endian.
        u32(value >> 32);
        u32(value & 0xFFFFFFFFU);
    }
    // One value of a numeric type; planNetcdf has checked that it fits.
    void value(NetcdfType type, double v)
    {
        switch (type) {
        case NetcdfType::byte:
        case NetcdfType::text:
            // The cast through int64 keeps negative numbers as two's complement: -1 gives 0xFF.
            bytes_.push_back(static_cast<char>(static_cast<std::int64_t>(v) & 0xFF));
            return;
        case NetcdfType::int16: {
            // For example, -2 becomes 0xFFFE and is written as 0xFF, then 0xFE.
            const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & 0xFFFFU;
            bytes_.push_back(static_cast<char>(bits >> 8));
            bytes_.push_back(static_cast<char>(bits & 0xFF));
            return;
        }
        case NetcdfType::int32:
            u32(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & 0xFFFFFFFFU);
            return;
        case NetcdfType::float32: {
            // Rounded once from the double; memcpy reads the float's bits as an integer.
            const auto single = static_cast<float>(v);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &single, 4);
            u32(bits);
            return;
        }
        case NetcdfType::float64: {
            std::uint64_t bits = 0;
            // The double's own bit pattern, written high word first.
            std::memcpy(&bits, &v, 8);
            u64(bits);
            return;
        }
        }
    }
    void raw(const std::string& text) { bytes_ += text; }
    // Nulls to the next multiple of 4 bytes, as the header pads.
    void pad() { bytes_.append(static_cast<std::size_t>(paddedTo4(bytes_.size()) - bytes_.size()), '\0'); }
    void name(const std::string& text)
    {
        // Length prefix, then the bytes, then nulls to a 4-byte boundary: a 5-byte name takes 4 +
        // 5 + 3 bytes.
        u32(text.size());
        raw(text);
        pad();
    }
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

bool allowedName(const std::string& name)
{
    // Empty names are refused here, so name[0] below always exists.
    if (name.empty() || name.back() == ' ')
        return false;
    const char first = name[0];
    const bool alphanumeric = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
    if (!alphanumeric && first != '_')
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Control characters, DEL and every byte from 0x80 up are refused, so names are ASCII; '/'
        // is refused too.
        if (u < 0x20 || u >= 0x7F || c == '/')
            return false;
    }
    return true;
}

// Whether the type holds v exactly (a whole number in its range), or, for
// float32, holds it rounded (not past its largest finite number).
bool fits(NetcdfType type, double v)
{
    // NaN fails the floor comparison; an infinity passes it but fails the range.
    const auto whole = [v](double low, double high) { return v == std::floor(v) && v >= low && v <= high; };
    switch (type) {
    case NetcdfType::byte:
        return whole(-128, 127);
    case NetcdfType::text:
        return whole(0, 255);
    case NetcdfType::int16:
        return whole(-32768, 32767);
    case NetcdfType::int32:
        return whole(-2147483648.0, 2147483647.0);
    case NetcdfType::float32:
        // NaN and infinities pass; only finite values whose magnitude exceeds float's largest
        // finite value are refused.
        return !(std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()));
    case NetcdfType::float64:
        return true;
    }
    return false;
}

bool knownType(NetcdfType type)
{
    // Relies on the enumerators' numeric order, 1 through 6.
    return type >= NetcdfType::byte && type <= NetcdfType::float64;
}

bool goodAttributes(const std::vector<NetcdfAttribute>& attributes)
{
    for (const NetcdfAttribute& a : attributes) {
        if (!allowedName(a.name) || !knownType(a.type))
            return false;
        // Text attributes keep their bytes in text, so their values are not checked.
        if (a.type == NetcdfType::text)
            continue;
        // A numeric attribute needs at least one value.
        if (a.values.empty())
            return false;
        for (const double v : a.values)
            if (!fits(a.type, v))
                return false;
    }
    return true;
}

// The type's fill value as the format stores it: the variable's
// _FillValue where it has one of its type, else the format's default.
std::string fillValue(const NetcdfVariable& variable)
{
    BigEndian fill;
    for (const NetcdfAttribute& a : variable.attributes)
        if (a.name == "_FillValue" && a.type == variable.type && a.values.size() == 1) {
            fill.value(a.type, a.values[0]);
            return fill.bytes();
        }
    switch (variable.type) {
    case NetcdfType::byte:
        return "\x81";
    case NetcdfType::text:
        return std::string(1, '\0');
    case NetcdfType::int16:
        return "\x80\x01";
    case NetcdfType::int32:
        return std::string("\x80\x00\x00\x01", 4);
    case NetcdfType::float32:
        return std::string("\x7C\xF0\x00\x00", 4);
    case NetcdfType::float64:
        return std::string("\x47\x9E\x00\x00\x00\x00\x00\x00", 8);
    }
    return "";
}

// A variable's values pad to 4 bytes with whole fill values: only types of
// 1 and 2 bytes need any.
std::string padding(const NetcdfVariable& variable, std::uint64_t bytes)
{
    const std::string fill = fillValue(variable);
    std::string pad;
    // Repeats whole fill values until the gap is covered. Five byte values get 3 fill bytes; three
    // int16 values, 6 bytes, get one 2-byte fill.
    while (pad.size() < paddedTo4(bytes) - bytes)
        pad += fill;
    return pad;
}

// The number of values of a variable, or 0 when it passes `limit`.
std::uint64_t valueCount(const NetcdfFile& file, const NetcdfVariable& variable, std::uint64_t limit)
{
    // A variable with no dimensions gets 1: a scalar.
    std::uint64_t count = 1;
    for (const std::size_t d : variable.dimensions) {
        const std::uint64_t length = file.dimensions[d].length;
        // The check comes before the multiply, so count never wraps. checkFile refuses zero
        // lengths before any call reaches here.
        if (count > limit / length)
            return 0;
        count *= length;
    }
    return count;
}

void writeAttributes(BigEndian& out, const std::vector<NetcdfAttribute>& attributes)
{
    if (attributes.empty()) {
        out.u64(0);  // absent
        return;
    }
    out.u32(attributeTag);
    out.u32(attributes.size());
    for (const NetcdfAttribute& a : attributes) {
        out.name(a.name);
        out.u32(static_cast<std::uint32_t>(a.type));
        if (a.type == NetcdfType::text) {
            // A text attribute's count is its byte length, and its bytes are written as they
            // stand.
            out.u32(a.text.size());
            out.raw(a.text);
        } else {
            out.u32(a.values.size());
            for (const double v : a.values)
                out.value(a.type, v);
        }
        // Each attribute's values end on a 4-byte boundary.
        out.pad();
    }
}

std::uint64_t vsize(const NetcdfFile& file, const NetcdfLayout& layout, std::size_t i)
{
    // The last variable's size comes from the layout, because the file does not hold its values.
    const bool last = i + 1 == file.variables.size();
    const NetcdfVariable& v = file.variables[i];
    const std::uint64_t bytes = last ? layout.dataBytes : v.values.size() * netcdfTypeBytes(v.type);
    return paddedTo4(bytes) > largestVsize ? oversizedVsize : paddedTo4(bytes);
}

std::string header(const NetcdfFile& file, const NetcdfLayout& layout)
{
    BigEndian out;
    out.raw(std::string("CDF") + version64BitOffsets);
    out.u32(0);  // records: there is no record dimension
    // No dimensions is written as an absent list: 8 zero bytes, the same form writeAttributes
    // uses.
    if (file.dimensions.empty()) {
        out.u64(0);
    } else {
        out.u32(dimensionTag);
        out.u32(file.dimensions.size());
        for (const NetcdfDimension& d : file.dimensions) {
            out.name(d.name);
            out.u32(d.length);
        }
    }
    writeAttributes(out, file.attributes);
    out.u32(variableTag);
    out.u32(file.variables.size());
    for (std::size_t i = 0; i < file.variables.size(); ++i) {
        const NetcdfVariable& v = file.variables[i];
        out.name(v.name);
        out.u32(v.dimensions.size());
        for (const std::size_t d : v.dimensions)
            out.u32(d);
        writeAttributes(out, v.attributes);
        out.u32(static_cast<std::uint32_t>(v.type));
        out.u32(vsize(file, layout, i));
        // begins is empty during planNetcdf's sizing pass, so 0 is written then; the field is 8
        // bytes either way, so the header's length is unchanged.
        out.u64(layout.begins.empty() ? 0 : layout.begins[i]);
    }
    return std::move(out.bytes());
}

NetcdfPlan checkFile(const NetcdfFile& file)
{
    // Checks run in order: global attributes, then dimensions, then variables. The first failure
    // decides the result.
    if (file.variables.empty() || !goodAttributes(file.attributes))
        return NetcdfPlan::badFile;
    for (const NetcdfDimension& d : file.dimensions) {
        if (!allowedName(d.name))
            return NetcdfPlan::badFile;
        // This is checked before valueCount runs, since valueCount divides by each length.
        if (d.length == 0)
            return NetcdfPlan::emptyDimension;
        if (d.length > largestDimension)
            return NetcdfPlan::tooLarge;
    }
    for (std::size_t i = 0; i < file.variables.size(); ++i) {
        const NetcdfVariable& v = file.variables[i];
        if (!allowedName(v.name) || !knownType(v.type) || !goodAttributes(v.attributes))
            return NetcdfPlan::badFile;
        for (const std::size_t d : v.dimensions)
            if (d >= file.dimensions.size())
                return NetcdfPlan::badFile;
        const bool last = i + 1 == file.variables.size();
        // The limit keeps count times the type's size within largestFile: for float64 that is 2^60
        // values.
        const std::uint64_t count = valueCount(file, v, largestFile / netcdfTypeBytes(v.type));
        // count is 0 only when the product passed the limit, since every length is at least 1.
        if (count == 0 || (!last && paddedTo4(count * netcdfTypeBytes(v.type)) > largestVsize))
            return NetcdfPlan::tooLarge;
        // The caller writes the last variable's values, so its values vector is not checked.
        if (last)
            continue;
        if (v.values.size() != count)
            return NetcdfPlan::badFile;
        for (const double value : v.values)
            if (!fits(v.type, value))
                return NetcdfPlan::badFile;
    }
    return NetcdfPlan::planned;
}

}  // namespace

std::uint64_t netcdfTypeBytes(NetcdfType type)
{
    switch (type) {
    case NetcdfType::int16:
        return 2;
    case NetcdfType::int32:
    case NetcdfType::float32:
        return 4;
    case NetcdfType::float64:
        return 8;
    // Byte and text take 1 byte each.
    default:
        return 1;
    }
}

NetcdfAttribute netcdfText(const std::string& name, const std::string& text)
{
    NetcdfAttribute a;
    a.name = name;
    a.type = NetcdfType::text;
    a.text = text;
    return a;
}

NetcdfAttribute netcdfNumber(const std::string& name, NetcdfType type, double value)
{
    NetcdfAttribute a;
    a.name = name;
    a.type = type;
    a.values = {value};
    return a;
}

NetcdfPlan planNetcdf(const NetcdfFile& file, NetcdfLayout& layout)
{
    const NetcdfPlan checked = checkFile(file);
    if (checked != NetcdfPlan::planned)
        return checked;
    NetcdfLayout plan;
    const NetcdfVariable& data = file.variables.back();
    // checkFile has already kept this product within largestFile.
    plan.dataBytes = valueCount(file, data, largestFile) * netcdfTypeBytes(data.type);
    plan.headerBytes = header(file, plan).size();  // the offsets do not change its length
    std::uint64_t before = 0;  // the values of the variables before the last
    // The sum of the padded value bytes of every variable but the last.
    for (std::size_t i = 0; i + 1 < file.variables.size(); ++i)
        before += paddedTo4(file.variables[i].values.size() * netcdfTypeBytes(file.variables[i].type));
    // A lastAlignment of 0 is treated as 1, which means no alignment.
    const std::uint64_t alignment = file.lastAlignment > 0 ? file.lastAlignment : 1;
    // Rounds the header plus the earlier values up to alignment: a 300-byte header, 40 bytes of
    // values and alignment 4096 give dataOffset 4096.
    plan.dataOffset = (plan.headerBytes + before + alignment - 1) / alignment * alignment;
    // The earlier variables are packed so they end at dataOffset, which leaves the free room right
    // after the header; in the example, the first begins at 4056.
    std::uint64_t at = plan.dataOffset - before;
    for (std::size_t i = 0; i + 1 < file.variables.size(); ++i) {
        plan.begins.push_back(at);
        at += paddedTo4(file.variables[i].values.size() * netcdfTypeBytes(file.variables[i].type));
    }
    plan.begins.push_back(plan.dataOffset);
    plan.end = padding(data, plan.dataBytes);
    // The check subtracts instead of adding dataBytes, so the sum is only formed once it is known
    // to fit.
    if (plan.dataBytes > largestFile - plan.dataOffset - plan.end.size())
        return NetcdfPlan::tooLarge;
    plan.fileBytes = plan.dataOffset + plan.dataBytes + plan.end.size();
    // layout is written only on success; every failure leaves it as it was.
    layout = plan;
    return NetcdfPlan::planned;
}

std::string netcdfFrame(const NetcdfFile& file, const NetcdfLayout& layout)
{
    BigEndian out;
    // Rebuilt with the real begins; its length still equals layout.headerBytes, since only the
    // offsets' values differ.
    out.raw(header(file, layout));
    // The free room after the header.
    out.raw(std::string(static_cast<std::size_t>(layout.begins.front() - layout.headerBytes), '\0'));
    // Every variable but the last, in order, each followed by its fill padding; the bytes end
    // exactly at dataOffset.
    for (std::size_t i = 0; i + 1 < file.variables.size(); ++i) {
        const NetcdfVariable& v = file.variables[i];
        for (const double value : v.values)
            out.value(v.type, value);
        out.raw(padding(v, v.values.size() * netcdfTypeBytes(v.type)));
    }
    return std::move(out.bytes());
}
