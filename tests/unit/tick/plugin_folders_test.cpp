/*
 * Tests two steps over the plugin folders "fastindicator" and "faststrategy". The first is the
 * start-up scan by initialIndicatorLoad and initialStrategyLoad, which fills the global PluginMaps
 * Indicators and Strategy with stem to absolute path and ordinal. The second is the copy done by
 * parseIndicators and parseStrategy, which puts a source file into its kind's folder. Each test
 * runs inside the TempDirTest directory, so every relative path resolves there. The maps are
 * process-wide, so each test may plant entries in them, and the fixture clears both afterwards.
 */
#include "tick/plugin_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/files.h"
#include "support/refusal.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using HFT::InitalStorage::PluginMap;

// Builds a statement carrying only the source path and hands it to the indicator handler; refusals
// surface as throws that refusal() turns into their text.
void copyIndicator(const std::string& path) {
    auto statement = std::make_unique<AddHftIndicatorStatement>();
    statement->filePath = path;
    IndicatorHandler::parseIndicators(*statement);
}

void copyStrategy(const std::string& path) {
    auto statement = std::make_unique<AddHftStrategyStatement>();
    statement->filePath = path;
    StrategyHandler::parseStrategy(*statement);
}

// The maps outlive a test, so they are cleared before the temp directory goes; otherwise one
// test's entries would make another's copy be refused.
class PluginFolders : public TempDirTest {
protected:
    void TearDown() override {
        HFT::InitalStorage::Indicators.clear();
        HFT::InitalStorage::Strategy.clear();
        TempDirTest::TearDown();
    }
};

// One level, regular files only, links followed: a sub-folder, a link to a folder and a
// broken link are skipped and not counted; a link to a file counts under its own stem.
TEST_F(PluginFolders, ScanKeepsRegularFilesByStem) {
    fs::create_directories("fastindicator/sub");
    writeFile("fastindicator/sma.cpp", "int sma;");
    writeFile("fastindicator/sub/deep.cpp", "");
    writeFile("elsewhere.txt", "x");
    // The link resolves to a regular file outside the folder, so it counts under the link's stem
    // "ema", not "elsewhere".
    fs::create_symlink(dir_ / "elsewhere.txt", "fastindicator/ema.h");
    fs::create_symlink(dir_ / "missing.cpp", "fastindicator/dead.cpp");
    fs::create_directory_symlink(dir_ / "fastindicator/sub", "fastindicator/folder");
    // A link to itself never resolves, so like the broken link it is skipped rather than failing
    // the scan.
    fs::create_symlink("loop.cpp", "fastindicator/loop.cpp");  // a link to itself

    ASSERT_TRUE(HFT::InitalStorage::initialIndicatorLoad());
    const PluginMap& map = HFT::InitalStorage::Indicators;
    ASSERT_EQ(map.size(), 2u);
    // The stored path keeps the "./" segment, so this compares the text exactly, not an equivalent
    // path.
    EXPECT_EQ(map.at("sma").first, (dir_ / "./fastindicator/sma.cpp").string());
    EXPECT_EQ(map.at("ema").first, (dir_ / "./fastindicator/ema.h").string());
    EXPECT_TRUE(fs::path(map.at("sma").first).is_absolute());
    // Directory order is unspecified, so only the sum is checked: ordinals 0 and 1 in either order
    // give 1.
    EXPECT_EQ(map.at("sma").second + map.at("ema").second, 1) << "ordinals 0 and 1, in directory order";
}

