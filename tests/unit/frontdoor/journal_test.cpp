#include "frontdoor/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/commit_point.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class Journal : public TempDirTest {};

std::string content() { return readFile("logging.txt"); }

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
    EXPECT_TRUE(fs::exists("logging.txt"));
    EXPECT_EQ(content(), "");
}

TEST_F(Journal, NarrowsAWiderFileThatExistedBefore) {
    writeFile("logging.txt", "old");
    ASSERT_EQ(::chmod("logging.txt", 0644), 0);
    logging("api key inside");
    EXPECT_EQ(mode(), 0600u);

    ASSERT_EQ(::chmod("logging.txt", 0666), 0);
    clear_log();
    EXPECT_EQ(mode(), 0600u);

    writeFile("logging.txt", "select 1;");
    ASSERT_EQ(::chmod("logging.txt", 0644), 0);
    EXPECT_EQ(exec_rem_sqls().size(), 1u);
    EXPECT_EQ(mode(), 0600u) << "the emptying after a replay narrows it too";
}

// A recorded command's writer empties the journal at its commit point, once; a commit point
// outside a recorded command changes nothing.
TEST_F(Journal, TheCommitPointEmptiesTheJournalOfTheRunningCommandOnly) {
    logging("insert 1;");
    CommitPoint::reached();
    EXPECT_EQ(content(), "");
    writeFile("logging.txt", "from outside");
    CommitPoint::reached();
    EXPECT_EQ(content(), "from outside") << "a second commit point of one command";
    clear_log();

    logging("insert 2;");
    clear_log();
    writeFile("logging.txt", "pending");
    CommitPoint::reached();
    EXPECT_EQ(content(), "pending") << "the command had answered";

    EXPECT_EQ(exec_rem_sqls(), std::vector<std::string>{"pending"});
    writeFile("logging.txt", "pending");
    CommitPoint::reached();
    EXPECT_EQ(content(), "pending") << "replayed pieces are not recorded";
}

// A journal that cannot be emptied at the commit point (here a folder took its name) answers
// so: the writer then stops, and the command stays in the file that holds it.
TEST_F(Journal, ACommitPointThatCannotEmptyTheJournalSaysSo) {
    logging("insert 1;");
    fs::rename("logging.txt", "held.txt");
    fs::create_directory("logging.txt");
    EXPECT_FALSE(CommitPoint::reached());
    EXPECT_EQ(readFile("held.txt"), "insert 1;");
    EXPECT_TRUE(CommitPoint::reached()) << "fired once: nothing is armed any more";
    clear_log();
    fs::remove("logging.txt");
    logging("insert 2;");
    EXPECT_TRUE(CommitPoint::reached());
    EXPECT_EQ(content(), "");
    clear_log();
}

