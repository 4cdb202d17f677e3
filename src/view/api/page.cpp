/*
 * Answers the page's own files by name from the table held in memory, with a content type chosen
 * by the name's suffix.
 */
#include "view/api/page.hpp"

#include "view/page_files.hpp"

#include <cstring>

namespace {

const char* contentTypeOf(const std::string& name)
{
    // Compares the last strlen(suffix) characters; a name shorter than the suffix never matches.
    const auto endsWith = [&name](const char* suffix) {
        const std::size_t length = std::strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    if (endsWith(".html"))
        return "text/html; charset=utf-8";
    if (endsWith(".js"))
        return "text/javascript; charset=utf-8";
    if (endsWith(".css"))
        return "text/css; charset=utf-8";
    if (endsWith(".svg"))
        return "image/svg+xml";
    // Any other suffix is served as plain bytes.
    return "application/octet-stream";
}

}  // namespace

Answer pageFile(const std::string& path)
{
    // The leading slash is dropped, so "/app.js" looks up "app.js"; the scan takes the first entry
    // of that name.
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    for (std::size_t i = 0; i < pageFileCount; ++i)
        if (name == pageFiles[i].name) {
            Answer answer;
            answer.contentType = contentTypeOf(name);
            answer.body.assign(reinterpret_cast<const char*>(pageFiles[i].bytes), pageFiles[i].size);
            return answer;
        }
    return textAnswer(404, "Not found");
}
