#include "storage/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

class FileCacheTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        FileCache::forget("");
        writeFile("f", "abc");
    }
    void TearDown() override {
        FileCache::forget("");
        TempDirTest::TearDown();
    }
};

std::shared_ptr<const FileCache::OpenFile> opened(const std::string& path, int flags = O_RDWR) {
    const auto file = FileCache::open(path, flags);
    return file ? file->file : nullptr;
}

// What happens to the path between two opens, and whether the second may hand out the first's
// descriptor.
TEST_F(FileCacheTest, ADescriptorIsHandedOutAgainOnlyWhileThePathNamesItsFile) {
    struct Case {
        const char* what;
        std::function<void()> change;
        bool reused;
    } cases[] = {
        {"nothing", [] {}, true},
        {"written in place, longer", [] { writeFile("f", "abcdef"); }, true},
        {"removed and made again", [] {
             std::filesystem::remove("f");
             writeFile("f", "xbc");
         },
         false},
        {"renamed over", [] {
             writeFile("g", "xyz");
             std::filesystem::rename("g", "f");
         },
         false},
        // The mode decided the first open (root opens it anyway, through a new descriptor).
        {"made read-only", [] { ::chmod("f", 0444); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod("f", 0644);
        writeFile("f", "abc");
        FileCache::forget("");
        const auto first = opened("f");
        ASSERT_NE(first, nullptr);
        c.change();
        const auto second = FileCache::open("f", O_RDWR);
        if (!second) {
            EXPECT_EQ(errno, EACCES);
            EXPECT_NE(geteuid(), 0u);
            continue;
        }
        EXPECT_EQ(second->file == first, c.reused);
        // The size is the file's now, never a remembered one, and the descriptor reads the file
        // that the path names.
        EXPECT_EQ(second->size, static_cast<std::int64_t>(std::filesystem::file_size("f")));
        char byte = 0;
        ASSERT_EQ(::pread(second->file->fd(), &byte, 1, 0), 1);
        EXPECT_EQ(byte, readFile("f")[0]);
    }
    // Each access mode has a descriptor of its own.
    EXPECT_NE(opened("f", O_RDONLY), opened("f", O_RDWR));
    EXPECT_EQ(opened("f", O_RDONLY), opened("f", O_RDONLY));
}

TEST_F(FileCacheTest, MissingFilesAreMadeOnlyWhenAsked) {
    EXPECT_FALSE(FileCache::open("none", O_RDWR).has_value());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists("none"));
    const auto made = FileCache::open("none", O_RDWR | O_CREAT);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->size, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file("none"));
    // A folder opens as the plain open would, but is never kept.
    std::filesystem::create_directory("dir");
    const auto folder = FileCache::open("dir", O_RDONLY);
    ASSERT_TRUE(folder.has_value());
    EXPECT_NE(FileCache::open("dir", O_RDONLY)->file, folder->file);
    EXPECT_FALSE(FileCache::open("dir", O_RDWR).has_value());
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(FileCacheTest, ForgetLetsGoOfThePrefixOnlyAndHoldersKeepTheirDescriptor) {
    writeFile("t.index", "1");
    writeFile("tx.index", "2");
    const auto t = opened("t.index");
    const auto tx = opened("tx.index");
    FileCache::forget("t.");
    EXPECT_NE(opened("t.index"), t);
    EXPECT_EQ(opened("tx.index"), tx);
    // The dropped descriptor still reads its file for whoever holds it.
    char byte = 0;
    ASSERT_EQ(::pread(t->fd(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, '1');
}

TEST(FileIdentityTest, SeesWritesAndReplacementsButNotReads) {
    char pattern[] = "/tmp/quorcore-identity-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string path = pattern;
    writeFile(path, "abc");
    const auto before = fileIdentity(path);
    ASSERT_TRUE(before.has_value());
    readFile(path);
    EXPECT_TRUE(*fileIdentity(path) == *before);
    writeFile(path, "abcd");
    EXPECT_FALSE(*fileIdentity(path) == *before);
    EXPECT_TRUE(fileIdentity(path)->sameFile(*before));
    std::filesystem::remove(path);
    EXPECT_FALSE(fileIdentity(path).has_value());
}

}  // namespace
