/*
 * Turns a planned product into bytes for a range of its units, reading samples from a spectroscopy
 * stream. writeProductRange checks the range and dispatches on the request's kind. Line cuts are
 * written as float32 values per point, spectra as CSV, and peaks and gaps as float32 lines
 * computed from each pixel's slopes. Image-like products are run through the engine in bands of
 * lines via writeLines, engineLines and the two stream buffers. The piece that reaches the plan's
 * last unit also carries a GWY or NetCDF ending. writeStackFile writes a whole stack file behind
 * its frame, and productMap returns image 0 as doubles.
 */
#include "products/catalogue.hpp"

#include "products/engine/image.hpp"
#include "products/formats/csv.hpp"
#include "products/measures/qpi.hpp"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <streambuf>

namespace {

// Bytes of samples made at a time: a band of lines at least one line long.
constexpr std::uint64_t bandBytes = std::uint64_t{1} << 20;

// Bytes base to base + length of a spectroscopy stream as a stream of their
// own: a band of lines reads as a data set of those lines alone.
class SpectroscopyBand : public std::streambuf {
public:
    // The window starts at position 0; base is the absolute stream offset of that position, and
    // length bounds what can be read past it.
    SpectroscopyBand(std::istream& in, std::uint64_t base, std::uint64_t length)
        : in_(in), base_(base), length_(length)
    {
    }

protected:
    // Serves reads as absolute seeks into the shared stream, so the window's position lives only
    // in at_. Any byte underflow still holds is returned first and read again here. Reads stop at
    // length_, so a window clipped at the file's end reads short and never past it.
    std::streamsize xsgetn(char* into, std::streamsize count) override
    {
        dropBuffer();
        const std::uint64_t left = at_ < length_ ? length_ - at_ : 0;
        const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(count)));
        if (wanted == 0)
            return 0;
        // Clears any eof or fail state left by an earlier read so that the seek can succeed.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(base_ + at_));
        in_.read(into, wanted);
        const std::streamsize got = in_.gcount();
        at_ += static_cast<std::uint64_t>(got);
        return got;
    }
    // Reads one byte through xsgetn into one_ and exposes it as a one-byte get area, which is
    // enough for peek and get.
    int_type underflow() override
    {
        if (xsgetn(&one_, 1) != 1)
            return traits_type::eof();
        setg(&one_, &one_, &one_ + 1);
        return traits_type::to_int_type(one_);
    }
    // Positions relative to the window, not the underlying stream: from end counts back from
    // length_, from cur from the logical position. For example, with length 100, offset -10 from
    // end gives at_ = 90. Positions past length_ are accepted, and reads there return nothing.
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode) override
    {
        dropBuffer();
        // dropBuffer has already run, so at_ here is the position of the next byte the caller will
        // get.
        const auto base = static_cast<off_type>(way == std::ios_base::end ? length_ : way == std::ios_base::cur ? at_ : 0);
        if (base + offset < 0)
            return pos_type(off_type(-1));
        at_ = static_cast<std::uint64_t>(base + offset);
        return pos_type(base + offset);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    // The byte underflow handed out but not yet taken is read again.
    void dropBuffer()
    {
        // at_ runs ahead of the caller by the bytes left in the get area, which is at most the one
        // byte from underflow; stepping back makes at_ the logical position.
        at_ -= static_cast<std::uint64_t>(egptr() - gptr());
        setg(nullptr, nullptr, nullptr);
    }

    // Shared with other windows and readers, which is why every read seeks first.
    std::istream& in_;
    std::uint64_t base_;
    std::uint64_t length_;
    std::uint64_t at_ = 0;
    char one_ = 0;
};

