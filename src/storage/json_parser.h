#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

// The engine's own JSON documents: the catalogs and the current-database file. A document is
// stored as one JSON array of its records (layout in doc/catalog.md). Exchange messages are not
// read with this.
class JSONParser {
public:
    struct JSONValue;
    using JSONArray = std::vector<JSONValue>;
    using JSONObject = std::map<std::string, JSONValue>;  // keys unique, ascending byte order
    // Alternatives in tag order: 0 null, 1 bool, 2 int, 3 double, 4 string, 5 array, 6 object.
    // A value owns its whole tree; copying copies the tree.
    using Variant = std::variant<std::nullptr_t, bool, int, double, std::string, JSONArray, JSONObject>;
    struct JSONValue : Variant {
        using Variant::Variant;
        using Variant::operator=;
        JSONValue() : Variant(nullptr) {}
    };

    // Containers nest at most this deep in a text the reader accepts.
    static constexpr int maxDepth = 256;

    explicit JSONParser(std::string filePath = "") : filePath(std::move(filePath)) {}

    // Reads the one value that starts at position (after whitespace) and leaves position just
    // past it; what follows is not looked at. Throws std::runtime_error with the reader's texts
    // ("Unexpected end of JSON", "Invalid number", ...) and std::out_of_range for an int that
    // does not fit 32 bits.
    static JSONValue parseValue(const std::string& text, std::size_t& position);

    // Reads the document at path (empty: filePath); append false replaces data. Never throws:
    // false with a line on standard error, data unchanged.
    bool loadFromFile(const std::string& path = "", bool append = false);

    // Writes the document to path (empty: filePath), creating its folder. Never throws: false
    // with a line on standard error. The file is replaced whole, so a failed save leaves the
    // old file as it was.
    bool saveToFile(const std::string& path = "");

    // The value's text; indent is the number of spaces before its closing bracket. Strings are
    // written unescaped.
    static std::string valueToString(const JSONValue& value, int indent);

    // A copy of record index; std::out_of_range "Index out of range".
    JSONValue getObject(std::size_t index) const;

    std::vector<JSONValue> data;  // the records, in file order
    std::string filePath;
};

class JSONArrayWrapper;

// A copy of one value, with key lookup and checked conversions. Never refers back into the
// document it came from.
class JSONWrapper {
public:
    explicit JSONWrapper(JSONParser::JSONValue value) : value(std::move(value)) {}

    // "Cannot use string key on non-object type"; "Key '<key>' not found in object".
    JSONWrapper operator[](const std::string& key) const;
    // An exact match for literals, which the int conversion would otherwise make ambiguous.
    JSONWrapper operator[](const char* key) const { return (*this)[std::string(key)]; }

    operator std::string() const;       // "Cannot convert to string" unless a string
    operator int() const;               // "Cannot convert to int" unless an int
    operator JSONArrayWrapper() const;  // "Value is not an array" unless an array

    JSONParser::JSONValue value;
};

class JSONArrayWrapper {
public:
    explicit JSONArrayWrapper(JSONParser::JSONArray items) : items(std::move(items)) {}

    JSONWrapper operator[](std::size_t index) const;  // "Array index out of bounds"
    std::size_t size() const { return items.size(); }

    JSONParser::JSONArray items;
};

// A document whose records index into wrappers; the cached catalogs are of this kind.
class PythonLikeJSONParser : public JSONParser {
public:
    using JSONParser::JSONParser;

    JSONWrapper operator[](std::size_t index) const;  // "Index out of bounds"
};
