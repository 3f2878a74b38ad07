// cJSON with ownership, and a reader that checks member types as it goes.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

namespace devserver {

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Null when the text is not JSON.
JsonPtr ParseJson(const std::string& text);
std::string PrintJson(const cJSON* json);

// Adds an integer member; JSON numbers are doubles, exact up to 2^53.
void AddInt(cJSON* object, const char* name, int64_t value);
void AddString(cJSON* object, const char* name, const std::string& value);

// Reads members of one object by their exact names. An absent member leaves the target
// alone; a member of the wrong type (or a number that is not a whole number within 2^53)
// marks the reader failed. Reading from a non-object fails at once.
class JsonReader {
public:
    explicit JsonReader(const cJSON* object);

    void String(const char* name, std::string* out);
    void Int(const char* name, int64_t* out);
    void Int(const char* name, int* out);
    // Takes the member as it is (any type) for callers with their own rules; null if absent.
    const cJSON* Member(const char* name) const;
    void Fail() { ok_ = false; }
    bool ok() const { return ok_; }

private:
    const cJSON* object_;
    bool ok_;
};

// A whole number within the exactly representable range of a JSON number.
bool JsonWholeNumber(const cJSON* item, int64_t* out);

}  // namespace devserver
