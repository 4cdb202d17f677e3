#pragma once

#include "dataset/header.hpp"
#include "view/api/image_cache.hpp"
#include "view/api/parameters.hpp"
#include "system/system.hpp"

#include <functional>
#include <mutex>
#include <string>

// The data set that a viewer serves: the names of its files, and the bias
// of its sweep and the scan's extent where they were given.
struct ViewDataSet {
    std::string fileNumber;
    std::string parameterFile;
    std::string spectroscopyFile;
    Calibration calibration;
};

// What the answers of one server share: the data set, the layout that its
// parameter file gave when last read (read again whenever the file's
// identity changes), and the image cache.
struct ViewService {
    ViewDataSet dataSet;
    ImageCache cache;
    // Runs a job after the answers under way, off the I/O thread: how
    // blocks are made ahead. Unset: none are.
    std::function<void(std::function<void()>)> background;

    std::mutex parameterMutex;
    bool parameterRead = false;
    FileIdentity parameterIdentity;
    ParameterHeader header;
};