// Fixed memory as an output stream the engine may position in; writing past it fails.
class MemoryBand : public std::streambuf {
public:
    // No overflow is defined, so a write with pptr at epptr fails and sets the stream's badbit.
    MemoryBand(char* begin, std::size_t size) { setp(begin, begin + size); }

protected:
    // Only output positions are allowed, and only within 0 to the buffer's size. setp rewinds pptr
    // to the start, and pbump then moves it to the target, for example base 0 and offset 40 puts
    // pptr 40 bytes in.
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override
    {
        const off_type base = way == std::ios_base::end ? epptr() - pbase() : way == std::ios_base::cur ? pptr() - pbase() : 0;
        if (!(which & std::ios_base::out) || base + offset < 0 || base + offset > epptr() - pbase())
            return pos_type(off_type(-1));
        setp(pbase(), epptr());
        pbump(static_cast<int>(base + offset));
        return pos_type(base + offset);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

// Which image of the product: the engine's kind, image k and, for a
// difference, the image subtracted.
struct EngineImage {
    StackKind kind = StackKind::images;
    std::int64_t k = 0;
    std::int64_t minus = 0;
};

// Image g of an image-like product (of a Fourier view, its map).
EngineImage imageAt(const ProductRequest& r, std::uint64_t g)
{
    // Only a stack uses g; each other kind always names the request's own image k.
    const auto k = static_cast<std::int64_t>(g);
    // A Fourier view is mapped through the kind it transforms, r.of.
    const ProductKind kind = r.kind == ProductKind::fourier ? r.of : r.kind;
    switch (kind) {
    case ProductKind::difference:
        return {StackKind::differences, r.k, r.minus};
    case ProductKind::slope:
        return {StackKind::slope, r.k, 0};
    case ProductKind::mean:
        return {StackKind::mean, r.k, 0};
    case ProductKind::stack:
        // Image g of a difference stack is first+g+1 minus first+g. For example, first 3 and g 2
        // give image 6 minus image 5.
        return {r.stack, r.first + k + (r.stack == StackKind::differences ? 1 : 0), r.first + k};
    default:
        return {StackKind::images, r.k, 0};
    }
}

ProductWrite fromStatus(bool written, bool readFailed)
{
    // Success wins over both failures, and a read failure is reported in preference to a write
    // failure.
    return written ? ProductWrite::written : readFailed ? ProductWrite::readFailed : ProductWrite::writeFailed;
}

// Lines `line` to `line + count - 1` of one image as the engine makes it,
// into `to`: its samples most significant byte first, or floats least
// significant first when `littleEndian`.
ProductWrite engineLines(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                         const EngineImage& image, std::uint64_t line, std::uint64_t count, bool littleEndian,
                         std::uint64_t tileSamples, char* to)
{
    ParameterHeader band = plan.header;
    band.rows = static_cast<std::int64_t>(count);
    // Byte offset of the first sample of `line`, which is where the window starts.
    const auto base = static_cast<std::uint64_t>(sampleOffset(plan.header, static_cast<std::int64_t>(line), 0, 0));
    // A window starting past the file's end has length 0, so the engine sees an empty stream
    // rather than a seek failure.
    SpectroscopyBand window(spectroscopy, base, fileBytes > base ? fileBytes - base : 0);
    std::istream in(&window);
    // The output size follows the engine's sample width for this kind. A result larger than `to`
    // fails the write instead of overrunning it.
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(plan.header.columns) *
                              static_cast<std::size_t>(stackSampleBytes(image.kind));
    MemoryBand memory(to, bytes);
    std::ostream out(&memory);
    if (image.kind == StackKind::images || image.kind == StackKind::differences) {
        const ImageResult result = image.kind == StackKind::images
                                       ? writeSingleImage(in, out, band, image.k)
                                       : writeDifferenceImage(in, out, band, image.k, image.minus);
        return fromStatus(result.status == ImageStatus::written, result.status == ImageStatus::readFailed);
    }
    // Every other kind goes through the stack writer restricted to the single image k, with no
    // progress callback.
    StackRequest request;
    request.first = image.k;
    request.last = image.k;
    request.kind = image.kind;
    request.halfWidth = plan.request.halfWidth;
    request.littleEndian = littleEndian;
    request.voltsPerStep = plan.voltsPerStep;
    const StackResult result = writeStack(in, out, band, request, nullptr, tileSamples);
    return fromStatus(result.status == StackStatus::written, result.status == StackStatus::readFailed);
}

std::uint64_t linesPerBand(const ProductPlan& plan)
{
    // Eight bytes per sample is taken as the widest an engine sample or a GWY value can be, so a
    // band never exceeds bandBytes.
    const std::uint64_t lineBytes = 8 * static_cast<std::uint64_t>(plan.header.columns);  // at most
    // For example, 512 columns give 4096 bytes a line and 256 lines a band. Above 131072 columns a
    // band is one line.
    return std::max<std::uint64_t>(1, bandBytes / std::max<std::uint64_t>(lineBytes, 1));
}

// Lines of one image as the product holds them: the engine's samples, or a
// GWY file's values.
ProductWrite writeImageLines(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                             const EngineImage& image, std::uint64_t line, std::uint64_t count,
                             std::uint64_t tileSamples, std::ostream& out)
{
    const bool gwy = plan.request.frame == ProductFrame::gwy;
    const std::uint64_t samples = count * static_cast<std::uint64_t>(plan.header.columns);
    // Sized by the plan's sample format, which is what the engine is asked to produce for this
    // product.
    std::vector<char> band(static_cast<std::size_t>(samples * sampleBytes(plan.samples)));
    // For GWY the engine's default order is requested, because gwyValues converts the samples
    // afterwards and the final order does not depend on plan.order.
    const ProductWrite made = engineLines(plan, spectroscopy, fileBytes, image, line, count,
                                          plan.order == ByteOrder::littleEndian && !gwy, tileSamples, band.data());
    if (made != ProductWrite::written)
        return made;
    if (gwy) {
        // gwyValues expands each sample to 8 bytes, so the converted band replaces the raw one
        // before writing.
        std::vector<char> values(static_cast<std::size_t>(8 * samples));
        gwyValues(reinterpret_cast<const unsigned char*>(band.data()), samples, plan.samples, values.data());
        band.swap(values);
    }
    return out.write(band.data(), static_cast<std::streamsize>(band.size())) ? ProductWrite::written
                                                                             : ProductWrite::writeFailed;
}

// The image at line `unit` of the product: of a GWY file, in level order.
EngineImage imageOfUnit(const ProductPlan& plan, std::uint64_t unit)
{
    const std::uint64_t g = unit / static_cast<std::uint64_t>(plan.header.rows);
    // With gwyReversed set, image g is taken from the other end, so with 10 images g = 2 becomes
    // image 7.
    return imageAt(plan.request, plan.gwyReversed ? plan.images - 1 - g : g);
}

ProductWrite writeLines(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                        std::uint64_t first, std::uint64_t count, std::uint64_t tileSamples, std::ostream& out)
{
    const auto rows = static_cast<std::uint64_t>(plan.header.rows);
    // Each pass writes one band that never crosses an image boundary, the end of the request, or
    // linesPerBand.
    for (std::uint64_t unit = first; unit < first + count;) {
        const std::uint64_t line = unit % rows;
        const std::uint64_t lines = std::min({rows - line, first + count - unit, linesPerBand(plan)});
        const ProductWrite written =
            writeImageLines(plan, spectroscopy, fileBytes, imageOfUnit(plan, unit), line, lines, tileSamples, out);
        // The first failure ends the loop. Bands already written stay in `out`.
        if (written != ProductWrite::written)
            return written;
        unit += lines;
    }
    return ProductWrite::written;
}

// A GWY file's end: the title and the preview, level 0 again.
ProductWrite writeGwyEnd(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                         std::uint64_t tileSamples, std::ostream& out)
{
    // The tail is written before the preview lines, so the preview follows it in the file.
    const std::string tail = gwyTail(plan.gwy);
    if (!out.write(tail.data(), static_cast<std::streamsize>(tail.size())))
        return ProductWrite::writeFailed;
    // The preview is the rows lines of level previewLevel, chosen through imageOfUnit, so the same
    // reversal applies as for the volume.
    return writeLines(plan, spectroscopy, fileBytes, plan.gwy.volume.previewLevel * static_cast<std::uint64_t>(plan.header.rows),
                      static_cast<std::uint64_t>(plan.header.rows), tileSamples, out);
}

// A NetCDF file's end: the padding of its data variable, its fill value.
bool writeNetcdfEnd(const ProductPlan& plan, std::ostream& out)
{
    const std::string& end = plan.netcdf.end;
    return static_cast<bool>(out.write(end.data(), static_cast<std::streamsize>(end.size())));
}

ProductWrite writePoints(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                         std::uint64_t first, std::uint64_t count, std::ostream& out)
{
    const ProductRequest& r = plan.request;
    // Units index this list of pixels along the cut; point i of the product is points[i].
    const std::vector<Pixel> points = linePoints(r.from.x, r.from.y, r.to.x, r.to.y);
    std::vector<double> values;
    for (std::uint64_t i = first; i < first + count; ++i) {
        // Each point's values are read and written in turn, so a failure leaves every earlier
        // point in `out`.
        if (!lineCutPointValues(spectroscopy, plan.header, fileBytes, points[static_cast<std::size_t>(i)], r.cut,
                                r.halfWidth, values))
            return ProductWrite::readFailed;
        // Values are rescaled by slopePerVolt only when the plan's volts per step differ from 1.
        if (plan.voltsPerStep != 1)
            for (double& value : values)
                value = slopePerVolt(value, plan.voltsPerStep);
        if (!writeFloat32(out, values.data(), values.size(), plan.order))
            return ProductWrite::writeFailed;
    }
    return ProductWrite::written;
}

// The peaks or gaps of lines first to first + count - 1: each pixel's
// samples of the images the slopes need read with its neighbours' in one
// read of about bandBytes (the samples of the images between them too,
// which costs less than a read per pixel), its slopes taken in double
// precision, and the peak or gap.
ProductWrite writeExtremumLines(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                                std::uint64_t first, std::uint64_t count, std::ostream& out)
{
    const ProductRequest& r = plan.request;
    const ParameterHeader& h = plan.header;
    // The file is read with n 16-bit samples per pixel, stored together, which is why a pixel's
    // record is 2n bytes.
    const std::int64_t n = h.imageCount;
    const bool gap = r.kind == ProductKind::gap;
    // A peak uses one range, and its second entry {0, -1} is empty. A gap uses a low and a high
    // range around image k.
    const ImageWindow ranges[2] = {gap ? gapLowRange(r.k, r.range, n) : peakRange(r.first, r.last, n),
                                   gap ? gapHighRange(r.k, r.range, n) : ImageWindow{0, -1}};
    // The images read: every window of every range, cut at the sweep's ends.
    std::int64_t low = n;
    // low and high start inverted, so if both ranges are empty, images comes out as 0 and nothing
    // is read.
    std::int64_t high = -1;
    for (const ImageWindow& range : ranges)
        if (range.first <= range.last) {
            low = std::min(low, imageWindow(range.first, r.halfWidth, n).first);
            high = std::max(high, imageWindow(range.last, r.halfWidth, n).last);
        }
    const std::int64_t images = std::max<std::int64_t>(0, high - low + 1);
    const auto columns = static_cast<std::uint64_t>(h.columns);
    const std::uint64_t record = 2 * static_cast<std::uint64_t>(n);
    // Pixels per read is capped by the row's width and by bandBytes / record, and is at least 1.
    // For example, n = 100 gives 200-byte records and up to 5242 pixels a read.
    const std::uint64_t perRead = std::max<std::uint64_t>(1, std::min<std::uint64_t>(columns, bandBytes / record));
    // The last pixel of a read needs only its `images` samples, not a whole record, so the buffer
    // and each read stop there.
    std::vector<char> bytes(static_cast<std::size_t>((perRead - 1) * record + 2 * static_cast<std::uint64_t>(images)));
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(images));
    std::vector<double> slopes(static_cast<std::size_t>(images));
    std::vector<double> line(static_cast<std::size_t>(columns));
    const double step = plan.voltsPerStep;
    // An empty range yields NaN. Otherwise the slopes of `range` are computed from the samples
    // loaded from image low onward, and their peak is returned.
    const auto peakOf = [&](const ImageWindow& range, std::int64_t held) {
        if (range.first > range.last)
            return std::numeric_limits<double>::quiet_NaN();
        pixelSlopes(samples.data(), low, held, n, range.first, range.last, r.halfWidth, step, slopes.data());
        return slopePeak(slopes.data(), range.first, range.last);
    };
    for (std::uint64_t y = first; y < first + count; ++y) {
        for (std::uint64_t x0 = 0; x0 < columns; x0 += perRead) {
            const std::uint64_t pixels = std::min(perRead, columns - x0);
            const auto start = static_cast<std::uint64_t>(
                sampleOffset(h, static_cast<std::int64_t>(y), static_cast<std::int64_t>(x0), std::max<std::int64_t>(low, 0)));
            const std::uint64_t length = images > 0 ? (pixels - 1) * record + 2 * static_cast<std::uint64_t>(images) : 0;
            // The read is clipped at the file's end. A short read inside that limit counts as a
            // read failure.
            const std::uint64_t reading = std::min(length, fileBytes > start ? fileBytes - start : 0);
            if (reading > 0) {
                spectroscopy.clear();
                spectroscopy.seekg(static_cast<std::streamoff>(start));
                spectroscopy.read(bytes.data(), static_cast<std::streamsize>(reading));
                if (spectroscopy.gcount() != static_cast<std::streamsize>(reading))
                    return ProductWrite::readFailed;
            }
            for (std::uint64_t p = 0; p < pixels; ++p) {
                const auto pixelStart = static_cast<std::uint64_t>(
                    sampleOffset(h, static_cast<std::int64_t>(y), static_cast<std::int64_t>(x0 + p), 0));
                // held is how many of this pixel's n samples lie inside the file, min(n, bytes
                // left / 2). It stops sample loading and is passed to pixelSlopes.
                const std::int64_t held =
                    fileBytes > pixelStart ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                 static_cast<std::uint64_t>(n), (fileBytes - pixelStart) / 2))
                                           : 0;
                // Pixel p's samples sit p records into the buffer, because the read began at the
                // same sample offset within the first pixel's record.
                const auto* at = reinterpret_cast<const unsigned char*>(bytes.data()) + p * record;
                for (std::int64_t j = 0; j < images && low + j < held; ++j)
                    samples[static_cast<std::size_t>(j)] = loadSample16(at + 2 * j);
                double value = 0;
                if (gap) {
                    value = gapWidth(peakOf(ranges[0], held), peakOf(ranges[1], held), step);
                } else {
                    const double peak = peakOf(ranges[0], held);
                    // When bias is requested and there is more than one image, the peak's image
                    // position is converted with imageBias; otherwise the peak is written as it
                    // is.
                    value = r.bias && n > 1 ? imageBias(r.biasFirst, r.biasLast, n, peak) : peak;
                }
                // A whole row is collected before writing, so output goes out one float32 line per
                // product unit.
                line[static_cast<std::size_t>(x0 + p)] = value;
            }
        }
        if (!writeFloat32(out, line.data(), line.size(), plan.order))
            return ProductWrite::writeFailed;
    }
    return ProductWrite::written;
}