TEST_F(PluginFolders, AMissingOrFileFolderScansNothing) {
    // A stale entry shows that a failed scan still empties the map.
    HFT::InitalStorage::Strategy["stale"] = {"", 0};
    EXPECT_FALSE(HFT::InitalStorage::initialStrategyLoad());
    EXPECT_TRUE(HFT::InitalStorage::Strategy.empty());
    writeFile("faststrategy", "not a folder");
    EXPECT_FALSE(HFT::InitalStorage::initialStrategyLoad());

    fs::create_directory("real");
    writeFile("real/basic.hpp", "");
    // Both files map to "basic"; whichever is met second overwrites the first and carries ordinal
    // 1.
    writeFile("real/basic.cpp", "");  // same stem: one entry, the later one met
    fs::create_directory_symlink(dir_ / "real", "fastindicator");
    EXPECT_TRUE(HFT::InitalStorage::initialIndicatorLoad()) << "a link to a folder is a folder";
    ASSERT_EQ(HFT::InitalStorage::Indicators.size(), 1u);
    EXPECT_EQ(HFT::InitalStorage::Indicators.at("basic").second, 1);
}

TEST_F(PluginFolders, CopiesTakeTheBaseNameAndTheirKindsExtension) {
    fs::create_directory("src");
    writeFile("src/my.sma.cpp", "int a;\r\n");
    writeFile("src/win.hpp", "struct S;");
    copyIndicator("src/my.sma.cpp");
    EXPECT_EQ(readFile("fastindicator/my.cpp"), "int a;\r\n");
    // The copy does not record "my" in the map, so repeating it is not refused.
    copyIndicator("src/my.sma.cpp");  // the map is not updated: a second copy replaces the first
    EXPECT_EQ(readFile("fastindicator/my.cpp"), "int a;\r\n");
    // The trailing carriage return is stripped before the file is looked up, and ".hpp" becomes
    // the strategy extension.
    copyStrategy("src/win.hpp\r");  // pasted with a carriage return
    EXPECT_EQ(readFile("faststrategy/win.hpp"), "struct S;");
    EXPECT_EQ(fs::directory_iterator("fastindicator")->path().filename(), "my.cpp") << "no temporary left";
    EXPECT_FALSE(HFT::InitalStorage::Indicators.contains("my"));

    // Known at start-up: refused.
    HFT::InitalStorage::Indicators["my"] = {"", 0};
    HFT::InitalStorage::Strategy["win"] = {"", 0};
    EXPECT_EQ(refusal([] { copyIndicator("src/my.sma.cpp"); }), "indicator with base name  my  already exist ");
    EXPECT_EQ(refusal([] { copyStrategy("src/win.hpp"); }), "strategy with base name  win  already exist ");
}

TEST_F(PluginFolders, CopyRefusalsLeaveNoFile) {
    fs::create_directory("src");
    writeFile("src/ok.cpp", "x");
    struct Case {
        std::string path;
        bool strategy;
        std::string error;
    } cases[] = {
        {"src/none.cpp", false, "the file src/none.cpp not exist "},
        {"src/none.hpp\r", true, "the file src/none.hpp not exist "},
        {"src", false, "the file src not exist "},  // a folder is no source
        {"src/", true, "the file src/ not exist "},
    };
    // Each case must be refused with its exact text, including the doubled spaces.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refusal([&] { c.strategy ? copyStrategy(c.path) : copyIndicator(c.path); }), c.error);
    }
    // The source is checked before the folder is made.
    EXPECT_FALSE(fs::exists("fastindicator")) << "no folder made for a missing source";
    EXPECT_FALSE(fs::exists("faststrategy"));

    // The copy cannot be written: the folder is a file, or the copy's name is a folder.
    writeFile("fastindicator", "in the way");
    EXPECT_EQ(refusal([] { copyIndicator("src/ok.cpp"); }), "Failed to save the indicator  try again ");
    // A folder holds the copy's own name, so writing it fails.
    fs::create_directories("faststrategy/ok.hpp");
    EXPECT_EQ(refusal([] { copyStrategy("src/ok.cpp"); }), "Failed to save the strategy  try again ");
    // Only that blocking folder remains.
    EXPECT_EQ(std::distance(fs::directory_iterator("faststrategy"), fs::directory_iterator()), 1)
        << "no partial copy or temporary left";
}

}  // namespace
