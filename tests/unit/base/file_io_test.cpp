#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FileReplace : public TempDirTest {};
class FileIoTest : public TempDirTest {};

bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(FileIoTest, ADescriptorHasOneOwnerAndIsClosedWhenItGoes) {
    int raw = -1;
    {
        FileIo::FileDescriptor fd = FileIo::openFile("f", O_WRONLY | O_CREAT, 0600);
        ASSERT_TRUE(fd.isOpen());
        raw = fd.get();
        EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);  // never inherited by a child program
        FileIo::FileDescriptor moved = std::move(fd);
        EXPECT_FALSE(fd.isOpen());
        EXPECT_EQ(moved.get(), raw);
        FileIo::FileDescriptor other = FileIo::openFile("f", O_RDONLY);
        const int otherRaw = other.get();
        other = std::move(moved);  // what other held is closed, raw lives on in it
        EXPECT_FALSE(isOpenDescriptor(otherRaw));
        EXPECT_TRUE(isOpenDescriptor(raw));
    }
    EXPECT_FALSE(isOpenDescriptor(raw));

    FileIo::FileDescriptor fd = FileIo::openFile("f", O_RDONLY);
    raw = fd.get();
    EXPECT_TRUE(fd.close());
    EXPECT_FALSE(fd.isOpen());
    EXPECT_FALSE(isOpenDescriptor(raw));
    EXPECT_TRUE(fd.close());  // nothing held: nothing to fail

    fd = FileIo::openFile("f", O_RDONLY);
    raw = fd.release();
    EXPECT_FALSE(fd.isOpen());
    EXPECT_TRUE(isOpenDescriptor(raw));  // the caller's now
    EXPECT_TRUE(FileIo::closeFile(raw));
    EXPECT_FALSE(FileIo::closeFile(raw));
    EXPECT_EQ(errno, EBADF);

    struct stat st {};
    ASSERT_EQ(::stat("f", &st), 0);
    EXPECT_EQ(st.st_mode & 0177, 0u);  // made with the mode asked for
    EXPECT_FALSE(FileIo::openFile("missing", O_RDONLY).isOpen());
    EXPECT_EQ(errno, ENOENT);
}

