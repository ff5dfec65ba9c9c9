#pragma once
// Descriptor exhaustion for tests of accept loops: the process's limit
// lowered to a little above what is open and every descriptor left taken,
// so that the next accept fails with EMFILE; and the CPU time the process
// has used, to tell a loop that spins from one that pauses.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace mirava::testing {

// Lowers this process's descriptor limit to a little above what is open and
// takes every descriptor left, so that the server's accept fails with
// EMFILE. Gives them back, and the limit, when released or destroyed.
class DescriptorExhaustion {
public:
    DescriptorExhaustion()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (rlim_t i = 0; i < lowered.rlim_cur; ++i) {  // below the highest, some may be free
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }

    bool exhausted() const
    {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        return fd < 0 && errno == EMFILE;
    }
    // Takes the descriptors that are free again. While the limit is set up,
    // a slot can be taken for a moment by something else in the process and
    // be free just after (about once in a hundred runs on a loaded machine):
    // the exhaustion holds only once such slots are taken too.
    void refill()
    {
        for (int i = 0; i < 1024; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            held_.push_back(fd);
        }
    }
    // Frees one descriptor for the caller to take.
    void free_one()
    {
        ::close(held_.back());
        held_.pop_back();
    }
    void release()
    {
        for (const int fd : held_)
            ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

inline std::chrono::microseconds process_cpu_time()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return std::chrono::duration_cast<std::chrono::microseconds>(of(usage.ru_utime) + of(usage.ru_stime));
}

}  // namespace mirava::testing
