// JSON helpers of the REST client over cJSON. Member names match without regard to case;
// numbers from a server never convert with undefined behaviour.
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Norix {

struct JsonDelete {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;

// Null when text is not JSON (an empty text included).
JsonPtr ParseJson(const std::string& text);
// The formatted (indented) text of item; false when it cannot be printed.
bool PrintJson(const cJSON* item, std::string* out);

inline const cJSON* Member(const cJSON* object, const char* name) {
    return cJSON_GetObjectItem(object, name);
}

// Conversions of a JSON number; anything else reads as 0. Negative, non-finite and
// out-of-range values are clamped to the target type.
int IntOf(const cJSON* item);
int64_t Int64Of(const cJSON* item);
uint64_t Uint64Of(const cJSON* item);

// Member readers: a missing member leaves out as it was; a text is taken only from a
// JSON string, a number field reads 0 from a member of another type.
void TakeText(const cJSON* object, const char* name, std::string* out);
void TakeInt(const cJSON* object, const char* name, int* out);
void TakeInt64(const cJSON* object, const char* name, int64_t* out);
void TakeUint64(const cJSON* object, const char* name, uint64_t* out);

// Adds a number member; false when it cannot be made.
bool AddNumber(cJSON* object, const char* name, double value);
bool AddText(cJSON* object, const char* name, const std::string& value);
// Adds item (taking it over) as a member; false, with item freed, when it is null or
// cannot be added.
bool AddItem(cJSON* object, const char* name, cJSON* item);
// An array of strings; null when it cannot be made.
cJSON* TextArray(const std::string* texts, size_t count);

// The text with the values of "password", "token", "app_key" and "x-us-token" members
// replaced, printed on one line, for log lines. Text that is not JSON is returned as it is.
std::string RedactSecrets(const std::string& text);

}  // namespace Norix