ProductWrite writeSpectrum(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                           std::ostream& out)
{
    const ProductRequest& r = plan.request;
    Spectrum spectrum;
    // The spectrum covers the request's whole rectangle, whatever the unit range.
    if (!readSpectrum(spectroscopy, plan.header, fileBytes, r.rectangle, spectrum))
        return ProductWrite::readFailed;
    SpectrumColumns columns;
    columns.mean = r.rectangleMean;
    columns.halfWidth = r.halfWidth;
    columns.bias = r.bias;
    columns.biasFirst = r.biasFirst;
    columns.biasLast = r.biasLast;
    return writeSpectrumCsv(spectrum, columns, out) ? ProductWrite::written : ProductWrite::writeFailed;
}

}  // namespace

ProductWrite writeProductRange(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                               std::uint64_t firstUnit, std::uint64_t unitCount, std::ostream& out,
                               std::uint64_t tileSamples)
{
    // Comparing unitCount with units - firstUnit rejects ranges past the end without ever
    // computing first + count, so the sum cannot overflow.
    if (plan.status != ProductStatus::planned || firstUnit > plan.units || unitCount > plan.units - firstUnit)
        return ProductWrite::writeFailed;
    switch (plan.request.kind) {
    case ProductKind::lineCut:
        return writePoints(plan, spectroscopy, fileBytes, firstUnit, unitCount, out);
    case ProductKind::spectrum:
        // A spectrum is written whole by any non-empty range, and an empty range writes nothing.
        return unitCount == 0 ? ProductWrite::written : writeSpectrum(plan, spectroscopy, fileBytes, out);
    case ProductKind::fourier:
    case ProductKind::qcut:
        // These kinds are reported as write failures here.
        return ProductWrite::writeFailed;
    case ProductKind::peak:
    case ProductKind::gap:
        return writeExtremumLines(plan, spectroscopy, fileBytes, firstUnit, unitCount, out);
    default:
        break;
    }
    const ProductWrite written = writeLines(plan, spectroscopy, fileBytes, firstUnit, unitCount, tileSamples, out);
    // Only a non-empty piece that ends exactly at plan.units adds the file's ending, so a product
    // written in several pieces gets it once, with its last piece.
    if (written != ProductWrite::written || unitCount == 0 || firstUnit + unitCount != plan.units)
        return written;
    if (plan.request.frame == ProductFrame::gwy)
        return writeGwyEnd(plan, spectroscopy, fileBytes, tileSamples, out);
    if (plan.request.frame == ProductFrame::netcdf)
        return writeNetcdfEnd(plan, out) ? ProductWrite::written : ProductWrite::writeFailed;
    return written;
}

