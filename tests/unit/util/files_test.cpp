/*
 * Tests writeFileAtomic, readFile and the Go-style path functions cleanPath, dirName, joinPath and
 * absPath. The AtomicWrite fixture gives each test a fresh directory from mkdtemp and deletes it
 * afterwards. Its entries() listing lets a test check that no temporary file is left behind after
 * success or failure. Failures carry messages prefixed by the step that failed, such as "create
 * temporary file: " or "rename: ", followed by the lowercase system error text.
 */
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vg {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX suffix in place, so the array must be writable and the directory
    // name is read back from it.
    void SetUp() override {
        char tmpl[] = "/tmp/vg-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        // directory_iterator order is unspecified, so names are sorted before comparison.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

TEST_F(AtomicWrite, ReplacesContentPrivatelyAndLeavesNoTemporary) {
    const std::string path = dir_ + "/runtime-state.json";
    {
        // The old contents are longer than the new ones, so reading back exactly the new text
        // shows the file was replaced rather than partly overwritten.
        std::ofstream(path) << "old contents that are longer than the new ones";
    }
    ::chmod(path.c_str(), 0644);

    ASSERT_TRUE(writeFileAtomic(path, "{\"v\":1}", ".runtime-state-").isOk());
    EXPECT_EQ(*readFile(path), "{\"v\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The result is mode 0600 even though the old file was 0644.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"runtime-state.json"});

    // Binary data and an empty file go through unchanged.
    std::string bin("\0\xff\n", 3);
    ASSERT_TRUE(writeFileAtomic(path, bin, ".tmp-").isOk());
    EXPECT_EQ(*readFile(path), bin);
    ASSERT_TRUE(writeFileAtomic(path, "", ".tmp-").isOk());
    EXPECT_EQ(*readFile(path), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"runtime-state.json"});
}

TEST_F(AtomicWrite, RelativePathWritesBesideTheTarget) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The working directory is restored before any assertion on the write result, so a failed
    // write cannot leave later tests running inside the temporary directory.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    Status st = writeFileAtomic("identity.key", "k", ".identity-");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(st.isOk()) << st.message();
    // Only the target appears, so the temporary was created in the working directory beside it and
    // renamed onto it.
    EXPECT_EQ(entries(), std::vector<std::string>{"identity.key"});
}

TEST_F(AtomicWrite, FailedRenameRemovesTemporaryAndKeepsTarget) {
    // A directory in the target's place makes the final rename fail.
    const std::string path = dir_ + "/state";
    // Renaming a file over a non-empty directory fails, which drives the error path after the
    // temporary has been written.
    fs::create_directory(path);
    fs::create_directory(path + "/child");
    Status st = writeFileAtomic(path, "data", ".state-");
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message().rfind("rename: ", 0), 0u) << st.message();
    // The temporary is gone, and the directory with its child is untouched.
    EXPECT_EQ(entries(), std::vector<std::string>{"state"});
    EXPECT_TRUE(fs::is_directory(path + "/child"));
}

TEST_F(AtomicWrite, MissingDirectoryFailsAtCreate) {
    Status st = writeFileAtomic(dir_ + "/nope/file.json", "x", ".tmp-");
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message().rfind("create temporary file: ", 0), 0u) << st.message();
    // The parent directory does not exist, so the first step, creating the temporary beside the
    // target, fails.
    EXPECT_NE(st.message().find("no such file or directory"), std::string::npos);
}

TEST(ReadFile, MissingFileError) {
    auto r = readFile("/nonexistent/vg/file");
    ASSERT_FALSE(r.isOk());
    // The message names the operation and the path before the system error text.
    EXPECT_EQ(r.message(), "open /nonexistent/vg/file: no such file or directory");
}

TEST(Paths, CleanLikeGo) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Empty input becomes ".". A ".." above the root of an absolute path is dropped, while in a
    // relative path it is kept, as in "a/../../b" giving "../b".
    const Case cases[] = {
        {"", "."},           {".", "."},         {"/", "/"},           {"//", "/"},
        {"a//b/./c/..", "a/b"}, {"abc/", "abc"},  {"/../a", "/a"},      {"../../a", "../../a"},
        {"a/../..", ".."},   {"a/..", "."},      {"/a/b/../../..", "/"}, {"./a/./b/", "a/b"},
        {"a/../../b", "../b"}, {"/a/./b/../c//d", "/a/c/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Paths, DirJoinAbs) {
    struct Case {
        const char* in;
        const char* want;
    };
    // dirName drops the last element and cleans the rest, so "/x//y/../z" gives "/x//y/.." and
    // then "/x".
    const Case dirs[] = {
        {"", "."},      {"file", "."},  {"/", "/"},          {"/a", "/"},
        {"a/b/", "a/b"}, {"a/b/c", "a/b"}, {"/x//y/../z", "/x"}, {"./f", "."},
    };
    for (const auto& c : dirs) EXPECT_EQ(dirName(c.in), c.want) << c.in;

    // Empty elements are skipped and the result is cleaned, but joining two empty strings gives an
    // empty string rather than ".". A second element starting with "/" is appended, not taken as a
    // new root.
    EXPECT_EQ(joinPath("", ""), "");
    EXPECT_EQ(joinPath("a", ""), "a");
    EXPECT_EQ(joinPath("", "b/"), "b");
    EXPECT_EQ(joinPath("/state/", "../x"), "/x");
    EXPECT_EQ(joinPath("a", "/b"), "a/b");

    EXPECT_EQ(*absPath("/var//lib/../log"), "/var/log");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Relative paths are resolved against the current directory and cleaned; an empty path gives
    // the directory itself.
    EXPECT_EQ(*absPath("sub/./f"), cleanPath(std::string(cwd) + "/sub/f"));
    EXPECT_EQ(*absPath(""), cleanPath(cwd));
}

}  // namespace
}  // namespace vg
