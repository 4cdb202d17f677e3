#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The server runs on one I/O thread that never waits for anything but the
// network: every read and write is asynchronous, and the work of an answer
// (opening the files, making images and spectra) is done by a few workers
// started once, each bounded in memory. A client that does nothing, sends a
// byte now and then, or never reads its answer holds a connection and at
// most one piece of an answer, never a worker; every wait on a client has a
// deadline; and the memory of the answers under way is bounded as a whole,
// a client that has stopped reading giving way to one that reads.
//
// Its bounds, each the program's by default; a test may shorten any.
struct HttpSettings {
    unsigned short port = 0;  // 0: a free port that the system picks
    bool openBrowser = true;
    // SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break or the
    // console closed) stop the server.
    bool stopOnSignals = true;

    // Connections held at once. A new one beyond this many closes the one
    // that has waited longest on its client (idle, sending its request
    // slowly, or not reading), so that no number of such connections keeps
    // a user out.
    std::size_t maxConnections = 100;
    // Connections accepted and not yet taken by the I/O thread: a flood of
    // them waits in the system rather than in memory.
    int maxAdmissionsWaiting = 32;
    // A request's header: at most this many bytes however it is split into
    // lines, and complete this long after its first byte (after the
    // connection is accepted, for the first request): a total deadline,
    // not one per read.
    std::uint32_t requestHeaderLimit = 16 * 1024;
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    // An answer whose client takes none of it for this long is dropped.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
    // The pieces of answers held in memory for their clients at most take
    // this much. When a new piece would go beyond it, the answer whose
    // client has taken nothing for the longest (and for at least
    // stalledAfter) is dropped; else the piece waits for one to be taken.
    std::uint64_t answerMemory = std::uint64_t{12} << 20;
    // Of it, what the answers of small routes keep for themselves: the
    // others' pieces (a Fourier view is one of megabytes, held while it is
    // made) take the rest at most, so that an image need not wait for them.
    std::uint64_t smallAnswerMemory = std::uint64_t{6} << 20;
    std::chrono::milliseconds stalledAfter = std::chrono::seconds(1);
    // Workers for the answers' files and samples (and one more for blocks
    // made ahead).
    int workerCount = 3;
    // Workers kept for the routes marked small (the data set, a spectrum,
    // an image, the progress of a pass), which every worker also takes
    // before the long work of other answers. Not priorities alone: three
    // long answers (a Fourier view, a map made as it is sent, for seconds
    // each) would hold every worker, and a spectrum asked for meanwhile
    // would wait for the first of them to end. With one kept, it waits for
    // other small work only. (A client that has gone frees its worker
    // within a piece of work, but three that stay may take long.)
    int smallWorkers = 1;
    std::size_t readBytes = 4096;
    // What the system holds of an answer for a client that does not read:
    // without a bound, it would take whole answers of megabytes into its
    // own memory, unseen by the write deadline and the bound on answers.
    int socketSendBytes = 128 * 1024;
    // After an answer that ends its connection: what the client still sends
    // is read and dropped, a little and for a moment, so that closing the
    // socket on unread bytes does not reset the connection before the
    // answer arrives.
    std::uint64_t lingerBytes = 256 * 1024;
    std::chrono::milliseconds lingerTime = std::chrono::milliseconds(500);
    // How long a stop waits for the work under way.
    std::chrono::milliseconds stopGrace = std::chrono::seconds(2);
    // How long the page that leads the browser to the address stays.
    std::chrono::milliseconds browserFileTime = std::chrono::minutes(2);
    std::size_t tokenBytes = 32;
};
