/*
 * Wraps cJSON for parsing, printing and checked reading of objects. JsonReader reads members one
 * by one; the first of a wrong type clears ok_, after which Member finds nothing and later reads
 * leave their targets alone.
 */
#include "Json.h"

#include <cmath>
#include <limits>

namespace devserver {

namespace {
// Beyond this a double no longer holds every whole number.
constexpr double kMaxExact = 9007199254740992.0;  // 2^53
}

JsonPtr ParseJson(const std::string& text) {
    return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()));
}

std::string PrintJson(const cJSON* json) {
    char* text = cJSON_PrintUnformatted(json);
    if (!text) return std::string();
    std::string result(text);
    // The printed text belongs to cJSON's allocator, so it is copied and released here.
    cJSON_free(text);
    return result;
}

void AddInt(cJSON* object, const char* name, int64_t value) {
    cJSON_AddNumberToObject(object, name, static_cast<double>(value));
}

void AddString(cJSON* object, const char* name, const std::string& value) {
    cJSON_AddStringToObject(object, name, value.c_str());
}

// Accepts 5 and 5.0 but refuses 2.5, and leaves out untouched on refusal.
bool JsonWholeNumber(const cJSON* item, int64_t* out) {
    if (!cJSON_IsNumber(item)) return false;
    double value = item->valuedouble;
    if (!std::isfinite(value) || std::floor(value) != value || std::fabs(value) > kMaxExact) {
        return false;
    }
    *out = static_cast<int64_t>(value);
    return true;
}

JsonReader::JsonReader(const cJSON* object) : object_(object), ok_(cJSON_IsObject(object)) {}

const cJSON* JsonReader::Member(const char* name) const {
    return ok_ ? cJSON_GetObjectItemCaseSensitive(object_, name) : nullptr;
}

void JsonReader::String(const char* name, std::string* out) {
    const cJSON* item = Member(name);
    // An absent member is no error: the caller's default stays.
    if (!item) return;
    if (!cJSON_IsString(item)) {
        ok_ = false;
        return;
    }
    *out = item->valuestring;
}

void JsonReader::Int(const char* name, int64_t* out) {
    const cJSON* item = Member(name);
    if (item && !JsonWholeNumber(item, out)) ok_ = false;
}

void JsonReader::Int(const char* name, int* out) {
    // Starts from the current value, so an absent member passes the range check and is written
    // back unchanged.
    int64_t value = *out;
    Int(name, &value);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        ok_ = false;
        return;
    }
    *out = static_cast<int>(value);
}

}  // namespace devserver
