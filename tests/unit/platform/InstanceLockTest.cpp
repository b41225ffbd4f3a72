// The instance lock: one holder per name, in XDG_RUNTIME_DIR.
#include <gtest/gtest.h>

#include <memory>

#include "platform/InstanceLock.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using torvane_test::ScopedEnv;
using torvane_test::TempDir;

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    auto first = std::make_unique<platform::InstanceLock>();
    ASSERT_EQ(first->Acquire("{GUID}"), platform::InstanceLock::Result::Acquired);
    platform::InstanceLock second;
    EXPECT_EQ(second.Acquire("{GUID}"), platform::InstanceLock::Result::AlreadyExists);
    platform::InstanceLock other;
    EXPECT_EQ(other.Acquire("{OTHER}"), platform::InstanceLock::Result::Acquired);
    first.reset();
    platform::InstanceLock third;
    EXPECT_EQ(third.Acquire("{GUID}"), platform::InstanceLock::Result::Acquired);
}

TEST(InstanceLock, UnusableFolderCannotCreate) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent/torvane");
    platform::InstanceLock lock;
    EXPECT_EQ(lock.Acquire("{GUID}"), platform::InstanceLock::Result::CannotCreate);
}
