/*
 * Decides from a request's head alone whether it is answered, checking in a fixed order: no body,
 * exactly one known Host, a target starting with '/', the token for paths that need it, and a
 * read-only method. The first check that fails gives the refusal; otherwise the target's path and
 * query are returned with status 0.
 */
#include "view/http/access.hpp"

#include "view/http/query.hpp"

#include <algorithm>

namespace {

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

Access refused(unsigned status, const std::string& reason, bool close = false)
{
    Access access;
    access.status = status;
    access.reason = reason;
    access.close = close;
    return access;
}

}  // namespace

bool sameSecret(const std::string& given, const std::string& secret)
{
    if (given.size() != secret.size())
        return false;
    // Every byte's XOR is ORed in, so the loop always runs the full length, whatever the first
    // differing position; only unequal sizes return early.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference = static_cast<unsigned char>(difference | (given[i] ^ secret[i]));
    return difference == 0;
}

Access decideAccess(const RequestHead& request, const AccessRules& rules,
                    const std::function<bool(const std::string& path)>& needsToken)
{
    // A body is never read: the interface takes none, and reading one (a
    // chunk extension without end, say) could take any amount of memory.
    if (request.body)
        return refused(413, "Content too large: requests here have no body", true);
    // Only a single Host field is compared; none or several leave an empty name to look up.
    const std::string host = request.hosts.size() == 1 ? lowerCase(request.hosts[0]) : std::string();
    if (std::find(rules.hosts.begin(), rules.hosts.end(), host) == rules.hosts.end())
        return refused(403, "Forbidden: not a host of this server");
    if (request.target.empty() || request.target[0] != '/')
        return refused(400, "Bad request: the target is no path");
    Access access;
    // The split is at the first '?': "/a?b?c" gives path "/a" and query "b?c"; with no '?', the
    // path is the whole target.
    const std::size_t mark = request.target.find('?');
    access.path = request.target.substr(0, mark);
    access.query = mark == std::string::npos ? "" : request.target.substr(mark + 1);
    if (needsToken(access.path)) {
        // The header, where given, is the token; else the query's.
        std::string given;
        // Any header field wins over the query, and several header fields leave the token empty.
        const bool byHeader = !request.tokens.empty();
        const bool tokenGiven = byHeader || queryValue(access.query, "token", given);
        if (byHeader)
            given = request.tokens.size() == 1 ? request.tokens[0] : std::string();
        if (!tokenGiven)
            return refused(403, "Forbidden: no token");
        if (!sameSecret(given, rules.token))
            return refused(403, "Forbidden: wrong token");
    }
    // The method is checked last, so a POST without a needed token gets 403, not 405.
    if (!request.readOnly)
        return refused(405, "Method not allowed");
    return access;
}