TEST_F(Journal, ClearCreatesAMissingJournal) {
    clear_log();
    EXPECT_EQ(content(), "");
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(Journal, UnopenableJournalIsReportedAndIgnored) {
    fs::create_directory("logging.txt");
    testing::internal::CaptureStdout();
    logging("select 1;");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file!\n");

    testing::internal::CaptureStdout();
    clear_log();
    EXPECT_TRUE(exec_rem_sqls().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A link at the journal's name is a journal that cannot be opened: its target is never
// written, cut, read or created, and the link stays.
TEST_F(Journal, NeverFollowsALink) {
    writeFile("target.txt", "keep me;");
    fs::create_symlink("target.txt", "logging.txt");
    testing::internal::CaptureStdout();
    logging("set binance api_key 'fake';");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file!\n");
    clear_log();
    EXPECT_TRUE(exec_rem_sqls().empty()) << "the target's text is not replayed";
    EXPECT_EQ(readFile("target.txt"), "keep me;");
    EXPECT_TRUE(fs::is_symlink("logging.txt"));

    fs::remove("logging.txt");
    fs::remove("target.txt");
    fs::create_symlink("target.txt", "logging.txt");
    testing::internal::CaptureStdout();
    logging("select 1;");
    clear_log();
    exec_rem_sqls();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file!\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status("target.txt"))) << "a dangling link's target is not created";
    EXPECT_TRUE(fs::is_symlink("logging.txt"));
}

// The journal's descriptor is kept from one statement to the next; whatever happens to the
// path between two statements, the next command must land in the file the path names, exactly
// and owner-only, and the emptying after it must empty that file.
TEST_F(Journal, ChangesFromOutsideBetweenStatements) {
    struct Case {
        const char* why;
        void (*change)();
    };
    const Case cases[] = {
        {"removed", [] { fs::remove("logging.txt"); }},
        {"renamed over", [] {
             writeFile("other.txt", "a longer text than the command that comes next;");
             fs::rename("other.txt", "logging.txt");
         }},
        {"written into in place", [] { writeFile("logging.txt", "a longer text than the command that comes next;"); }},
        {"widened", [] { ASSERT_EQ(::chmod("logging.txt", 0644), 0); }},
        {"a new working folder", [] {
             fs::create_directory("elsewhere");
             fs::current_path("elsewhere");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path folder = fs::current_path();
        logging("select 0;");
        clear_log();
        c.change();
        logging("select 1;");
        EXPECT_EQ(content(), "select 1;");
        EXPECT_EQ(mode(), 0600u);
        clear_log();
        EXPECT_EQ(content(), "");
        fs::current_path(folder);
    }
    EXPECT_EQ(readFile("elsewhere/logging.txt"), "");
    EXPECT_EQ(content(), "");

    // Changed while the command runs: the path's file is the one emptied.
    logging("select 2;");
    writeFile("other.txt", "select 3;");
    fs::rename("other.txt", "logging.txt");
    clear_log();
    EXPECT_EQ(content(), "");

    // A link put in its place after it was kept is still never followed.
    writeFile("target.txt", "keep me;");
    fs::remove("logging.txt");
    fs::create_symlink("target.txt", "logging.txt");
    testing::internal::CaptureStdout();
    logging("select 4;");
    clear_log();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file!\n");
    EXPECT_EQ(readFile("target.txt"), "keep me;");
}

// A file-size limit below the command cuts the write short; the journal must then hold nothing
// rather than the head of the command.
TEST_F(Journal, WriteThatFailsPartWayLeavesItEmpty) {
    {
        FileSizeLimit limit(8);
        logging("delete from t where id = 1;");
    }
    EXPECT_EQ(content(), "");
    EXPECT_TRUE(exec_rem_sqls().empty());
}

struct SplitCase {
    const char* why;
    std::string journal;
    std::vector<std::string> pieces;
};

TEST_F(Journal, ReplayPieces) {
    const std::vector<SplitCase> cases = {
        {"one statement", "select * from t;", {"select * from t;"}},
        {"no semicolon", "select * from t", {"select * from t"}},
        {"two and a blank tail", "use a;\n  select 1;\n \t\r\n", {"use a;", "\n  select 1;"}},
        {"two in a row", "use a;;", {"use a;", ";"}},
        {"quoted ; stays in its value", "insert into t (v) values ('a;b', \"c;'d\");select 1;",
         {"insert into t (v) values ('a;b', \"c;'d\");", "select 1;"}},
        {"a quote open at a line feed ends there, as in the lexer", "x = 'open\n;select 1;",
         {"x = 'open\n;", "select 1;"}},
        {"blank tail of a statement without ;", "select 1; select 2 \n", {"select 1;", " select 2 \n"}},
    };
    for (const SplitCase& c : cases) {
        writeFile("logging.txt", c.journal);
        EXPECT_EQ(exec_rem_sqls(), c.pieces) << c.why;
        EXPECT_EQ(content(), "") << c.why << ": emptied before any piece runs";
    }
}

TEST_F(Journal, NothingPending) {
    EXPECT_TRUE(exec_rem_sqls().empty());
    EXPECT_FALSE(fs::exists("logging.txt")) << "a missing journal stays missing";

    writeFile("logging.txt", " \n\t\r\n");
    EXPECT_TRUE(exec_rem_sqls().empty());
    EXPECT_EQ(content(), " \n\t\r\n") << "a blank journal is not emptied";
}

}  // namespace
