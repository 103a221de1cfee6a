/*
 * Tests that replaceFile swaps in new contents while keeping the old file's permission bits, and
 * that a failed rename or a failed create throws without leaving a temporary behind. It also tests
 * start-up cleanup. Cleanup recognises temporaries only by their exact name shape and removes
 * those whose owner is gone or is the caller, keeping one owned by a live process. The directory
 * listings expect the working directory to hold only what the test itself wrote.
 */
#include "base/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FileReplace : public TempDirTest {};

TEST_F(FileReplace, ReplaceFileKeepsTheModeAndLeavesNoTemporary) {
    writeFile("secret", "old");
    // 0600 is a mode a freshly created file would not usually get, so finding it afterwards shows
    // the old mode was carried over.
    ASSERT_EQ(::chmod("secret", 0600), 0);
    MyUtility::replaceFile("secret", "new");
    EXPECT_EQ(readFile("secret"), "new");
    struct stat st {};
    ASSERT_EQ(::stat("secret", &st), 0);
    // Only the permission bits are compared; masking drops the file-type bits that st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::create_directory("folder");
    EXPECT_THROW(MyUtility::replaceFile("folder", "x"), std::system_error);  // rename onto a folder fails
    // The parent directory does not exist, so creating the temporary itself fails, and that
    // failure has its own error type.
    EXPECT_THROW(MyUtility::replaceFile("missing/x", "x"), MyUtility::CannotCreateError);
    // The listing is taken after both failed calls, so it shows that neither call left a temporary
    // in the directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "secret"}));
}

// Start-up removes what a killed replace left, and only that: a user's file of a like name stays.
TEST_F(FileReplace, LeftoverTemporariesAreToldApartAndRemoved) {
    // Each row gives a name, whether it has the temporary shape, and the pid that should be parsed
    // from it. As the rows show, the accepted shape is a leading dot, a nonempty base, ".tmp.", a
    // decimal pid of limited size, a dot and a nonempty counter. Each rejected name breaks exactly
    // one of these.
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
        // The owner is compared only for accepted names, since nothing is expected of it when a
        // name is rejected.
        EXPECT_EQ(MyUtility::isReplaceTemporary(c.name, &owner), c.temporary) << c.name;
        if (c.temporary) {
            EXPECT_EQ(owner, c.owner) << c.name;
        }
    }

    // A child that exits at once and is then reaped leaves a pid that no process holds, which
    // gives the dead owner's temporary.
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = ".catalog.tmp." + std::to_string(gone) + ".0";
    const std::string mine = ".catalog.tmp." + std::to_string(::getpid()) + ".1";
    const std::string live = ".catalog.tmp.1.2";  // init: a process that is there
    // ".catalog" and "catalog" share the base name but lack the suffix, so both must survive the
    // cleanup.
    for (const std::string& name : {dead, mine, live, std::string(".catalog"), std::string("catalog")})
        writeFile(name, "partial");
    MyUtility::removeLeftoverTemporaries(".");
    MyUtility::removeLeftoverTemporaries("missing");  // nothing to remove, nothing thrown
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".catalog", live, "catalog"}));
}

}  // namespace
