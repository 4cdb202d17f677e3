#pragma once

#include <cstddef>

// The page's files, built into the program from src/view/page/.
struct PageFile {
    const char* name;  // "index.html"
    const unsigned char* bytes;
    std::size_t size;
};

extern const PageFile pageFiles[];
extern const std::size_t pageFileCount;
