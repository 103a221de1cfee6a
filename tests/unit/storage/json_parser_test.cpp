/*
 * Exercises the JSON reader, writer, file load and save, and the lookup wrappers through their
 * public calls and exact texts. `parseValue` reads one value from a text starting at a caller-held
 * position and advances it. `valueToString` lays a value out at a given indent. `JSONParser` holds
 * its records in `data`, which `loadFromFile` and `saveToFile` fill from and write to disk. The
 * file tests run in a temporary directory so relative paths such as `db/shop.tolmek.db` stay
 * inside it. A failed load or save must report one line on stderr and leave both `data` and the
 * file on disk as they were.
 */
#include "storage/json_parser.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using V = JSONParser::JSONValue;
using Obj = JSONParser::JSONObject;
using Arr = JSONParser::JSONArray;

// The reader's error text for text, or "(no error)".
std::string parseError(const std::string& text) {
    // A fresh position of zero starts each parse at the text's first byte. Any `std::exception` is
    // caught, so `out_of_range` from number conversion reports its `what()` text too. The "(no
    // error)" text keeps success apart from an empty message.
    std::size_t pos = 0;
    try {
        JSONParser::parseValue(text, pos);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// When `end` is given it receives the position just past the value, so callers can see how much
// text was consumed.
V parse(const std::string& text, std::size_t* end = nullptr) {
    std::size_t pos = 0;
    V value = JSONParser::parseValue(text, pos);
    if (end) *end = pos;
    return value;
}

// The reader is lenient at the end of the text: an open container that runs out after blanks or a
// comma closes itself. Text after a complete value is ignored. In the nested case the keys compare
// equal whatever order they were written in.
TEST(JsonReader, AcceptedTexts) {
    struct Case {
        const char* why;
        std::string text;
        V expected;
    };
    const std::vector<Case> cases = {
        {"empty array", "[]", Arr{}},
        {"empty array with blanks", "[ \t\n ]", Arr{}},
        {"open bracket then blanks to the end", "[   ", Arr{}},
        {"text ends right after a comma", "[1,", Arr{1}},
        {"open brace then the end", "{", Obj{}},
        {"object ends right after a comma", "{\"a\":1,", Obj{{"a", 1}}},
        {"last duplicate key wins", "{\"a\":1,\"a\":2}", Obj{{"a", 2}}},
        {"leading zeros", "007", 7},
        {"largest int", "2147483647", 2147483647},
        {"negative int", "-12", -12},
        {"fraction is a double", "1.5", 1.5},
        {"exponent is a double", "1e3", 1000.0},
        {"negative zero double", "-0.0", -0.0},
        {"true", "true", true},
        {"false", "false", false},
        {"null", "null", nullptr},
        {"unknown escape is the letter", "\"a\\qb\"", std::string("aqb")},
        {"escapes", "\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", std::string("\"/\\\b\f\n\r\t")},
        {"\\u is not decoded", "\"\\u0041\"", std::string("u0041")},
        {"nested containers", " {\"b\": [1, 2.5], \"a\": \"x\"} trailing",
         Obj{{"a", std::string("x")}, {"b", Arr{1, 2.5}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        V got;
        ASSERT_NO_THROW(got = parse(c.text));
        // Checking the alternative first reports an int-against-double mismatch, such as 7 against
        // 7.0, on its own line.
        EXPECT_EQ(got.index(), c.expected.index());
        // The cast to the base `Variant` uses `std::variant`'s own equality.
        EXPECT_TRUE(static_cast<const JSONParser::Variant&>(got) == c.expected);
    }
}

// "truex" stops at 4, leaving the x unread. "  [1, 2]  tail" has two blanks plus the six bytes of
// the array, so it stops at 8 and leaves the trailing blanks unconsumed.
TEST(JsonReader, PositionStopsRightAfterTheValue) {
    std::size_t end = 0;
    EXPECT_TRUE(std::get<bool>(parse("truex", &end)));
    EXPECT_EQ(end, 4u);
    parse("  [1, 2]  tail", &end);
    EXPECT_EQ(end, 8u);
}

// In "[1,]" the comma sends the reader into a value that starts with ']', hence the character
// error. "{\"a\"" ends where the colon is looked for and reports that rather than end of text.
TEST(JsonReader, RefusedTextsAndTheirMessages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Unexpected end of JSON"},
        {"  \n ", "Unexpected end of JSON"},
        {"[1,]", "Invalid JSON character: ]"},
        {"[1 2]", "Expected ',' or ']' in array"},
        {"[1", "Unexpected end of array"},
        {"{a:1}", "Expected '\"' at start of string"},
        {"{\"a\" 1}", "Expected ':' after key"},
        {"{\"a\"", "Expected ':' after key"},
        {"{\"a\":1", "Unexpected end of object"},
        {"{\"a\":1 \"b\"", "Expected ',' or '}' in object"},
        {"-", "Invalid number"},
        {"-x", "Invalid number"},
        {"1.", "Invalid number"},
        {"1e", "Invalid number"},
        {"1e+", "Invalid number"},
        {"+1", "Invalid JSON character: +"},
        {".5", "Invalid JSON character: ."},
        {"tru", "Invalid boolean value"},
        {"fals", "Invalid boolean value"},
        {"nul", "Invalid null value"},
        {"\"abc\\", "Unexpected end of string"},
        {"\"abc", "Unterminated string"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(parseError(text), message) << text;
}

// Integer texts become `int`: 2147483648 is one past the largest and -2147483649 one below the
// smallest. "1e999" is too large for a double, and all of these throw.
TEST(JsonReader, IntsThatDoNotFitThrowInsteadOfWrapping) {
    std::size_t pos = 0;
    EXPECT_THROW(JSONParser::parseValue("2147483648", pos), std::out_of_range);
    pos = 0;
    EXPECT_THROW(JSONParser::parseValue("-2147483649", pos), std::out_of_range);
    pos = 0;
    EXPECT_THROW(JSONParser::parseValue("99999999999999999999", pos), std::out_of_range);
    pos = 0;
    EXPECT_THROW(JSONParser::parseValue("1e999", pos), std::out_of_range);
    // The smallest int is written as a sum because the literal 2147483648 does not fit an int
    // before negation.
    EXPECT_EQ(std::get<int>(parse("-2147483648")), -2147483647 - 1);
}

// Exactly `maxDepth` levels parse. One more open bracket fails with the depth message before the
// missing end is noticed, so depth is checked on entering a container. A million brackets, or
// 100000 nested object values, report the same error instead of exhausting the stack.
TEST(JsonReader, DeepNestingIsAParseErrorNotACrash) {
    const int limit = JSONParser::maxDepth;
    std::string atLimit = std::string(limit, '[') + std::string(limit, ']');
    EXPECT_EQ(parseError(atLimit), "(no error)");
    const std::string message = "JSON nested deeper than " + std::to_string(limit) + " levels";
    EXPECT_EQ(parseError(std::string(limit + 1, '[')), message);
    EXPECT_EQ(parseError(std::string(1000000, '[')), message);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
    EXPECT_EQ(parseError(objects), message);
}

// The indent argument is where the closing bracket sits; members go two spaces deeper, and a
// nested container's members two more. Keys come out in sorted order whatever the insertion order.
// Doubles print with six decimals. Empty containers stay on one line.
TEST(JsonWriter, LayoutOfEveryKind) {
    V value = Obj{{"b", Arr{1, 2.5}}, {"a", std::string("x")}};
    EXPECT_EQ(JSONParser::valueToString(value, 2),
              "{\n"
              "    \"a\": \"x\",\n"
              "    \"b\": [\n"
              "      1,\n"
              "      2.500000\n"
              "    ]\n"
              "  }");
    EXPECT_EQ(JSONParser::valueToString(V(nullptr), 0), "null");
    EXPECT_EQ(JSONParser::valueToString(V(false), 0), "false");
    EXPECT_EQ(JSONParser::valueToString(V(-7), 0), "-7");
    EXPECT_EQ(JSONParser::valueToString(V(Arr{}), 4), "[]");
    EXPECT_EQ(JSONParser::valueToString(V(Obj{}), 4), "{}");
    // Strings go out unescaped.
    EXPECT_EQ(JSONParser::valueToString(V(std::string("a\"b\\")), 0), "\"a\"b\\\"");
}

// Each test runs in its own temporary directory from `TempDirTest`.
class JsonFile : public TempDirTest {};

// A catalog as the catalog executors keep it: one root record.
V catalog() {
    Obj column{{"name", std::string("id")}, {"type", std::string("int")},
               {"constraints", Arr{std::string("PRIMARY KEY")}}};
    Obj table{{"name", std::string("users")}, {"columns", Arr{column}}};
    return Obj{{"name", std::string("shop")}, {"tables", Arr{table}}};
}

// The saved form is always a top-level array of records. Each level is indented two spaces and
// keys are sorted, so "columns" precedes "name".
const char* const savedCatalog =
    "[\n"
    "  {\n"
    "    \"name\": \"shop\",\n"
    "    \"tables\": [\n"
    "      {\n"
    "        \"columns\": [\n"
    "          {\n"
    "            \"constraints\": [\n"
    "              \"PRIMARY KEY\"\n"
    "            ],\n"
    "            \"name\": \"id\",\n"
    "            \"type\": \"int\"\n"
    "          }\n"
    "        ],\n"
    "        \"name\": \"users\"\n"
    "      }\n"
    "    ]\n"
    "  }\n"
    "]";

// The save writes to the constructor's path. Loading back through `PythonLikeJSONParser` gives an
// equal value, and saving to another path reproduces the same bytes.
TEST_F(JsonFile, CatalogRoundTripInTheWritersLayout) {
    JSONParser doc("db/shop.tolmek.db");
    doc.data.push_back(catalog());
    ASSERT_TRUE(doc.saveToFile());
    EXPECT_EQ(readFile("db/shop.tolmek.db"), savedCatalog);

    PythonLikeJSONParser back("db/shop.tolmek.db");
    ASSERT_TRUE(back.loadFromFile());
    ASSERT_EQ(back.data.size(), 1u);
    EXPECT_TRUE(static_cast<const JSONParser::Variant&>(back.data[0]) == catalog());
    JSONArrayWrapper tables = back[0]["tables"];
    EXPECT_EQ(tables.size(), 1u);
    EXPECT_EQ(static_cast<std::string>(tables[0]["name"]), "users");

    ASSERT_TRUE(back.saveToFile("copy.json"));
    EXPECT_EQ(readFile("copy.json"), savedCatalog);
}

// A file holding a bare object rather than an array loads as a single record. Saving it rewrites
// the file in the array form.
TEST_F(JsonFile, AFileHoldingOneObjectLoadsAsOneRecord) {
    // The form CREATE DATABASE first writes.
    writeFile("shop.tolmek.db", "\n{\n  \"name\": \"shop\",\n  \"tables\": []\n}\n");
    JSONParser doc;
    ASSERT_TRUE(doc.loadFromFile("shop.tolmek.db"));
    ASSERT_EQ(doc.data.size(), 1u);
    ASSERT_TRUE(doc.saveToFile("shop.tolmek.db"));
    EXPECT_EQ(readFile("shop.tolmek.db"), "[\n  {\n    \"name\": \"shop\",\n    \"tables\": []\n  }\n]");
}

// With append set the load adds to `data`: two items plus one makes three. With it cleared it
// replaces them, leaving one. An empty document still saves a pair of brackets.
TEST_F(JsonFile, AppendKeepsEarlierRecordsAndEmptyDocumentSavesBrackets) {
    writeFile("a.json", "[1, 2]");
    writeFile("b.json", "\"x\"");
    JSONParser doc;
    ASSERT_TRUE(doc.loadFromFile("a.json"));
    ASSERT_TRUE(doc.loadFromFile("b.json", true));
    EXPECT_EQ(doc.data.size(), 3u);
    ASSERT_TRUE(doc.loadFromFile("b.json", false));
    EXPECT_EQ(doc.data.size(), 1u);

    JSONParser empty;
    ASSERT_TRUE(empty.saveToFile("empty.json"));
    EXPECT_EQ(readFile("empty.json"), "[\n]");
}

// `huge.json`'s number is too large for an int, and the conversion's `what()` text, stoi, reaches
// the message. A folder reads as empty text. A missing file and an empty path are caught before
// any reading.
TEST_F(JsonFile, FailedLoadsReportAndLeaveDataUnchanged) {
    writeFile("empty.json", "");
    writeFile("blank.json", "  \n");
    writeFile("torn.json", "[\n  {\n    \"name\": \"sh");
    writeFile("deep.json", std::string(100000, '['));
    writeFile("huge.json", "[1, 99999999999]");
    std::filesystem::create_directory("folder");
    struct Case {
        std::string path;
        std::string stderrLine;
    };
    const std::vector<Case> cases = {
        {"empty.json", "Error loading from file: Unexpected end of JSON\n"},
        {"blank.json", "Error loading from file: Unexpected end of JSON\n"},
        {"torn.json", "Error loading from file: Unterminated string\n"},
        {"deep.json", "Error loading from file: JSON nested deeper than 256 levels\n"},
        {"huge.json", "Error loading from file: stoi\n"},
        {"missing.json", "Error: File does not exist: missing.json\n"},
        {"folder", "Error loading from file: Unexpected end of JSON\n"},
        {"", "Error: No file path provided.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        JSONParser doc;
        // Prefilled records show whether a failed load touched `data`.
        doc.data = {V(1), V(std::string("kept"))};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(doc.loadFromFile(c.path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrLine);
        EXPECT_EQ(doc.data.size(), 2u);
        EXPECT_EQ(std::get<std::string>(doc.data[1]), "kept");
    }
}

// Each failed save must print a line beginning "Error saving to file: ".
TEST_F(JsonFile, SaveErrors) {
    JSONParser doc;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(doc.saveToFile());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: No file path provided.\n");

    std::filesystem::create_directory("dir");
    testing::internal::CaptureStderr();
    // The folder stays empty afterwards, so the failed save left nothing inside it.
    EXPECT_FALSE(doc.saveToFile("dir"));  // a folder stands where the file should go
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error saving to file: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory("dir"));
    EXPECT_TRUE(std::filesystem::is_empty("dir"));

    writeFile("plain", "x");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(doc.saveToFile("plain/doc.json"));  // its folder would be a regular file
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error saving to file: ", 0), 0u);
}

// A save that fails midway (here: the file-size limit, standing in for a full disk) must leave
// the previous document whole and no temporary behind.
TEST_F(JsonFile, FailedSaveLeavesTheOldFileWhole) {
    // The first save of one record fits under the 4096-byte limit set below; two hundred more
    // records do not.
    JSONParser doc("db/shop.tolmek.db");
    doc.data.push_back(catalog());
    ASSERT_TRUE(doc.saveToFile());

    for (int i = 0; i < 200; ++i) doc.data.push_back(catalog());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring `SIGXFSZ` makes the oversized write fail with an error instead of ending the test
    // process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    const bool saved = doc.saveToFile();
    const std::string err = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(saved);
    EXPECT_EQ(err.rfind("Error saving to file: ", 0), 0u) << err;
    EXPECT_EQ(readFile("db/shop.tolmek.db"), savedCatalog);
    std::vector<std::string> names;
    // Only the catalog may remain in `db`; any leftover temporary from the save would appear here.
    for (const auto& entry : std::filesystem::directory_iterator("db")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"shop.tolmek.db"});
}

// Indexing the document and `getObject` report out-of-range with different texts. A bool does not
// convert to int.
TEST(JsonWrappers, LookupsAndConversionsFailWithTheirTexts) {
    PythonLikeJSONParser doc;
    Obj members;
    members["n"] = 3;
    members["s"] = std::string("x");
    members["a"] = Arr{1};
    members["d"] = 2.5;
    members["b"] = true;
    doc.data.push_back(members);
    JSONWrapper root = doc[0];
    EXPECT_EQ(static_cast<int>(root["n"]), 3);
    EXPECT_EQ(static_cast<std::string>(root["s"]), "x");
    // A member wrapper converts to `JSONArrayWrapper` only when it holds an array, as the "Value
    // is not an array" case shows.
    JSONArrayWrapper items = root["a"];
    EXPECT_EQ(static_cast<int>(items[0]), 1);

    auto message = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(message([&] { doc[1]; }), "Index out of bounds");
    EXPECT_EQ(message([&] { doc.getObject(1); }), "Index out of range");
    EXPECT_EQ(message([&] { root["missing"]; }), "Key 'missing' not found in object");
    EXPECT_EQ(message([&] { root["n"]["x"]; }), "Cannot use string key on non-object type");
    EXPECT_EQ(message([&] { items[1]; }), "Array index out of bounds");
    EXPECT_EQ(message([&] { static_cast<std::string>(root["n"]); }), "Cannot convert to string");
    EXPECT_EQ(message([&] { static_cast<int>(root["d"]); }), "Cannot convert to int");
    EXPECT_EQ(message([&] { static_cast<int>(root["b"]); }), "Cannot convert to int");
    EXPECT_EQ(message([&] { static_cast<JSONArrayWrapper>(root["s"]); }), "Value is not an array");
    // A wrapper holds a copy: changing the document afterwards does not reach it.
    std::get<Obj>(doc.data[0])["n"] = 4;
    EXPECT_EQ(static_cast<int>(root["n"]), 3);
}

}  // namespace
