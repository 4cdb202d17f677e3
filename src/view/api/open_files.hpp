#pragma once

#include "dataset/header.hpp"
#include "view/api/service.hpp"
#include "view/http/answer.hpp"
#include "system/system.hpp"

#include <memory>

// A file as one request reads it.
struct OpenFile {
    std::shared_ptr<ReadOnlyFile> file;
    FileIdentity identity;  // its size among it: the file as the answer reads it
};

// Opens the spectroscopy file for this request, so that every answer sees
// the file as it stands now (it grows while a measurement runs, and may be
// replaced by another); else sets the 500 to answer with.
bool openSpectroscopy(const ViewDataSet& dataSet, OpenFile& file, Answer& failure);

// Why the viewer cannot show a data set of this layout (no CITS images, or
// no pixels), or nullptr. A parameter file is written zero-filled first
// while a measurement starts: such a layout is refused, not divided by.
const char* unusableLayout(const ParameterHeader& header);

// The layout of the data set as its parameter file gives it now: read again
// whenever the file is another or was written since it was last read, so
// that no answer follows a layout that is gone, nor an unusable one; else
// sets the 500 to answer with.
bool currentHeader(ViewService& service, ParameterHeader& header, Answer& failure);
