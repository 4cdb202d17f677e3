#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file in NetCDF's classic format with 64-bit offsets ("CDF-2"), as
// Unidata describes it: a header of dimensions, global attributes and
// variables, then each variable's values one variable after the other,
// every number most significant byte first. Nothing but fixed-size
// variables: no record dimension.
//
// Every variable's values are given here but the last one's, which the
// caller writes from dataOffset, most significant byte first in the
// variable's type, so that a stack's samples stream in as into a raw
// stack. The last variable may pass 4 GiB, which the format allows it
// alone. Each variable's values are padded to a multiple of 4 bytes with
// its fill value (its _FillValue attribute, else the type's default): the
// last variable's padding ends the file.

enum class NetcdfType : std::uint32_t { byte = 1, text = 2, int16 = 3, int32 = 4, float32 = 5, float64 = 6 };

std::uint64_t netcdfTypeBytes(NetcdfType type);

// A text attribute holds `text`, any other type `values`, each converted
// to the type (a whole number that fits it, for the integer types; rounded
// once, for float32).
struct NetcdfAttribute {
    std::string name;
    NetcdfType type = NetcdfType::text;
    std::string text;
    std::vector<double> values;
};

NetcdfAttribute netcdfText(const std::string& name, const std::string& text);
NetcdfAttribute netcdfNumber(const std::string& name, NetcdfType type, double value);

struct NetcdfDimension {
    std::string name;
    std::uint64_t length = 0;
};

// Its dimensions are indices into the file's, the last varying fastest.
// `values` holds every value in that order, except for the file's last
// variable, whose values the caller writes.
struct NetcdfVariable {
    std::string name;
    std::vector<std::size_t> dimensions;
    NetcdfType type = NetcdfType::float64;
    std::vector<NetcdfAttribute> attributes;
    std::vector<double> values;
};

struct NetcdfFile {
    std::vector<NetcdfDimension> dimensions;
    std::vector<NetcdfAttribute> attributes;  // global
    std::vector<NetcdfVariable> variables;
    // The last variable begins at a multiple of this many bytes, the room
    // before it left after the header (where the format allows free room),
    // so that its values may start on a page of their own. 1: right after
    // the header and the other variables' values.
    std::uint64_t lastAlignment = 1;
};

struct NetcdfLayout {
    std::uint64_t headerBytes = 0;
    std::vector<std::uint64_t> begins;  // each variable's first value
    std::uint64_t dataOffset = 0;       // the last variable's first value
    std::uint64_t dataBytes = 0;        // its values, without padding
    std::string end;                    // its padding: the bytes after its values
    std::uint64_t fileBytes = 0;
};

// badFile: no variables, a name the format does not allow (empty, not
// starting with a letter, a digit or '_', holding '/' or a control
// character, ending in a blank, not ASCII), a dimension that is not the
// file's, values in a number other than the variable's size or that its
// type cannot hold, a numeric attribute without values. emptyDimension: a
// dimension of length 0, which the format reads as the record dimension.
// tooLarge: a dimension of 2^32 or more, a variable before the last whose
// values pass 2^32 - 4 bytes, or a file past 2^63 bytes.
enum class NetcdfPlan { planned, badFile, emptyDimension, tooLarge };

NetcdfPlan planNetcdf(const NetcdfFile& file, NetcdfLayout& layout);

// Every byte of a planned file before dataOffset: the header, the free
// room after it, and the values of every variable but the last.
std::string netcdfFrame(const NetcdfFile& file, const NetcdfLayout& layout);
