/*
 * Reads and writes JSON for the REST calls through cJSON. A caller parses an answer into a
 * JsonPtr, which frees the tree, then copies members out with the Take functions, which look a
 * member up and convert it. Bodies go the other way: the Add functions and TextArray build a tree
 * and PrintJson turns it into text. RedactSecrets masks a tree parsed for that purpose, so the
 * text passed in stays as it was.
 */
#include "rest/RestJson.h"

#include <strings.h>
#include <cmath>
#include <cstdlib>

namespace Norix {
namespace {

const char* const kSecretMembers[] = {"password", "token", "app_key", "x-us-token"};

bool IsSecretName(const char* name) {
    // Array elements carry no name.
    if (!name) return false;
    for (const char* secret : kSecretMembers) {
        if (strcasecmp(name, secret) == 0) return true;
    }
    return false;
}

void Redact(cJSON* item) {
    for (cJSON* child = item ? item->child : nullptr; child; child = child->next) {
        if (cJSON_IsString(child) && IsSecretName(child->string)) {
            cJSON_SetValuestring(child, "***");
        } else {
            Redact(child);
        }
    }
}

}  // namespace

JsonPtr ParseJson(const std::string& text) {
    return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()));
}

bool PrintJson(const cJSON* item, std::string* out) {
    char* text = cJSON_Print(item);
    if (!text) return false;
    out->assign(text);
    cJSON_free(text);
    return true;
}

int IntOf(const cJSON* item) {
    // cJSON already saturates valueint at the int range.
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

int64_t Int64Of(const cJSON* item) {
    if (!cJSON_IsNumber(item) || std::isnan(item->valuedouble)) return 0;
    const double value = std::trunc(item->valuedouble);
    // The double nearest to INT64_MAX is 2^63, one past the range, so the upper test includes
    // equality; -2^63 is itself a valid int64_t, so the lower test does not.
    if (value >= 9223372036854775808.0) return INT64_MAX;
    if (value < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

uint64_t Uint64Of(const cJSON* item) {
    // Written as a negated comparison so that NaN, for which > is false, gives 0 as well.
    if (!cJSON_IsNumber(item) || !(item->valuedouble > 0)) return 0;
    if (item->valuedouble >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(item->valuedouble);
}

void TakeText(const cJSON* object, const char* name, std::string* out) {
    const cJSON* item = Member(object, name);
    if (cJSON_IsString(item) && item->valuestring) out->assign(item->valuestring);
}

void TakeInt(const cJSON* object, const char* name, int* out) {
    if (const cJSON* item = Member(object, name)) *out = IntOf(item);
}

void TakeInt64(const cJSON* object, const char* name, int64_t* out) {
    if (const cJSON* item = Member(object, name)) *out = Int64Of(item);
}

void TakeUint64(const cJSON* object, const char* name, uint64_t* out) {
    if (const cJSON* item = Member(object, name)) *out = Uint64Of(item);
}

bool AddNumber(cJSON* object, const char* name, double value) {
    return cJSON_AddNumberToObject(object, name, value) != nullptr;
}

bool AddText(cJSON* object, const char* name, const std::string& value) {
    return cJSON_AddStringToObject(object, name, value.c_str()) != nullptr;
}

bool AddItem(cJSON* object, const char* name, cJSON* item) {
    // On success object owns item, and a caller may go on filling it through its own pointer.
    if (item && cJSON_AddItemToObject(object, name, item)) return true;
    cJSON_Delete(item);
    return false;
}

cJSON* TextArray(const std::string* texts, size_t count) {
    cJSON* array = cJSON_CreateArray();
    for (size_t i = 0; array && i < count; ++i) {
        cJSON* item = cJSON_CreateString(texts[i].c_str());
        // The item is not in the array yet, so deleting the array alone would leak it.
        if (!item || !cJSON_AddItemToArray(array, item)) {
            cJSON_Delete(item);
            cJSON_Delete(array);
            return nullptr;
        }
    }
    return array;
}

std::string RedactSecrets(const std::string& text) {
    JsonPtr root = ParseJson(text);
    if (!root) return text;
    Redact(root.get());
    char* printed = cJSON_PrintUnformatted(root.get());
    // An empty text is returned here rather than the input, which still holds the unmasked values.
    if (!printed) return std::string();
    std::string out(printed);
    cJSON_free(printed);
    return out;
}

}  // namespace Norix