StackResult writeStackFile(const ProductPlan& plan, std::istream& spectroscopy, std::ostream& file,
                           const StackProgress& progress)
{
    const ProductRequest& r = plan.request;
    StackRequest request;
    request.first = r.first;
    request.last = r.last;
    request.kind = r.stack;
    request.halfWidth = r.halfWidth;
    // Samples are little-endian only in the page frame.
    request.littleEndian = r.frame == ProductFrame::page;
    request.voltsPerStep = plan.voltsPerStep;
    StackResult result;
    if (r.frame != ProductFrame::gwy) {
        // Outside GWY, the plan's prebuilt frame goes first, and request.offset tells the engine
        // where its samples start in the file.
        if (!file.write(plan.frame.data(), static_cast<std::streamsize>(plan.frame.size()))) {
            result.status = StackStatus::writeFailed;
            return result;
        }
        request.offset = plan.frame.size();
        result = writeStack(spectroscopy, file, plan.header, request, progress);
        if (result.status == StackStatus::written && r.frame == ProductFrame::netcdf) {
            // The NetCDF ending goes right after the data variable's bytes, wherever the stream
            // stood after writeStack.
            file.seekp(static_cast<std::streamoff>(plan.netcdf.dataOffset + plan.netcdf.dataBytes));
            if (!writeNetcdfEnd(plan, file))
                result.status = StackStatus::writeFailed;
        }
        return result;
    }
    if (!writeGwyFrame(file, plan.gwy)) {
        result.status = StackStatus::writeFailed;
        return result;
    }
    // The engine writes its samples from offset 0 as into a raw stack;
    // they reach the file as the volume's doubles, in Gwyddion's order.
    GwySampleStream values(file, plan.gwy, plan.samples, plan.gwyReversed);
    std::ostream engineOutput(&values);
    result = writeStack(spectroscopy, engineOutput, plan.header, request, progress);
    // What the volume holds as 0 for want of a number: the slopes and means
    // not measured (samples not measured are 0 in every stack).
    if (r.stack == StackKind::slope || r.stack == StackKind::mean)
        result.missingSamples = values.notNumbers();
    return result;
}

