#pragma once

// A process at its descriptor limit, for the tests of what must keep working there.
//
// The ASan+UBSan configuration cannot run them: the sanitizer's own checks (the vptr probe among them) need
// descriptors and report false errors at the limit. They run in the default and the ThreadSanitizer
// configurations; TAVRIN_SKIP_AT_DESCRIPTOR_LIMIT_UNDER_ASAN says so in the test.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SKIP_AT_DESCRIPTOR_LIMIT_UNDER_ASAN() \
    GTEST_SKIP() << "descriptor exhaustion is not run under ASan+UBSan (its checks need descriptors)"
#else
#define TAVRIN_SKIP_AT_DESCRIPTOR_LIMIT_UNDER_ASAN() (void)0
#endif

namespace tavrin_test {

// The descriptors open in this process now.
inline size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

// While it lives, the process has no descriptor left: its soft limit sits just above the open ones and dups
// fill the rest. Both are undone by Free or at the end of the scope.
class FullDescriptorTable {
public:
    FullDescriptorTable() {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &m_saved), 0);
        rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, OpenDescriptors() + 32);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; m_fds.size() < low.rlim_cur && (fd = dup(2)) >= 0;) m_fds.push_back(fd);
        m_full = errno == EMFILE;
        EXPECT_TRUE(m_full) << "the descriptor table did not fill";
    }
    ~FullDescriptorTable() { Free(); }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

    bool Full() const { return m_full; }
    // Gives the descriptors and the limit back at once.
    void Free() {
        for (int fd : m_fds) close(fd);
        m_fds.clear();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
    bool m_full = false;
};

}  // namespace tavrin_test
