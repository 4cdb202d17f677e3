#pragma once

#include "view/http/handler.hpp"
#include "view/http/settings.hpp"

#include <functional>
#include <iosfwd>
#include <string>

// A server listening, as its starter learns of it.
struct Listening {
    unsigned short port = 0;
    std::string token;
    std::string address;  // the page's, with the token: http://127.0.0.1:PORT/?token=TOKEN
    // Stops the server as a signal does; from any thread, while it serves.
    std::function<void()> stop;
};

// Serves `handler`'s answers on 127.0.0.1 until stopped: by a signal where
// the settings say so, or by Listening::stop. Once it listens, tells
// `listening`, then opens the address in the browser, where asked, through
// a file that only this user can read. Reports a failure to start on
// `errors`. Returns 0 after a clean stop, 1 after reporting.
int serveHttp(const HttpSettings& settings, Handler handler, const std::function<void(const Listening&)>& listening,
              std::ostream& out, std::ostream& errors);
