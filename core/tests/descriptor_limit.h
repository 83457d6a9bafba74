#pragma once

// Descriptor exhaustion for the tests of calls that must keep working at the limit.
//
// The ASan+UBSan configuration cannot run them: the vptr check's own probe needs a pipe, so at the limit it
// reports every virtual call as an invalid vptr. They run in the default and the thread-sanitiser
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
    GTEST_SKIP() << "descriptor exhaustion is not run under ASan+UBSan (its vptr probe needs a pipe)"
#else
#define TAVRIN_SKIP_AT_DESCRIPTOR_LIMIT_UNDER_ASAN() (void)0
#endif

namespace corefake {

// The process at the descriptor limit while this lives: the soft limit is lowered to just above what is open
// and every slot left is taken by a dup; both are undone at the end of the scope.
class FullDescriptorTable {
public:
    FullDescriptorTable() {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &m_saved), 0);
        size_t open = 0;
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (readdir(dir) != nullptr) ++open;
            closedir(dir);
        }
        rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, open + 32);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; m_fds.size() < low.rlim_cur && (fd = dup(2)) >= 0;) m_fds.push_back(fd);
        m_full = errno == EMFILE;
    }
    ~FullDescriptorTable() {
        for (int fd : m_fds) close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
    bool Full() const { return m_full; }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
    bool m_full = false;
};

}  // namespace corefake
