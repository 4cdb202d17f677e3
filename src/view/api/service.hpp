#pragma once

#include "dataset/header.hpp"
#include "view/api/image_cache.hpp"
#include "view/api/parameters.hpp"
#include "system/system.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The data set that a viewer serves: the names of its files, and the bias
// of its sweep and the scan's extent where they were given.
struct ViewDataSet {
    std::string fileNumber;
    std::string parameterFile;
    std::string spectroscopyFile;
    Calibration calibration;
};

// A dispersion cut under way: how many of its maps are done, of `images`.
struct CutProgress {
    std::int64_t images = 0;
    std::atomic<std::int64_t> done{0};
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

    // The dispersion cuts being made, for the progress.
    std::mutex cutMutex;
    std::vector<std::shared_ptr<CutProgress>> cuts;

    std::mutex parameterMutex;
    bool parameterRead = false;
    FileIdentity parameterIdentity;
    ParameterHeader header;
};

// Lists a cut's progress while it lives, for the progress answer.
class ListedCut {
public:
    ListedCut(ViewService& service, std::shared_ptr<CutProgress> cut);
    ~ListedCut();
    ListedCut(const ListedCut&) = delete;
    ListedCut& operator=(const ListedCut&) = delete;

private:
    ViewService& service_;
    std::shared_ptr<CutProgress> cut_;
};
