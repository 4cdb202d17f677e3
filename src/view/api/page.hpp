#pragma once

#include "view/http/answer.hpp"

#include <string>

// A file of the page, from memory ("/" is index.html); 404 for any other path.
Answer pageFile(const std::string& path);
