#pragma once

#include <functional>
#include <string>
#include <vector>

// Who may ask what: the server's answer to a request's head, decided from
// the head alone, before anything of the data set is read.
//
// Every request must name this server as its Host (127.0.0.1 or localhost
// with its port): a web page that makes its own name lead to 127.0.0.1
// (DNS rebinding) sends its own name and is refused. The page's own files
// hold no data and are served to any such request; every path that holds
// data needs the token, in the header X-Citsconv-Token (what the page
// sends) or else as token= in the query (scripts). No cookie carries it:
// cookies go to every server of the computer, whatever its port.

// What the rules look at in a request.
struct RequestHead {
    bool readOnly = false;             // GET or HEAD
    std::string target;                // as sent: path, and query after '?'
    std::vector<std::string> hosts;    // each Host field
    std::vector<std::string> tokens;   // each X-Citsconv-Token field
    bool body = false;                 // Content-Length above 0, or chunked
};

struct AccessRules {
    std::string token;
    std::vector<std::string> hosts;  // "127.0.0.1:PORT", "localhost:PORT"
};

// The decision: status 0 to answer the request (its path and query split
// at the first '?'), else a refusal with that status and its reason; after
// some refusals the connection can only be closed.
struct Access {
    unsigned status = 0;
    std::string reason;
    bool close = false;
    std::string path;
    std::string query;
};

// `needsToken` tells which paths need the token.
Access decideAccess(const RequestHead& request, const AccessRules& rules,
                    const std::function<bool(const std::string& path)>& needsToken);

// Compares in time independent of where the texts differ.
bool sameSecret(const std::string& given, const std::string& secret);
