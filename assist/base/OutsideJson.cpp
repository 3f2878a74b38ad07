#include "base/OutsideJson.h"

#include <cjson/cJSON.h>

#include <memory>
#include <string_view>
#include <unordered_set>

namespace {

struct CJsonDelete {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// Whether an object in `item`, or `item` itself, names a member twice. The depth is bounded
// by cJSON's nesting limit.
bool RepeatsAName(const cJSON* item) {
    std::unordered_set<std::string_view> names;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, item) {
        if (cJSON_IsObject(item) && !names.insert(member->string).second) return true;
        if (RepeatsAName(member)) return true;
    }
    return false;
}

}  // namespace

QJsonDocument ReadOutsideJson(const QByteArray& text) {
    std::unique_ptr<cJSON, CJsonDelete> tree(
        cJSON_ParseWithLength(text.constData(), static_cast<size_t>(text.size())));
    if (!tree || RepeatsAName(tree.get())) return QJsonDocument();
    // Freed before Qt reads the text, so that a large body never holds both trees at once.
    tree.reset();
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError ? document : QJsonDocument();
}
