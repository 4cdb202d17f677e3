/*
 * Copies a data set's parameter file, byte for byte, into the parameter file of a new product
 * through a ProductFile, which keeps the copy under a temporary name until it is committed.
 * prepareParameterCopy opens the source before the destination, copies in 64 KiB chunks and closes
 * the copy. copyParameterFile then commits it and turns any status other than copied into a
 * one-line message.
 */
#include "products/files/parameter_copy.hpp"

#include "dataset/names.hpp"
#include "products/files/product_file.hpp"

#include <fstream>
#include <ostream>
#include <vector>

namespace {

constexpr std::streamsize copyBufferBytes = 64L * 1024;

}  // namespace

const char* copyFailure(CopyStatus status)
{
    switch (status) {
    case CopyStatus::sourceOpenFailed:
        return "Can't open parameter file";
    case CopyStatus::destinationOpenFailed:
        return "Can't open new parameter file";
    case CopyStatus::readFailed:
        return "Can't read parameter file";
    // Both writeFailed and copied end up here; copyParameterFile only asks for a message when the
    // status is not copied.
    default:
        return "Can't write new parameter file";
    }
}

CopyStatus prepareParameterCopy(const std::string& fileNumber, const std::string& productName,
                                ProductFile& copy)
{
    std::ifstream source(dataSetNames(fileNumber).parameterFile, std::ios::binary);
    if (!source)
        return CopyStatus::sourceOpenFailed;
    if (!copy.open(newParameterFileName(productName)))
        return CopyStatus::destinationOpenFailed;

    std::vector<char> buffer(copyBufferBytes);
    while (source) {
        // At the end of the file this read sets eof and failbit, ends the loop, and still leaves
        // the last partial chunk in gcount, so that chunk is written before the loop stops.
        source.read(buffer.data(), copyBufferBytes);
        // Only bad() means a read error; failbit alone is the normal end of the file.
        if (source.bad()) {
            copy.discard();
            return CopyStatus::readFailed;
        }
        if (!copy.stream().write(buffer.data(), source.gcount())) {
            copy.discard();
            return CopyStatus::writeFailed;
        }
    }
    return copy.close() ? CopyStatus::copied : CopyStatus::writeFailed;
}

int copyParameterFile(const std::string& fileNumber, const std::string& imageFileName,
                      std::ostream& out)
{
    ProductFile copy;
    CopyStatus status = prepareParameterCopy(fileNumber, imageFileName, copy);
    // A copy that is complete can still fail to move into place, and that counts as a write
    // failure.
    if (status == CopyStatus::copied && !copy.commit())
        status = CopyStatus::writeFailed;
    if (status == CopyStatus::copied)
        return 0;
    out << copyFailure(status) << ". Doh!" << std::endl;
    return 1;
}