// A write the file takes only in part says how far it got, and why it stopped; a read past the
// end gives what there is.
TEST_F(FileIoTest, ShortTransfersAreFinishedOrToldHowFarTheyGot) {
    const std::string text(10000, 'x');
    {
        FileIo::FileDescriptor fd = FileIo::openFile("limited", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const FileSizeLimit limit(4096);
        EXPECT_EQ(FileIo::writeSome(fd.get(), text.data(), text.size()), 4096u);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_FALSE(FileIo::writeAll(fd.get(), "y"));
        EXPECT_EQ(FileIo::writeSomeAt(fd.get(), text.data(), 100, 4000), 96u);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_TRUE(FileIo::writeAllAt(fd.get(), "ab", 2, 0));
    }
    EXPECT_EQ(readFile("limited"), "ab" + std::string(4094, 'x'));

    FileIo::FileDescriptor fd = FileIo::openFile("limited", O_RDWR);
    char buffer[8192];
    EXPECT_EQ(FileIo::readSomeAt(fd.get(), buffer, sizeof buffer, 4000), 96);
    EXPECT_EQ(FileIo::readOnceAt(fd.get(), buffer, sizeof buffer, 1), 4095);
    EXPECT_EQ(std::string(buffer, 2), "bx");
    EXPECT_TRUE(FileIo::readAllAt(fd.get(), buffer, 96, 4000));
    EXPECT_FALSE(FileIo::readAllAt(fd.get(), buffer, 97, 4000));  // the file ends first
    EXPECT_TRUE(FileIo::truncateFile(fd.get(), 3));
    EXPECT_TRUE(FileIo::syncFile(fd.get()));
    EXPECT_TRUE(FileIo::syncData(fd.get()));
    EXPECT_EQ(readFile("limited"), "abx");
    EXPECT_EQ(FileIo::readSomeAt(-1, buffer, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

// A pipe hands its bytes over in pieces: the whole-read joins them, and a writer that can take no
// more says how much it took.
TEST_F(FileIoTest, PiecesOfAPipeAreReadWholeAndAFullOneStopsTheWrite) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FileIo::FileDescriptor reader(ends[0]), writer(ends[1]);
    std::thread feeder([&] {
        for (int i = 0; i < 50; ++i) {
            const std::string piece(1000 + i, static_cast<char>('a' + i % 26));
            EXPECT_TRUE(FileIo::writeAll(writer.get(), piece));
        }
        writer.reset();
    });
    std::string content = "kept";
    EXPECT_TRUE(FileIo::readToEnd(reader.get(), content));
    feeder.join();
    EXPECT_EQ(content.size(), 4u + 50 * 1000 + 49 * 50 / 2);
    EXPECT_EQ(content.substr(0, 5), "kepta");

    ASSERT_EQ(::pipe(ends), 0);
    reader.reset(ends[0]);
    writer.reset(ends[1]);
    ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string lot(1 << 20, 'z');
    const std::size_t took = FileIo::writeSome(writer.get(), lot.data(), lot.size());
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(took, 0u);
    EXPECT_LT(took, lot.size());
    EXPECT_FALSE(FileIo::readToEnd(-1, content));
}

TEST_F(FileIoTest, RemoveAndRenameSayWhatFailed) {
    writeFile("a", "1");
    EXPECT_TRUE(FileIo::removeFile("a"));
    EXPECT_FALSE(FileIo::removeFile("a"));
    EXPECT_EQ(errno, ENOENT);

    writeFile("from", "new");
    writeFile("to", "old");
    FileIo::renameFile("from", "to");
    EXPECT_EQ(readFile("to"), "new");
    EXPECT_FALSE(fs::exists("from"));
    // The same error, text included, as the standard library's rename gives.
    std::string ours, library;
    try {
        FileIo::renameFile("from", "to");
    } catch (const fs::filesystem_error& e) {
        ours = e.what();
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    try {
        fs::rename("from", "to");
    } catch (const fs::filesystem_error& e) {
        library = e.what();
    }
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, library);
    EXPECT_EQ(readFile("to"), "new");
}

// Nothing there is told apart from a query that failed, as std::filesystem::exists tells them.
TEST_F(FileIoTest, ExistenceTellsNothingThereFromAFailedQuery) {
    writeFile("f", "x");
    fs::create_directory("d");
    fs::create_symlink("loop", "loop");
    const struct {
        std::string path;
        bool found;
        std::error_code error;
    } cases[] = {
        {"f", true, {}},
        {"d", true, {}},
        {"g", false, {}},
        {"f/below", false, {}},  // a file on the way: nothing there
        {"loop/x", false, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
        {std::string(300, 'n'), false, std::make_error_code(std::errc::filename_too_long)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code error = std::make_error_code(std::errc::io_error);  // cleared on every answer
        EXPECT_EQ(FileIo::fileExists(c.path, error), c.found);
        EXPECT_EQ(error, c.error);
        std::error_code library;
        EXPECT_EQ(fs::exists(c.path, library), c.found);
        EXPECT_EQ(error, library);
    }
}

TEST_F(FileReplace, ReplaceFileKeepsTheModeAndLeavesNoTemporary) {
    writeFile("secret", "old");
    ASSERT_EQ(::chmod("secret", 0600), 0);
    FileIo::replaceFile("secret", "new");
    EXPECT_EQ(readFile("secret"), "new");
    struct stat st {};
    ASSERT_EQ(::stat("secret", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::create_directory("folder");
    try {
        FileIo::replaceFile("folder", "x");  // rename onto a folder fails
        ADD_FAILURE() << "replaced a folder";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "cannot replace folder: Is a directory");
    }
    EXPECT_THROW(FileIo::replaceFile("missing/x", "x"), FileIo::CannotCreateError);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "secret"}));
}

// The temporary is named apart from its target: a target whose name takes all 255 bytes can be
// replaced again and again, whatever the process's pid and count of saves, and the temporary a
// replace killed part-way leaves is one that the start removes.
TEST_F(FileReplace, ATargetOfTheLongestNameIsReplacedEveryTime) {
    const std::string longest(255, 'n');
    for (int save = 0; save < 20; ++save) FileIo::replaceFile(longest, std::to_string(save));
    EXPECT_EQ(readFile(longest), "19");

    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        // The write past one byte kills the child, its temporary in place.
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit oneByte{1, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &oneByte);
        FileIo::replaceFile(longest, "killed");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(killed, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
    std::erase(left, longest);
    ASSERT_EQ(left.size(), 1u);
    pid_t owner = 0;
    EXPECT_TRUE(FileIo::isReplaceTemporary(left[0], &owner)) << left[0];
    EXPECT_EQ(owner, killed);
    FileIo::removeLeftoverTemporaries(".");
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(longest), "19");
}

// Start-up removes what a killed replace left, and only that: a user's file of a like name stays.
TEST_F(FileReplace, LeftoverTemporariesAreToldApartAndRemoved) {
    const struct {
        const char* name;
        bool temporary;
        pid_t owner;
    } names[] = {
        {".shop.tolmek.db.tmp.123.0", true, 123},   {".binance.tmp.4194303.17", true, 4194303},
        {".myind.cpp.tmp.9.2", true, 9},            {".x.tmp.1.1", true, 1},
        {"shop.tolmek.db.tmp.123.0", false, 0},     {".tmp.123.0", false, 0},
        {".a.tmp.123.", false, 0},                  {".a.tmp..0", false, 0},
        {".a.tmp.12x.0", false, 0},                 {".a.tmp.1234567890.0", false, 0},
        {".a.temp.1.0", false, 0},                  {".hidden.cpp", false, 0},
    };
    for (const auto& c : names) {
        pid_t owner = 0;
        EXPECT_EQ(FileIo::isReplaceTemporary(c.name, &owner), c.temporary) << c.name;
        if (c.temporary) {
            EXPECT_EQ(owner, c.owner) << c.name;
        }
    }

    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = ".catalog.tmp." + std::to_string(gone) + ".0";
    const std::string mine = ".catalog.tmp." + std::to_string(::getpid()) + ".1";
    const std::string live = ".catalog.tmp.1.2";  // init: a process that is there
    for (const std::string& name : {dead, mine, live, std::string(".catalog"), std::string("catalog")})
        writeFile(name, "partial");
    FileIo::removeLeftoverTemporaries(".");
    FileIo::removeLeftoverTemporaries("missing");  // nothing to remove, nothing thrown
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".catalog", live, "catalog"}));
}

}  // namespace
