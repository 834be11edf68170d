#pragma once
// A fixture whose expensive setting (keyrings, servers) is made once per test
// program by the first test that needs it. Failures while it is made fail
// that test and every later one; made in a suite set-up, they would only
// show as skipped tests.

#include <gtest/gtest.h>

#include <memory>

namespace security_test {

template <class World, void (*Build)(World&)>
class WorldTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    held().reset();
    ready() = false;
  }
  void SetUp() override { ASSERT_TRUE(ready()) << "the test setting could not be made"; }

  World& w = made();

 private:
  static std::unique_ptr<World>& held() {
    static std::unique_ptr<World> world;
    return world;
  }
  static bool& ready() {
    static bool is_ready = false;
    return is_ready;
  }
  static World& made() {
    if (!held()) {
      held() = std::make_unique<World>();
      Build(*held());
      ready() = !::testing::Test::HasFailure();
    }
    return *held();
  }
};

}  // namespace security_test
