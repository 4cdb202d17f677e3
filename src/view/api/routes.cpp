#include "view/api/routes.hpp"

#include "view/api/answers.hpp"
#include "view/api/page.hpp"

#include <iterator>

namespace {

// Small: the data set, the progress of a pass, an image (from the cache as
// a rule) and a spectrum. Long: maps, line cuts, Fourier views and the
// downloads, which may read the whole file.
const ApiRoute routes[] = {
    {"/api/dataset", false, true, false, true,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel&) {
         return dataSetAnswer(service, query);
     }},
    {"/api/progress", false, true, false, true,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel&) {
         return progressAnswer(service, query);
     }},
    {"/api/image", false, true, false, true,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel& cancel) {
         return imageAnswer(service, query, false, cancel);
     }},
    {"/api/image.tif", false, true, false, false,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel& cancel) {
         return imageAnswer(service, query, true, cancel);
     }},
    {"/api/spectrum", false, true, false, true,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel& cancel) {
         return spectrumAnswer(service, query, cancel);
     }},
    {"/api/map", false, true, false, false,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel& cancel) {
         return mapAnswer(service, query, false, cancel);
     }},
    {"/api/map.tif", false, true, false, false,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel& cancel) {
         return mapAnswer(service, query, true, cancel);
     }},
    {"/api/linecut", false, true, false, false,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel& cancel) {
         return lineCutAnswer(service, query, false, cancel);
     }},
    {"/api/linecut.tif", false, true, false, false,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel& cancel) {
         return lineCutAnswer(service, query, true, cancel);
     }},
    {"/api/fourier", false, true, false, false,
     [](ViewService& service, const std::string&, const std::string& query, const Cancel& cancel) {
         return fourierAnswer(service, query, cancel);
     }},
    // Any other path of the interface: unknown, but only to who has the token.
    {"/api/", true, true, false, true,
     [](ViewService&, const std::string&, const std::string&, const Cancel&) { return textAnswer(404, "Not found"); }},
    {"/", true, false, true, true,
     [](ViewService&, const std::string& path, const std::string&, const Cancel&) { return pageFile(path); }},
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
    return findRoute(path).answer(service, path, query, cancel);
}

Answer answerRequest(ViewService& service, const std::string& path, const std::string& query)
{
    return madeWhole(planAnswer(service, path, query, Cancel()));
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
