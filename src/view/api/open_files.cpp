/*
 * Opens the data set's two files for a request and checks the layout its parameter file gives.
 * openSpectroscopy only opens the file, keeping the identity the answer will read by.
 * currentHeader opens the parameter file on every call but reads and checks its header only when
 * the service holds none or the identity has changed. That check and the cached header sit under
 * the service's parameter mutex, and the caller gets a copy.
 */
#include "view/api/open_files.hpp"

#include "dataset/open.hpp"
#include "view/api/file_window.hpp"

#include <istream>
#include <mutex>

namespace {

// A header that could not be read becomes a data-set failure: too short when the header status
// says so, read-failed for any other status.
const char* headerFailure(HeaderStatus status)
{
    return dataSetFailure(status == HeaderStatus::tooShort ? DataSetStatus::parameterTooShort
                                                           : DataSetStatus::parameterReadFailed);
}

}  // namespace

const char* unusableLayout(const ParameterHeader& header)
{
    if (header.imageCount <= 0)
        return dataSetFailure(DataSetStatus::noImages);
    if (header.columns <= 0 || header.rows <= 0)
        return "No pixels in this data set";
    return nullptr;
}

bool openSpectroscopy(const ViewDataSet& dataSet, OpenFile& file, Answer& failure)
{
    const FileOpening opened = openReadOnly(dataSet.spectroscopyFile, file.file, file.identity);
    if (opened == FileOpening::notRegular) {
        failure = textAnswer(500, "Spectroscopy file is not a regular file");
        return false;
    }
    if (opened != FileOpening::opened) {
        failure = textAnswer(500, "Can't open spectroscopy file");
        return false;
    }
    return true;
}

bool currentHeader(ViewService& service, ParameterHeader& header, Answer& failure)
{
    std::shared_ptr<ReadOnlyFile> file;
    FileIdentity identity;
    const FileOpening opened = openReadOnly(service.dataSet.parameterFile, file, identity);
    if (opened == FileOpening::notRegular) {
        failure = textAnswer(500, "Parameter file is not a regular file");
        return false;
    }
    if (opened != FileOpening::opened) {
        failure = textAnswer(500, dataSetFailure(DataSetStatus::parameterOpenFailed));
        return false;
    }
    // The lock is taken only after opening, so opening never holds it; it keeps parameterRead,
    // parameterIdentity and header consistent for requests running at once.
    const std::lock_guard<std::mutex> lock(service.parameterMutex);
    if (!service.parameterRead || service.parameterIdentity != identity) {
        // The window spans byte 0 to the size in the identity, so the header is read as the file
        // stood when it was opened.
        FileWindow window(file, 0, identity.size);
        std::istream parameters(&window);
        ParameterHeader read;
        const HeaderStatus status = readParameterHeader(parameters, read);
        const char* unusable = status == HeaderStatus::read ? unusableLayout(read) : headerFailure(status);
        if (unusable != nullptr) {
            // Clearing the flag makes the next request read the file again, even when its identity
            // has not changed.
            service.parameterRead = false;
            failure = textAnswer(500, unusable);
            return false;
        }
        service.header = read;
        service.parameterIdentity = identity;
        service.parameterRead = true;
    }
    header = service.header;
    return true;
}
