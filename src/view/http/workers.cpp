/*
 * Runs worker threads of three kinds on shared queues under one mutex: general workers take small
 * jobs before other jobs, small workers take only small jobs, and a background worker takes the
 * single background slot. submit and submitBackground fill the queues and wake every thread; stop
 * clears them and waits for each thread to count itself out.
 */
#include "view/http/workers.hpp"

#include <exception>
#include <system_error>

int Workers::start(int count, int smallCount)
{
    // The count returned is that of general workers only; when none start, no small or background
    // worker is started either.
    for (int i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { run(Kind::any); });
        } catch (const std::system_error&) {
            break;
        }
    }
    const int started = static_cast<int>(threads_.size());
    if (started == 0)
        return 0;
    // Without these, small jobs still go first on the others.
    for (int i = 0; i < smallCount; ++i) {
        try {
            threads_.emplace_back([this] { run(Kind::small); });
        } catch (const std::system_error&) {
            break;
        }
    }
    try {
        threads_.emplace_back([this] { run(Kind::background); });
        // Set only once the thread exists; without it, general workers run background jobs
        // themselves.
        backgroundWorker_ = true;
    } catch (const std::system_error&) {
    }
    return started;
}

void Workers::submit(bool small, std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        (small ? smallJobs_ : jobs_).push_back(std::move(job));
    }
    work_.notify_all();
}

void Workers::submitBackground(std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // One slot: a background job not yet taken is replaced, while one running goes on.
        background_ = std::move(job);
    }
    work_.notify_all();
}

bool Workers::stop(std::chrono::steady_clock::duration grace)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        smallJobs_.clear();
        background_ = nullptr;
        work_.notify_all();
        // Threads still inside a job after the grace keep endedCount_ short, and stop returns
        // false without joining them.
        if (!ended_.wait_for(lock, grace, [this] { return endedCount_ == threads_.size(); }))
            return false;
    }
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
    return true;
}

// Whether this worker has a job to take.
bool Workers::ready(Kind kind) const
{
    // A background job counts as ready only while none is running, so at most one runs at a time.
    const bool background = background_ && !backgroundRunning_;
    switch (kind) {
    case Kind::background:
        return background;
    case Kind::small:
        return !smallJobs_.empty();
    default:
        return !smallJobs_.empty() || !jobs_.empty() || (!backgroundWorker_ && background);
    }
}

void Workers::run(Kind kind)
{
    for (;;) {
        std::function<void()> job;
        bool background = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this, kind] { return stopping_ || ready(kind); });
            // Stopping is checked before any job, so queued work is never started once stop is
            // called.
            if (stopping_) {
                ++endedCount_;
                ended_.notify_all();
                return;
            }
            // Small jobs come first for every kind but the background one.
            if (kind != Kind::background && !smallJobs_.empty()) {
                job = std::move(smallJobs_.front());
                smallJobs_.pop_front();
            } else if (kind == Kind::any && !jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            } else {
                // Reached by the background worker, or by a general one whose queues are both
                // empty when no background worker exists.
                job = std::move(background_);
                background_ = nullptr;
                backgroundRunning_ = true;
                background = true;
            }
        }
        try {
            job();
        } catch (const std::exception&) {
            // A job reports its own failures; a block ahead that could
            // not be made is simply not there.
        }
        if (background) {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Cleared after the job, even one that threw, so the next background job can be taken.
            backgroundRunning_ = false;
        }
    }
}
