// The shared skip rule for missing tools: a skip on a developer's machine, a failure when CI
// requires every tool scripts/install-deps provides (KV_REQUIRE_TOOLS=1).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestSupport.h"

namespace {

void RequireMissingTool()
{
    KV_REQUIRE_TOOL("kv-no-such-tool");
}

TEST(ToolSkips, FailWhenToolsAreRequired)
{
    const char* old = std::getenv("KV_REQUIRE_TOOLS");
    const std::string saved = old ? old : "";
    setenv("KV_REQUIRE_TOOLS", "1", 1);
    EXPECT_FATAL_FAILURE(RequireMissingTool(), "needs the tool kv-no-such-tool");
    setenv("KV_REQUIRE_TOOLS", "0", 1);
    EXPECT_FALSE(kvtest::ToolsRequired());
    if (old)
        setenv("KV_REQUIRE_TOOLS", saved.c_str(), 1);
    else
        unsetenv("KV_REQUIRE_TOOLS");
}

}  // namespace
