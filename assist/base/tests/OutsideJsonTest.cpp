#include "base/OutsideJson.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// The update document that a fuzz run found: Qt's own parser leaked the first "mac" object.
const char kFoundUpdateDocument[] = R"({"mac":{"version":"2.9.9","downloadUrl":"http:d"},)"
                                    R"("mac":{"version":"2.9.9","downloadUrl":"http:d"}})";

TEST(OutsideJson, AnObjectThatRepeatsANameAnywhereRefusesTheWholeText) {
    const QByteArray refused[] = {
        kFoundUpdateDocument,
        R"({"a":1,"a":1})",
        R"({"a":[1],"b":2,"a":[1]})",
        R"({"":{},"":{}})",
        R"({"a":1,"\u0061":2})",
        "{\"\\ud83d\\ude00\":1,\"\xf0\x9f\x98\x80\":2}",  // one name escaped, one in UTF-8
        R"({"a":{"b":{"c":[],"c":[]}}})",
        R"([1,{"x":null},[{"y":true,"y":false}]])",
        R"({"a":{"a":1},"b":{"c":{},"c":{}}})",
        // cJSON cuts a name at an escaped zero: refused rather than compared past it.
        R"({"a\u0000b":1,"a\u0000c":2})",
    };
    for (const QByteArray& text : refused) {
        EXPECT_TRUE(ReadOutsideJson(text).isNull()) << text.toStdString();
    }
}

TEST(OutsideJson, NamesRepeatedOnlyInOtherObjectsAreReadAsQtReadsThem) {
    const QByteArray read[] = {
        R"({"a":{"a":{"a":1}}})",
        R"([{"a":1},{"a":2}])",
        R"({"a":1,"A":2,"a ":3,"b":{"a":4}})",
        R"({"mac":{"version":"3.1.0","downloadUrl":"https://dl.example/a.dmg"}})",
        R"({"fileNames":["/tmp/a\u0000b"],"title":"\u00e9\ud83d\ude00"})",
        "[]",
        " {} ",
    };
    for (const QByteArray& text : read) {
        const QJsonDocument document = ReadOutsideJson(text);
        EXPECT_FALSE(document.isNull()) << text.toStdString();
        EXPECT_EQ(document, QJsonDocument::fromJson(text)) << text.toStdString();
    }
    EXPECT_EQ(ReadOutsideJson(R"({"n":[1]})").object().value("n").toArray(), QJsonArray({1}));
    // Deep, each level an object: every level is looked at, within cJSON's nesting limit.
    QByteArray deep;
    for (int i = 0; i < 999; ++i) deep += R"({"a":1,"b":)";
    deep += "{}" + QByteArray(999, '}');
    EXPECT_TRUE(ReadOutsideJson(deep).isObject());
    EXPECT_TRUE(ReadOutsideJson(deep.replace(R"("b":{})", R"("a":{})")).isNull());
}

TEST(OutsideJson, TextThatIsNoJsonDocumentIsRefused) {
    for (const QByteArray& text :
         {QByteArray(), QByteArray("{"), QByteArray("{}x"), QByteArray("not json"),
          QByteArray("[1,]"), QByteArray(R"({"a":"\ud800"})"), QByteArray("{}\0{}", 5)}) {
        EXPECT_TRUE(ReadOutsideJson(text).isNull()) << text.toStdString();
    }
}

// Under the address sanitizer the leak checker looks at this process when it ends: Qt's parser
// leaked 544 bytes for each such document, so a leak made here fails the test there.
TEST(OutsideJson, TheFoundUpdateDocumentLeavesNothingBehind) {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(ReadOutsideJson(kFoundUpdateDocument).isNull());
}

}  // namespace