bool productMap(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                std::vector<double>& map)
{
    // Always image 0 of the request, so a stack product maps its first image.
    const EngineImage image = imageAt(plan.request, 0);
    const auto rows = static_cast<std::uint64_t>(plan.header.rows);
    const auto pixels = rows * static_cast<std::uint64_t>(plan.header.columns);
    std::vector<char> bytes(static_cast<std::size_t>(pixels * stackSampleBytes(image.kind)));
    // The whole image is made in one band with the engine's default order, so the load calls below
    // read it in that order.
    if (engineLines(plan, spectroscopy, fileBytes, image, 0, rows, false, defaultTileSamples, bytes.data()) !=
        ProductWrite::written)
        return false;
    map.resize(static_cast<std::size_t>(pixels));
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    if (image.kind == StackKind::slope || image.kind == StackKind::mean) {
        for (std::size_t i = 0; i < map.size(); ++i)
            map[i] = loadFloat32(at + 4 * i, storedOrder);
        return true;
    }
    // A difference's bits read as signed: its difference from 0.
    const bool difference = image.kind == StackKind::differences;
    for (std::size_t i = 0; i < map.size(); ++i)
        map[i] = difference ? imageDifference(loadSample16(at + 2 * i), 0) : loadSample16(at + 2 * i);
    // A difference is only measured where both of its images are, so the later of k and minus
    // bounds it.
    const std::uint64_t measured = completePixels(plan.header, fileBytes, difference ? std::max(image.k, image.minus) : image.k);
    // Pixels past the file's complete ones become NaN. For example, with 1000 of 4096 complete,
    // map[1000] onward is NaN.
    std::fill(map.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(measured, pixels)), map.end(),
              std::numeric_limits<double>::quiet_NaN());
    return true;
}
