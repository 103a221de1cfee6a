#include "frontdoor/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace {

class Journal : public TempDirTest {};

std::string content() {
    std::ifstream in("logging.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode() {
    struct stat st {};
    EXPECT_EQ(::stat("logging.txt", &st), 0);
    return st.st_mode & 0777;
}

TEST_F(Journal, HoldsExactlyTheLastCommandOwnerOnly) {
    logging("select * from a;\n select 2;");
    EXPECT_EQ(content(), "select * from a;\n select 2;");
    EXPECT_EQ(mode(), 0600u);

    const std::string binary("a\0\xff b", 5);
    logging(binary);
    EXPECT_EQ(content(), binary) << "a shorter command must not leave the tail of the longer one";

    clear_log();
    EXPECT_TRUE(std::filesystem::exists("logging.txt"));
    EXPECT_EQ(content(), "");
}

TEST_F(Journal, NarrowsAWiderFileThatExistedBefore) {
    { std::ofstream("logging.txt") << "old"; }
    ASSERT_EQ(::chmod("logging.txt", 0644), 0);
    logging("api key inside");
    EXPECT_EQ(mode(), 0600u);

    ASSERT_EQ(::chmod("logging.txt", 0666), 0);
    clear_log();
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(Journal, ClearCreatesAMissingJournal) {
    clear_log();
    EXPECT_EQ(content(), "");
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(Journal, UnopenableJournalIsReportedAndIgnored) {
    std::filesystem::create_directory("logging.txt");
    testing::internal::CaptureStdout();
    logging("select 1;");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file!\n");

    testing::internal::CaptureStdout();
    clear_log();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
