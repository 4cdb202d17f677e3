#include "view/run.hpp"

#include "dataset/names.hpp"
#include "dataset/open.hpp"
#include "view/api/open_files.hpp"
#include "view/api/routes.hpp"
#include "view/api/service.hpp"
#include "view/arguments.hpp"
#include "view/http/server.hpp"
#include "system/system.hpp"

#include <fstream>
#include <memory>
#include <new>
#include <ostream>
#include <system_error>
#include <utility>

namespace {

int startView(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& errors)
{
    const ParsedViewArguments parsed = parseViewArguments(arguments);
    if (parsed.help) {
        out << viewUsage << std::flush;
        return 0;
    }
    if (!parsed.badUse.empty()) {
        errors << "citsconv-view: " << parsed.badUse << std::endl << viewUsage << std::flush;
        return 2;
    }

    ViewDataSet dataSet;
    dataSet.fileNumber = parsed.arguments.fileNumber;
    const DataSetNames names = dataSetNames(dataSet.fileNumber);
    dataSet.parameterFile = names.parameterFile;
    dataSet.spectroscopyFile = names.spectroscopyFile;
    const ViewArguments& asked = parsed.arguments;
    dataSet.calibration = {asked.bias, asked.biasFirst, asked.biasLast, asked.scanSize, asked.scanWidth, asked.scanHeight};
    // A named pipe in place of a file would keep the check below waiting
    // for a writer: anything but a regular file is refused first.
    const std::pair<const std::string*, const char*> files[] = {
        {&dataSet.parameterFile, "Parameter file is not a regular file"},
        {&dataSet.spectroscopyFile, "Spectroscopy file is not a regular file"}};
    for (const auto& file : files) {
        std::shared_ptr<ReadOnlyFile> opened;
        FileIdentity identity;
        if (openReadOnly(*file.first, opened, identity) == FileOpening::notRegular) {
            errors << "citsconv-view: " << file.second << std::endl;
            return 1;
        }
    }
    // Checked once here, with the messages of the other programs; each
    // request opens the files anew, so that it sees them as they stand then.
    std::ifstream spectroscopy;
    ParameterHeader header;
    const DataSetStatus status = openDataSet(dataSet.fileNumber, spectroscopy, header);
    if (status != DataSetStatus::opened) {
        errors << "citsconv-view: " << dataSetFailure(status) << std::endl;
        return 1;
    }
    spectroscopy.close();
    // A layout that no answer could show: refused now, as citsconv-stack
    // refuses what it cannot make. Once serving, such a layout written over
    // the parameter file is refused by each answer instead.
    if (const char* unusable = unusableLayout(header)) {
        errors << "citsconv-view: " << unusable << std::endl;
        return 1;
    }

    returnLargeBuffers();
    ViewService service;
    service.dataSet = dataSet;
    prepareImageCache(service.cache);
    service.background = afterThisPiece;
    HttpSettings settings;
    settings.port = parsed.arguments.port;
    settings.openBrowser = parsed.arguments.openBrowser;
    const auto listening = [&out, &dataSet](const Listening& listened) {
        out << "Serving data set " << dataSet.fileNumber << " at " << listened.address << std::endl;
    };
    return serveHttp(settings, apiHandler(service), listening, out, errors);
}

}  // namespace

int runView(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& errors)
{
    // The start takes the image cache's rooms, the server's buffers and the
    // threads at once: without them (a limit on the address space, say)
    // the program ends with its reason rather than an abort. Once serving,
    // an answer that finds no memory is refused and the server carries on.
    try {
        return startView(arguments, out, errors);
    } catch (const std::bad_alloc&) {
        errors << "citsconv-view: Out of memory" << std::endl;
    } catch (const std::system_error&) {
        errors << "citsconv-view: Can't start a thread" << std::endl;
    }
    return 1;
}
