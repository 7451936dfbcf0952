// The process-level tests use the fixed ports 18792 and 18793 and post /shutdown to them: outside
// a private network namespace that would stop the developer's own light service. They refuse to run
// unless tests/e2e/in-netns started them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

class PrivateNetworkOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* marker = std::getenv("TALLYGLOW_TEST_NETNS");
    if (marker != nullptr && std::string_view(marker) == "1") return;
    std::fprintf(
        stderr,
        "These tests use the light service's fixed ports and must run in a private network "
        "namespace: tests/e2e/in-netns %s (ctest does this for you).\n",
        "build/test/tests/tallyglow_e2e_tests");
    std::exit(2);
  }
};

const auto* const guard = ::testing::AddGlobalTestEnvironment(new PrivateNetworkOnly);

}  // namespace
