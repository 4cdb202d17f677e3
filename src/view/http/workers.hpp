#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of worker threads, started once: no thread is made per
// connection, so that a process or address-space limit costs no answer.
// Jobs are taken in order, a small job (of an answer whose route is small)
// before any other; `smallCount` more workers take small jobs alone, so
// that a small answer never waits behind long ones. A job in the background (a block made ahead)
// runs on a worker of its own, one at a time, a newer one replacing the one
// waiting, so that it never holds up an answer's job; without that worker,
// on the others when no other job waits. (Not at a lower priority: on a
// busy computer the pass would then take many times as long, and a user
// who steps on waits for it.)
class Workers {
public:
    // Starts up to `count` workers, `smallCount` for small jobs and the one
    // for the background; how many of the first could be started.
    int start(int count, int smallCount);

    void submit(bool small, std::function<void()> job);
    void submitBackground(std::function<void()> job);

    // Ends the workers once their jobs under way are done; false when one
    // is still busy after the grace period (the process may end without it).
    bool stop(std::chrono::steady_clock::duration grace);

private:
    enum class Kind { any, small, background };

    bool ready(Kind kind) const;
    void run(Kind kind);

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    std::deque<std::function<void()>> smallJobs_;
    std::function<void()> background_;
    bool backgroundRunning_ = false;
    bool backgroundWorker_ = false;
    std::vector<std::thread> threads_;
    std::size_t endedCount_ = 0;
    bool stopping_ = false;
};
