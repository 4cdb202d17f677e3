#include "view/run.hpp"

#include "dataset/names.hpp"
#include "dataset/open.hpp"
#include "view/arguments.hpp"
#include "view/server.hpp"

#include <fstream>
#include <ostream>

int runView(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& errors)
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
    dataSet.spectroscopyFile = dataSetNames(dataSet.fileNumber).spectroscopyFile;
    dataSet.bias = parsed.arguments.bias;
    dataSet.biasFirst = parsed.arguments.biasFirst;
    dataSet.biasLast = parsed.arguments.biasLast;
    // Checked once here; each request opens the spectroscopy file anew, so
    // that it sees the file as it stands then.
    std::ifstream spectroscopy;
    const DataSetStatus status = openDataSet(dataSet.fileNumber, spectroscopy, dataSet.header);
    if (status != DataSetStatus::opened) {
        errors << "citsconv-view: " << dataSetFailure(status) << std::endl;
        return 1;
    }
    spectroscopy.close();

    ServerSettings settings;
    settings.port = parsed.arguments.port;
    settings.openBrowser = parsed.arguments.openBrowser;
    return serveDataSet(dataSet, settings, out, errors);
}
