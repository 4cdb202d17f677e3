#include "view/api/routes.hpp"

#include "view/api/answers.hpp"
#include "view/api/page.hpp"

#include <iterator>

namespace {

const ApiRoute routes[] = {
    {"/api/dataset", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return dataSetAnswer(service, query); }},
    {"/api/progress", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return progressAnswer(service, query); }},
    {"/api/image", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return imageAnswer(service, query, false); }},
    {"/api/image.tif", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return imageAnswer(service, query, true); }},
    {"/api/spectrum", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return spectrumAnswer(service, query); }},
    {"/api/map", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return mapAnswer(service, query, false); }},
    {"/api/map.tif", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return mapAnswer(service, query, true); }},
    {"/api/linecut", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return lineCutAnswer(service, query, false); }},
    {"/api/linecut.tif", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return lineCutAnswer(service, query, true); }},
    {"/api/fourier", false, true, false,
     [](ViewService& service, const std::string&, const std::string& query) { return fourierAnswer(service, query); }},
    // Any other path of the interface: unknown, but only to who has the token.
    {"/api/", true, true, false,
     [](ViewService&, const std::string&, const std::string&) { return textAnswer(404, "Not found"); }},
    {"/", true, false, true, [](ViewService&, const std::string& path, const std::string&) { return pageFile(path); }},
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

Answer planAnswer(ViewService& service, const std::string& path, const std::string& query)
{
    return findRoute(path).answer(service, path, query);
}

Answer answerRequest(ViewService& service, const std::string& path, const std::string& query)
{
    return madeWhole(planAnswer(service, path, query));
}

Handler apiHandler(ViewService& service)
{
    Handler handler;
    handler.route = [](const std::string& path) {
        const ApiRoute& route = findRoute(path);
        return Route{route.needsToken, route.onIoThread};
    };
    handler.plan = [&service](const std::string& path, const std::string& query) {
        return planAnswer(service, path, query);
    };
    return handler;
}
