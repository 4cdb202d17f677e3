#include "view/api/routes.hpp"

#include "view/api/answers.hpp"
#include "view/api/page.hpp"

#include <iterator>

namespace {

Answer notFoundAnswer(ViewService&, const ApiCall&)
{
    return textAnswer(404, "Not found");
}

Answer pageAnswer(ViewService&, const ApiCall& call)
{
    return pageFile(call.path);
}

// Small: the data set, the progress of a pass, an image (from the cache as
// a rule) and a spectrum. Long: maps, line cuts, Fourier views and the
// downloads, which may read the whole file.
const ApiRoute routes[] = {
    // path               prefix needsToken onIoThread small tiff
    {"/api/dataset",      false, true,  false, true,  false, dataSetAnswer},
    {"/api/progress",     false, true,  false, true,  false, progressAnswer},
    {"/api/image",        false, true,  false, true,  false, imageAnswer},
    {"/api/image.tif",    false, true,  false, false, true,  imageAnswer},
    {"/api/spectrum",     false, true,  false, true,  false, spectrumAnswer},
    {"/api/map",          false, true,  false, false, false, mapAnswer},
    {"/api/map.tif",      false, true,  false, false, true,  mapAnswer},
    {"/api/linecut",      false, true,  false, false, false, lineCutAnswer},
    {"/api/linecut.tif",  false, true,  false, false, true,  lineCutAnswer},
    {"/api/fourier",      false, true,  false, false, false, fourierAnswer},
    {"/api/qcut",         false, true,  false, false, false, qcutAnswer},
    {"/api/qcut.tif",     false, true,  false, false, true,  qcutAnswer},
    // Any other path of the interface: unknown, but only to who has the token.
    {"/api/",             true,  true,  false, true,  false, notFoundAnswer},
    {"/",                 true,  false, true,  true,  false, pageAnswer},
};

bool takes(const ApiRoute& route, const std::string& path)
{
    return route.prefix ? path.compare(0, std::char_traits<char>::length(route.path), route.path) == 0
                        : path == route.path;
}

}  // namespace

const ApiRoute& findRoute(const std::string& path)
{
    for (const ApiRoute& route : routes)
        if (takes(route, path))
            return route;
    return routes[std::size(routes) - 1];
}

Answer planAnswer(ViewService& service, const std::string& path, const std::string& query, const Cancel& cancel)
{
    const ApiRoute& route = findRoute(path);
    return route.answer(service, ApiCall{path, query, route.tiff, cancel});
}

Handler apiHandler(ViewService& service)
{
    Handler handler;
    handler.route = [](const std::string& path) {
        const ApiRoute& route = findRoute(path);
        return Route{route.needsToken, route.onIoThread, route.small};
    };
    handler.plan = [&service](const std::string& path, const std::string& query, const Cancel& cancel) {
        return planAnswer(service, path, query, cancel);
    };
    return handler;
}
