// Script texts that call the web page's functions: arguments are JSON literals, so nothing
// in them can end the call or start another statement.
#include <gtest/gtest.h>

#include "shell/PageScript.h"

namespace {

TEST(PageScriptTest, ArgumentsAreJsonLiterals) {
    const struct {
        QString function;
        QJsonArray arguments;
        QString script;
    } cases[] = {
        {"navPage", {}, "navPage()"},
        {"changeLang", {"zh-cn"}, "changeLang(\"zh-cn\")"},
        {"NorixDrage",
         {"folder", "/Users/a/My Folder"},
         "NorixDrage(\"folder\",\"/Users/a/My Folder\")"},
        {"NorixDrage",
         {"file", "/x/it's \"q\" </script><b>\\\n\u2028.txt"},
         "NorixDrage(\"file\",\"/x/it's \\\"q\\\" </script><b>\\\\\\n\u2028.txt\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PageCall(c.function, c.arguments), c.script) << c.script.toStdString();
    }
}

}  // namespace
