#pragma once

#include "products/formats/samples.hpp"

#include <cstdint>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <vector>

// A stack as volume data in Gwyddion's own file format (GWY): a container
// holding one brick (/brick/0) of columns x rows x levels values, its title
// (/brick/0/title) and a preview image (/brick/0/preview), the data field
// that Gwyddion shows for the volume in its data browser. Every number is
// little-endian and every value a double, level after level, each line by
// line. The brick's values come right after the frame's first part and are
// followed by the title and the preview, whose values end the file, so that
// the stack engine's samples stream into both places at known offsets.
//
// The pixels span xReal x yReal in xyUnit, or without a unit are one unit
// apart (xReal = columns, yReal = rows); level i spans zOffset + i zReal /
// levels to the next level's z, and Gwyddion reads it at its middle.
struct GwyVolume {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::uint64_t levels = 0;
    double xReal = 0;            // 0: columns (and yReal rows), without a unit
    double yReal = 0;
    std::string xyUnit;          // "m" with a scan size
    double zOffset = 0;          // z of level 0
    double zReal = 0;            // positive: levels x the step between levels
    std::string zUnit;           // "" for image numbers, "V" for a bias
    std::string valueUnit;       // "" for samples
    std::string title;           // what Gwyddion names the volume
    std::uint64_t previewLevel = 0;
};

struct GwyLayout {
    GwyVolume volume;
    std::uint64_t dataOffset = 0;     // the brick's first value
    std::uint64_t tailOffset = 0;     // after the brick's last value: the title and the preview
    std::uint64_t previewOffset = 0;  // the preview's first value
    std::uint64_t fileBytes = 0;      // the whole file, values included
};

// noPixels: no columns, rows or levels. badVolume: a z extent that is not a
// positive finite number, an offset that is not finite, a preview level
// beyond the last, or a NUL inside a unit or the title (strings end at
// their NUL). tooLarge: the format's sizes are 32-bit, and Gwyddion reads
// them as signed numbers, so that no object, the container holding all
// included, may reach 2 GiB (about 268 million values in all).
enum class GwyPlan { planned, noPixels, badVolume, tooLarge };

GwyPlan planGwy(const GwyVolume& volume, GwyLayout& layout);

// Writes every byte of the file but the values, the brick's and the
// preview's, with the file starting at position 0 of `out`: the part before
// dataOffset and the part from tailOffset to previewOffset (`out` must seek,
// and may leave the gap unwritten until the values come). Returns false when
// a write failed.
bool writeGwyFrame(std::ostream& out, const GwyLayout& layout);

// The frame's bytes as they stand in the file: before dataOffset (the head),
// and from tailOffset to previewOffset (the tail), for a writer that writes
// the file in order.
std::string gwyHead(const GwyLayout& layout);
std::string gwyTail(const GwyLayout& layout);

// `count` samples of the stack engine (most significant byte first) as the
// file's values: doubles, 0 where not a finite number, 8 bytes each at
// `to`. Returns how many were not finite numbers.
std::uint64_t gwyValues(const unsigned char* from, std::uint64_t count, SampleType samples, char* to);

// The stack engine's output (writeStack with offset 0 and big-endian
// samples of `samples`' type) turned into the brick's values. The engine writes image after
// image, each line by line, each write whole samples, with positioned
// writes; the stream converts every sample to a double and writes it to
// the brick's place for its image and pixel, and to the preview as well
// for the preview level. The brick holds image g at level g, or, `reversed`
// (a bias swept downwards, which Gwyddion's z axis must see rising), at
// level levels - 1 - g. A value that is not a finite number (a slope or
// mean not measured) becomes 0, as the format holds finite numbers only,
// and is counted.
//
// The values go to `out`, at the positions of a planned layout, through
// two buffers of a bounded size (the brick's and the preview's), written
// out when full, when the next value is not next in the file, and when the
// engine flushes, which it does at its end. A write that splits a sample,
// and one past the stack's last image, fails, as does any after a failed
// write to `out`.
class GwySampleStream : public std::streambuf {
public:
    GwySampleStream(std::ostream& out, const GwyLayout& layout, SampleType samples, bool reversed);

    // Values that were not finite numbers, written as 0.
    std::uint64_t notNumbers() const { return notNumbers_; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int_type overflow(int_type c) override;
    int sync() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    // Converted values bound for consecutive positions of the file, from `at`.
    struct Pending {
        std::vector<char> bytes;
        std::size_t used = 0;
        std::uint64_t at = 0;
    };
    char* room(Pending& pending, std::uint64_t at, std::size_t size);
    bool writeOut(Pending& pending);

    std::ostream& out_;
    GwyLayout layout_;
    SampleType samples_;
    std::uint64_t sampleBytes_;
    bool reversed_;
    std::uint64_t pixels_;
    std::uint64_t position_ = 0;  // in the engine's stack
    std::uint64_t outAt_;         // where `out` stands, when known
    bool failed_ = false;
    std::uint64_t notNumbers_ = 0;
    Pending brick_;
    Pending preview_;
};
