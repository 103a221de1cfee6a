/*
 * Parses JSON text into JSONValue trees, writes them back as text, and moves whole documents
 * between a file and the data vector. A Reader walks the text through a position it shares with
 * the caller, reading each value with one call and counting open containers against maxDepth.
 * valueToString renders a value with two more spaces per level, which saveToFile wraps in one
 * outer array; loadFromFile parses one value and spreads a top-level array into records. The
 * wrappers give checked lookups on copies of values.
 */
#include "storage/json_parser.h"

#include <fcntl.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "base/file_io.h"
#include "storage/my_utility.h"

namespace fs = std::filesystem;

namespace {

using JSONValue = JSONParser::JSONValue;

// One pass over a text. Containers count their depth so that a hostile document ends in an
// error instead of exhausting the stack.
class Reader {
public:
    // Both are held by reference: the caller's position advances as the text is read, so
    // parseValue can report where the value ended, and the text and position must outlive the
    // Reader.
    Reader(const std::string& text, std::size_t& pos) : text_(text), pos_(pos) {}

    // depth counts the containers already open around this value, 0 at the top.
    JSONValue value(int depth) {
        skipSpace();
        if (atEnd()) fail("Unexpected end of JSON");
        const char c = text_[pos_];
        if (c == '"') return string();
        if (c == '-' || isDigit(c)) return number();
        if (c == '[') return array(enter(depth));
        if (c == '{') return object(enter(depth));
        if (c == 't' || c == 'f') {
            // compare stops at the text's end, so a cut-off "tru" fails; only the literal is
            // consumed, so in "trueX" the X is left for whatever reads next.
            if (text_.compare(pos_, 4, "true") == 0) {
                pos_ += 4;
                return true;
            }
            if (text_.compare(pos_, 5, "false") == 0) {
                pos_ += 5;
                return false;
            }
            fail("Invalid boolean value");
        }
        if (c == 'n') {
            if (text_.compare(pos_, 4, "null") == 0) {
                pos_ += 4;
                return nullptr;
            }
            fail("Invalid null value");
        }
        fail(std::string("Invalid JSON character: ") + c);
    }

private:
    [[noreturn]] static void fail(const std::string& message) { throw std::runtime_error(message); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    bool atEnd() const { return pos_ >= text_.size(); }
    void skipSpace() {
        while (!atEnd() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    int enter(int depth) {
        // Example: the outermost array enters at depth 0 and gets 1; with maxDepth 256, 256 nested
        // arrays are read and the 257th fails here.
        if (depth >= JSONParser::maxDepth)
            fail("JSON nested deeper than " + std::to_string(JSONParser::maxDepth) + " levels");
        return depth + 1;
    }

    // The position is on the opening quote.
    std::string string() {
        std::string out;
        ++pos_;
        for (;;) {
            if (atEnd()) fail("Unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (atEnd()) fail("Unexpected end of string");
            const char e = text_[pos_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: out += e; break;  // quote, slash, backslash, and anything else as itself
            }
        }
    }

    void digits() {
        // At least one digit is required, so "-", "1." and "1e" all fail here.
        const std::size_t start = pos_;
        while (!atEnd() && isDigit(text_[pos_])) ++pos_;
        if (pos_ == start) fail("Invalid number");
    }

    JSONValue number() {
        const std::size_t start = pos_;
        // Only a bare integer stays int: "12" gives int 12, while "12.0" and "1e3" give doubles.
        bool integral = true;
        if (text_[pos_] == '-') ++pos_;
        digits();
        if (!atEnd() && text_[pos_] == '.') {
            ++pos_;
            digits();
            integral = false;
        }
        if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            digits();
            integral = false;
        }
        const std::string written = text_.substr(start, pos_ - start);
        // Out-of-range values throw std::out_of_range; they never wrap.
        if (integral) return std::stoi(written);
        return std::stod(written);
    }

    // Reads a container from its opening bracket to close, one element a time. A text that ends
    // just after the opening bracket or after a comma gives what was read so far.
    template <class Element>
    void elements(char close, const char* endMessage, const char* separatorMessage, Element&& element) {
        ++pos_;
        skipSpace();
        if (atEnd()) return;
        if (text_[pos_] == close) {
            ++pos_;
            return;
        }
        for (;;) {
            element();
            skipSpace();
            if (atEnd()) fail(endMessage);
            const char c = text_[pos_++];
            if (c == close) return;
            // A trailing comma is not accepted: in "[1,]" the next element starts at ']' and fails
            // as an invalid character, and in an object it fails as a missing key quote.
            if (c != ',') fail(separatorMessage);
            if (atEnd()) return;
        }
    }

    JSONValue array(int depth) {
        JSONParser::JSONArray items;
        elements(']', "Unexpected end of array", "Expected ',' or ']' in array",
                 [&] { items.push_back(value(depth)); });
        return items;
    }

    JSONValue object(int depth) {
        JSONParser::JSONObject members;
        elements('}', "Unexpected end of object", "Expected ',' or '}' in object", [&] {
            skipSpace();
            if (atEnd() || text_[pos_] != '"') fail("Expected '\"' at start of string");
            std::string key = string();
            skipSpace();
            if (atEnd() || text_[pos_] != ':') fail("Expected ':' after key");
            ++pos_;
            // A repeated key overwrites the earlier one, and the map orders keys, so the text's
            // key order is not kept.
            members[std::move(key)] = value(depth);
        });
        return members;
    }

    const std::string& text_;
    std::size_t& pos_;
};

// The value as a T; wrong is the error when it holds another kind.
template <class T>
const T& held(const JSONValue& value, const char* wrong) {
    // get_if is null for every alternative but T, and nothing converts between alternatives.
    const auto* alternative = std::get_if<T>(&value);
    if (alternative == nullptr) throw std::runtime_error(wrong);
    return *alternative;
}

}  // namespace

JSONParser::JSONValue JSONParser::parseValue(const std::string& text, std::size_t& position) {
    // Each call starts at depth 0.
    return Reader(text, position).value(0);
}

std::string JSONParser::valueToString(const JSONValue& value, int indent) {
    const std::string closing(static_cast<std::size_t>(indent), ' ');
    const std::string inner(static_cast<std::size_t>(indent) + 2, ' ');
    if (std::holds_alternative<std::nullptr_t>(value)) return "null";
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (const auto* number = std::get_if<int>(&value)) return std::to_string(*number);
    // to_string uses six decimals, so 0.5 is written 0.500000 and reads back as a double.
    if (const auto* number = std::get_if<double>(&value)) return std::to_string(*number);  // "%f"
    if (const auto* text = std::get_if<std::string>(&value)) return "\"" + *text + "\"";
    if (const auto* items = std::get_if<JSONArray>(&value)) {
        if (items->empty()) return "[]";
        std::string out = "[\n";
        for (std::size_t i = 0; i < items->size(); ++i) {
            // Example: [1,2] at indent 0 gives a line "[", lines "  1," and "  2", then "]" at
            // column 0.
            out += inner + valueToString((*items)[i], indent + 2);
            if (i + 1 < items->size()) out += ',';
            out += '\n';
        }
        return out + closing + "]";
    }
    // Every other alternative returned above, so the value is an object here.
    const JSONObject& members = std::get<JSONObject>(value);
    if (members.empty()) return "{}";
    std::string out = "{\n";
    std::size_t left = members.size();
    // Keys come out in the map's ascending order; left counts down so the last member gets no
    // comma.
    for (const auto& [key, member] : members) {
        out += inner + "\"" + key + "\": " + valueToString(member, indent + 2);
        if (--left > 0) out += ',';
        out += '\n';
    }
    return out + closing + "}";
}

bool JSONParser::saveToFile(const std::string& path) {
    // An empty path falls back to filePath; both empty is refused before anything is touched.
    const std::string target = path.empty() ? filePath : path;
    if (target.empty()) {
        std::cerr << "Error: No file path provided." << '\n';
        return false;
    }
    try {
        const fs::path file(target);
        if (file.has_parent_path()) fs::create_directories(file.parent_path());
        std::string text = "[\n";
        // Records are written at indent 2 inside an outer array at column 0; no records gives "["
        // and "]" on two lines.
        for (std::size_t i = 0; i < data.size(); ++i) {
            text += "  " + valueToString(data[i], 2);
            if (i + 1 < data.size()) text += ',';
            text += '\n';
        }
        text += "]";
        FileIo::replaceFile(target, text);
    } catch (const FileIo::CannotCreateError&) {
        std::cerr << "Error: Cannot open file for writing: " << target << '\n';
        return false;
    } catch (const std::exception& e) {
        std::cerr << "Error saving to file: " << e.what() << '\n';
        return false;
    }
    return true;
}

bool JSONParser::loadFromFile(const std::string& path, bool append) {
    const std::string source = path.empty() ? filePath : path;
    if (source.empty()) {
        std::cerr << "Error: No file path provided." << '\n';
        return false;
    }
    std::error_code ec;
    // Only a definite absence gives this message; when the check itself fails, ec is set and the
    // code falls through to the open below.
    if (!FileIo::fileExists(source, ec) && !ec) {
        std::cerr << "Error: File does not exist: " << source << '\n';
        return false;
    }
    const FileIo::FileDescriptor fd = FileIo::openFile(source, O_RDONLY);
    if (!fd.isOpen()) {
        std::cerr << "Error: Cannot open file for reading: " << source << '\n';
        return false;
    }
    try {
        // What a failed read left is parsed as it stands: a document cut short is refused there.
        std::string content;
        (void)FileIo::readToEnd(fd.get(), content);
        std::size_t position = 0;
        // One value is parsed from the start; text after it is not read, so "[1] x" loads one
        // record.
        JSONValue value = parseValue(content, position);
        // Build the new records aside so that a failure leaves data as it was.
        std::vector<JSONValue> records;
        // Append starts from a copy of the current records, so the old ones come first.
        if (append) records = data;
        // A top-level array is spread into records, "[]" adding none; any other value is one
        // record, and "[[1]]" gives the single record [1].
        if (auto* items = std::get_if<JSONArray>(&value)) {
            for (JSONValue& item : *items) records.push_back(std::move(item));
        } else {
            records.push_back(std::move(value));
        }
        data = std::move(records);
    } catch (const std::exception& e) {
        std::cerr << "Error loading from file: " << e.what() << '\n';
        return false;
    }
    return true;
}

JSONParser::JSONValue JSONParser::getObject(std::size_t index) const {
    if (index >= data.size()) throw std::out_of_range("Index out of range");
    return data[index];
}

JSONWrapper PythonLikeJSONParser::operator[](std::size_t index) const {
    if (index >= data.size()) throw std::runtime_error("Index out of bounds");
    return JSONWrapper(data[index]);
}

JSONWrapper JSONWrapper::operator[](const std::string& key) const {
    const auto& members = held<JSONParser::JSONObject>(value, "Cannot use string key on non-object type");
    auto found = members.find(key);
    // A missing key throws instead of adding an entry, unlike the map's own operator[].
    if (found == members.end()) throw std::runtime_error("Key '" + key + "' not found in object");
    return JSONWrapper(found->second);
}

JSONWrapper::operator std::string() const { return held<std::string>(value, "Cannot convert to string"); }

// A number written 2.0 is held as a double, so it fails here even though it is whole.
JSONWrapper::operator int() const { return held<int>(value, "Cannot convert to int"); }

JSONWrapper::operator JSONArrayWrapper() const {
    return JSONArrayWrapper(held<JSONParser::JSONArray>(value, "Value is not an array"));
}

JSONWrapper JSONArrayWrapper::operator[](std::size_t index) const {
    if (index >= items.size()) throw std::runtime_error("Array index out of bounds");
    return JSONWrapper(items[index]);
}
