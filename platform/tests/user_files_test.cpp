/*
 * Checks folder creation, owner queries and the home folder lookup against the real file system.
 * The fixture gives a test its own temporary root and deletes the whole tree afterwards, so tests
 * can leave links, files and open permissions behind. Results are compared with what stat reports
 * or with modes the test sets itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pal/kernel.h"

namespace {

class UserFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                              "/pal-user-XXXXXX";
        // mkdtemp overwrites the six X characters in the string's own buffer, so afterwards
        // pattern holds the real path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    // The quotes keep a root with spaces in it as one argument for the shell.
    void TearDown() override { std::system(("rm -rf '" + m_root + "'").c_str()); }

    std::string m_root;
};

TEST_F(UserFiles, PrivateFoldersAreMadeLevelByLevelAndOwnersAreTold) {
    const std::string deep = m_root + "/a/b/c";
    ASSERT_TRUE(pal::CreatePrivateFolders(deep.c_str()));
    ASSERT_TRUE(pal::CreatePrivateFolders(deep.c_str()));  // existing levels are kept
    // The parents are checked as well as the last folder, since all three levels were missing and
    // had to be made with mode 0700.
    for (const std::string& level : {m_root + "/a", m_root + "/a/b", deep}) {
        struct stat st {};
        ASSERT_EQ(stat(level.c_str(), &st), 0);
        // st_mode also carries the file type, so only the permission bits are compared.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
    }

    pal::FileOwner owner{};
    // The second argument says whether a link at the end of the path is followed.
    ASSERT_TRUE(pal::GetFileOwner(deep.c_str(), false, &owner));
    EXPECT_TRUE(owner.directory);
    EXPECT_TRUE(owner.ownedByUser);
    EXPECT_FALSE(owner.writableByOthers);

    // A link to a folder is a folder only when links are followed.
    const std::string link = m_root + "/link";
    ASSERT_EQ(symlink(deep.c_str(), link.c_str()), 0);
    ASSERT_TRUE(pal::GetFileOwner(link.c_str(), false, &owner));
    EXPECT_FALSE(owner.directory);
    ASSERT_TRUE(pal::GetFileOwner(link.c_str(), true, &owner));
    EXPECT_TRUE(owner.directory);

    const std::string open = m_root + "/open";
    ASSERT_TRUE(pal::CreatePrivateFolders(open.c_str()));
    // The folder starts out private; chmod ignores the umask, so it really ends up open to others.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_TRUE(pal::GetFileOwner(open.c_str(), true, &owner));
    EXPECT_TRUE(owner.writableByOthers);

    EXPECT_FALSE(pal::GetFileOwner((m_root + "/missing").c_str(), true, &owner));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Only absolute paths are accepted.
    EXPECT_FALSE(pal::CreatePrivateFolders("relative/folder"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A level that is a file cannot hold a folder.
    const std::string file = m_root + "/file";
    std::system(("touch '" + file + "'").c_str());
    EXPECT_FALSE(pal::CreatePrivateFolders((file + "/below").c_str()));
}

TEST(UserHome, IsThePasswordDatabasesAbsoluteFolder) {
    // Called without a buffer, it returns the size needed including the terminator; with a buffer
    // it returns the length without it. For "/home/u" that is 8, then 7.
    const DWORD needed = pal::GetUserHomeFolder(nullptr, 0);
    // More than 1 rules out both a failure of 0 and an empty path.
    ASSERT_GT(needed, 1u);
    std::string home(needed, '\0');
    const DWORD length = pal::GetUserHomeFolder(home.data(), needed);
    ASSERT_EQ(length, needed - 1);
    EXPECT_EQ(home[0], '/');
    EXPECT_EQ(home[length], '\0');
}

}  // namespace
