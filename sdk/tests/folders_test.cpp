/*
 * Exercises the folder and file helpers on the real file system, inside a temporary tree made anew
 * for each fixture test. The fixture points the environment into that tree, and the tests then
 * read results back as returned strings, permission bits and file sizes. The environment belongs
 * to the whole process, so a test must change it through Set and Unset, which record the old value
 * for TearDown; a bare setenv would leak into later tests. The last test only splits path strings
 * and needs no fixture.
 */
#include "tavrin/sdk/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "tavrin/sdk/file_utils.h"

namespace {

using namespace vesksdk;

// A private tree with HOME, XDG_* and TMPDIR pointing into it; the environment comes back afterwards.
class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and
        // root can be filled only after the call.
        char pattern[] = "/tmp/sdk-folders.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* sub : {"/home", "/tmp"}) ASSERT_EQ(::mkdir((root + sub).c_str(), 0755), 0);
        Set("HOME", root + "/home");
        Set("TMPDIR", root + "/tmp");
        Unset("XDG_DATA_HOME");
        Unset("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        // The flag keeps an unset variable apart from one set to an empty text: the first is
        // removed again, the second is put back as empty.
        for (const auto& [name, value] : saved) {
            if (value.first) {
                ::setenv(name.c_str(), value.second.c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        DeletePath(root, true);
    }
    void Save(const std::string& name) {
        // Only the first change of a name is recorded. AppDataFollowsXdgAndCreatesPrivateLevels
        // sets XDG_DATA_HOME twice after SetUp has unset it; saving again would store the test's
        // own value as the original.
        if (saved.count(name) != 0) return;
        const char* value = std::getenv(name.c_str());
        // The text is copied at once because a later setenv may invalidate getenv's pointer, and a
        // std::string cannot be built from null.
        saved[name] = {value != nullptr, value != nullptr ? value : ""};
    }
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        ::unsetenv(name.c_str());
    }
    static int Mode(const std::string& path) {
        struct stat st {};
        // The mask drops the file type bits, so a folder compares equal to plain 0700. A missing
        // path gives -1, which no mode can equal.
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    // The temporary stream closes at the end of the statement, so the single byte is in the file
    // before the caller goes on.
    static void Touch(const std::string& path) { std::ofstream(path) << "x"; }

    std::string root;
    std::map<std::string, std::pair<bool, std::string>> saved;
};

TEST_F(Folders, AppDataFollowsXdgAndCreatesPrivateLevels) {
    std::string out;
    const std::string home = root + "/home";
    // The home folder starts empty, so the create flag has to make .local and share as well as the
    // two levels asked for.
    GetAppDataFolder(&out, "/Selvane", "/host", true);
    EXPECT_EQ(out, home + "/.local/share/Selvane/host");
    EXPECT_EQ(Mode(home + "/.local/share/Selvane"), 0700);
    EXPECT_EQ(Mode(out), 0700);

    Set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    GetAppDataFolder(&out, nullptr, nullptr, false);
    EXPECT_EQ(out, home + "/.local/share");
    Set("XDG_DATA_HOME", root + "/data");
    GetAppDataFolder(&out, "/a", nullptr, false);
    EXPECT_EQ(out, root + "/data/a");
    EXPECT_EQ(Mode(out), -1);  // nothing made without bCreate

    // This base follows neither HOME nor XDG_DATA_HOME, so the create flag stays false to keep the
    // test from writing outside its tree.
    GetCommonAppDataFolder(&out, "/tavrin", nullptr, false);
    EXPECT_EQ(out, "/var/lib/tavrin");
    GetWindowsFolder(&out);
    EXPECT_EQ(out, "/");
}

TEST_F(Folders, DocumentsAgreeWithXdgUserDir) {
    const std::string home = root + "/home";
    // Asks the desktop's own tool, which inherits the changed HOME and so reads the same tree. It
    // must be installed: without it the text is empty and the comparisons fail.
    auto xdgUserDir = [] {
        std::string text;
        if (FILE* pipe = ::popen("xdg-user-dir DOCUMENTS", "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
            ::pclose(pipe);
        }
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    std::string out;
    GetDocumentsFolder(&out, nullptr, false);
    EXPECT_EQ(out, home);
    EXPECT_EQ(out, xdgUserDir());

    ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
    // The wanted entry comes last, after a comment and another key, and its value has both a $HOME
    // reference and a space, which must survive.
    std::ofstream(home + "/.config/user-dirs.dirs")
        << "# written by hand\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/My Papers\"\n";
    GetDocumentsFolder(&out, "/notes", true);
    EXPECT_EQ(out, home + "/My Papers/notes");
    EXPECT_EQ(Mode(out), 0700);
    GetDocumentsFolder(&out, nullptr, false);
    EXPECT_EQ(out, xdgUserDir());
}

TEST_F(Folders, TempHasATrailingSeparator) {
    std::string out;
    // The separator ends the bare temp folder only; with "x/y" appended the result has none.
    GetTempFolder(&out, "", false);
    EXPECT_EQ(out, root + "/tmp/");
    GetTempFolder(&out, "x/y", true);
    EXPECT_EQ(out, root + "/tmp/x/y");
    EXPECT_EQ(Mode(root + "/tmp/x"), 0700);
    Set("TMPDIR", "tmp");
    GetTempFolder(&out, "", false);
    EXPECT_EQ(out, "/tmp/");
}

TEST_F(Folders, EnvironmentPathsExpandReferences) {
    Set("SDK_TEST_BASE", "/opt/base");
    // One value covers three cases: a defined name is replaced, an undefined one stays as written
    // with its percent signs, and a lone percent sign is plain text.
    Set("SDK_TEST_PATH", "%SDK_TEST_BASE%/lib:%SDK_TEST_MISSING%:50%");
    Unset("SDK_TEST_MISSING");
    Unset("SDK_TEST_UNSET");
    std::string out;
    GetEnvironmentPath(&out, "SDK_TEST_PATH", "d");
    EXPECT_EQ(out, "/opt/base/lib:%SDK_TEST_MISSING%:50%");
    GetEnvironmentPath(&out, "SDK_TEST_UNSET", "d");
    EXPECT_EQ(out, "d");
    GetEnvironmentPath(&out, "SDK_TEST_UNSET", nullptr);
    EXPECT_EQ(out, "");
    GetCurrentFolder(&out);
    EXPECT_EQ(out.front(), '/');
}

TEST_F(Folders, FolderTreeAndDeleteStayInsideTheTree) {
    const std::string tree = root + "/tree";
    EXPECT_TRUE(CreateFolderTree(tree + "/a/b"));
    EXPECT_FALSE(CreateFolderTree(tree + "/a/b"));  // it exists now
    EXPECT_FALSE(CreateFolder(tree + "/a"));
    EXPECT_TRUE(CreateFolder(tree + "/c"));
    EXPECT_FALSE(IsNotDirectory(tree + "/a"));
    // A missing path also counts as not a directory, which lets the same call confirm the deletion
    // further down.
    EXPECT_TRUE(IsNotDirectory(tree + "/missing"));

    // A link inside the tree to a folder outside: deleting the tree removes the link, not its target.
    const std::string outside = root + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    Touch(outside + "/keep");
    Touch(tree + "/a/b/file");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    EXPECT_FALSE(DeletePath(tree, false));  // not empty
    EXPECT_TRUE(DeletePath(tree, true));
    EXPECT_TRUE(IsNotDirectory(tree));
    EXPECT_EQ(GetFileSizeByName(outside + "/keep"), 1u);

    // A link given directly is removed as a file.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/direct").c_str()), 0);
    EXPECT_TRUE(DeletePath(root + "/direct", true));
    EXPECT_EQ(GetFileSizeByName(outside + "/keep"), 1u);
    EXPECT_FALSE(DeletePath(root + "/direct", true));
}

TEST_F(Folders, MoveNeverReplaces) {
    const std::string a = root + "/a", b = root + "/b", c = root + "/c";
    Touch(a);
    // Two bytes against the one byte in a, so the size tells whether b was overwritten.
    std::ofstream(b) << "bb";
    EXPECT_FALSE(MoveFileIfExists(a, b));
    EXPECT_EQ(GetFileSizeByName(b), 2u);
    EXPECT_TRUE(MoveFileIfExists(a, c));
    EXPECT_FALSE(MoveFileIfExists(a, c));  // gone
    EXPECT_EQ(GetFileSizeByName(a), UINT64_MAX);
    EXPECT_EQ(GetFileSizeByName(c), 1u);
}

TEST_F(Folders, FileInfoGivesFileTimesAndFolderSizeZero) {
    const std::string file = root + "/f";
    std::ofstream(file) << "12345";
    const timespec times[2] = {{1, 500000000}, {1, 500000000}};  // 1.5 s after the Unix epoch
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    uint64_t written = 0, size = 0;
    ASSERT_TRUE(GetFileInfo(file, &written, &size));
    // Times count in steps of 100 ns, so 1.5 s adds 15,000,000 to the value for the Unix epoch.
    EXPECT_EQ(written, 116444736000000000ull + 15000000ull);
    EXPECT_EQ(size, 5u);
    ASSERT_TRUE(GetFileInfo(root, nullptr, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(GetFileInfo(root + "/none", nullptr, nullptr));
}

TEST(FileNames, Parts) {
    struct Case {
        const char* path;
        const char* name;
        const char* bare;
        const char* folder;
    };
    // Both slashes separate, and a dot in a folder name does not start an extension. Only the last
    // extension goes, so "a.tar.gz" becomes "a.tar". A path without a separator is taken whole as
    // the folder, with a slash added.
    const Case cases[] = {
        {"/opt/app.v2/n.txt", "n.txt", "n", "/opt/app.v2/"},
        {"c:\\dir.d\\n.txt", "n.txt", "n", "c:\\dir.d\\"},
        {"name", "name", "name", "name/"},
        {"a.tar.gz", "a.tar.gz", "a.tar", "a.tar.gz/"},
        {"/dir/", "", "", "/dir/"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(*GetFileName(&out, c.path, true), c.name) << c.path;
        EXPECT_EQ(*GetFileName(&out, c.path, false), c.bare) << c.path;
        EXPECT_EQ(*GetFolderPart(&out, c.path), c.folder) << c.path;
    }
}

}  // namespace
