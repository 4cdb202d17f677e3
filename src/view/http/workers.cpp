#include "view/http/workers.hpp"

#include <exception>
#include <system_error>

int Workers::start(int count)
{
    for (int i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { run(false); });
        } catch (const std::system_error&) {
            break;
        }
    }
    if (!threads_.empty()) {
        try {
            threads_.emplace_back([this] { run(true); });
            backgroundWorker_ = true;
        } catch (const std::system_error&) {
        }
    }
    return static_cast<int>(threads_.size()) - (backgroundWorker_ ? 1 : 0);
}

void Workers::submit(std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    work_.notify_all();
}

void Workers::submitBackground(std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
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
        background_ = nullptr;
        work_.notify_all();
        if (!ended_.wait_for(lock, grace, [this] { return endedCount_ == threads_.size(); }))
            return false;
    }
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
    return true;
}

// Whether this worker has a job to take.
bool Workers::ready(bool forBackground) const
{
    const bool background = background_ && !backgroundRunning_;
    if (forBackground)
        return background;
    return !jobs_.empty() || (!backgroundWorker_ && background);
}

void Workers::run(bool forBackground)
{
    for (;;) {
        std::function<void()> job;
        bool background = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this, forBackground] { return stopping_ || ready(forBackground); });
            if (stopping_) {
                ++endedCount_;
                ended_.notify_all();
                return;
            }
            if (!forBackground && !jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            } else {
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
            backgroundRunning_ = false;
        }
    }
}
