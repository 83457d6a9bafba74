#pragma once

// A process at its descriptor limit, for the tests of what the plug-in does there. Under AddressSanitizer the
// sanitizer's own checks need descriptors and report false errors at the limit: those tests skip there and
// run in the default and the ThreadSanitizer configurations.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace telvor_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif

inline size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

// While it lives, the process has no descriptor left: its soft limit sits just above the open ones and dups
// fill the rest.
class FullDescriptorTable {
public:
    FullDescriptorTable() {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &m_saved), 0);
        rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, OpenDescriptors() + 32);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = dup(0)) >= 0;) m_fds.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
    }
    ~FullDescriptorTable() { Free(); }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

    // Gives the descriptors and the limit back at once.
    void Free() {
        for (int fd : m_fds) close(fd);
        m_fds.clear();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
};

}  // namespace telvor_test
