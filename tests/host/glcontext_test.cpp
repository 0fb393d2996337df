// The hidden-window module on its own, in this process, for the situations that
// the test run does not reach: repeated registration and release, sizes other
// than 0x0, and sharing with a primary that holds no context.
#include "scripted/platform.h"
#include "glcontext/glcontext.h"
#include "tracing/trace.h"

#include <gtest/gtest.h>

namespace {

using trace::Destroy;
using trace::Join;
using trace::Lines;

class GLContextTest : public testing::Test {
  protected:
    void SetUp() override { Start({}); }
    void TearDown() override { ReleaseAll(); }

    // Starts from nothing held and no class registered, with a fresh trace.
    static void Start(const scripted::Script& script) {
        // Has to come before Reset: the globals may still hold handles from an earlier run, and
        // releasing them afterwards would put stray lines in the new trace.
        ReleaseAll();
        scripted::Reset(script);
        g_hInstance = scripted::Instance();
    }

    static void ReleaseAll() {
        g_secondaryContext.Destroy();
        g_primaryContext.Destroy();
        UnregisterDummyWindowClass();
    }

    // Joins all lines recorded since the last Start, so that a comparison also catches missing,
    // extra or reordered calls.
    static std::string Trace() {
        Lines lines;
        for (int i = 0; i < scripted::TraceSize(); ++i)
            lines.emplace_back(scripted::TraceLine(i));
        return trace::Text(lines);
    }
};

// The second call finds g_windowClassName set and returns early, hence a single line for two
// calls.
TEST_F(GLContextTest, SecondRegistrationMakesNoPlatformCall) {
    EXPECT_TRUE(RegisterDummyWindowClass());
    EXPECT_TRUE(RegisterDummyWindowClass());
    EXPECT_STREQ(g_windowClassName, "DummyWindowClassName");
    EXPECT_EQ(Trace(), trace::Text({trace::kRegister}));
}

TEST_F(GLContextTest, UnregisteringWhatIsNotRegisteredMakesNoPlatformCall) {
    UnregisterDummyWindowClass();
    EXPECT_EQ(g_windowClassName, nullptr);
    EXPECT_EQ(Trace(), "");
}

TEST_F(GLContextTest, ClassCanBeRegisteredAgainAfterUnregistering) {
    ASSERT_TRUE(RegisterDummyWindowClass());
    UnregisterDummyWindowClass();
    EXPECT_EQ(g_windowClassName, nullptr);
    // Adds no line, because the name is already null: four calls give three lines.
    UnregisterDummyWindowClass();
    EXPECT_TRUE(RegisterDummyWindowClass());
    EXPECT_EQ(Trace(), trace::Text({trace::kRegister, trace::kUnregister, trace::kRegister}));
}

TEST_F(GLContextTest, FailedRegistrationIsTriedAgain) {
    // Fails the first RegisterClassA only. The name goes back to null, so the next attempt reaches
    // the platform as call 2 and succeeds.
    Start({"RegisterClassA", 1});
    EXPECT_FALSE(RegisterDummyWindowClass());
    EXPECT_EQ(g_windowClassName, nullptr);
    EXPECT_TRUE(RegisterDummyWindowClass());
    EXPECT_EQ(Trace(), trace::Text({trace::Register(false), trace::kRegister}));
}

TEST_F(GLContextTest, CreateWithoutRegisteredClassFailsAndHoldsNothing) {
    GLContext context;
    EXPECT_FALSE(context.Create(0, 0, false));
    context.Destroy();
    // The class name appears as 0 because g_windowClassName is null. No release lines follow,
    // since no handle was obtained.
    EXPECT_EQ(Trace(), "CreateWindowExA(0, 0, \"\", 0x80000000, 0, 0, 0, 0, 0, 0, hinstance, 0) "
                       "= 0\n");
}

TEST_F(GLContextTest, CreatePassesTheSizeThrough) {
    ASSERT_TRUE(RegisterDummyWindowClass());
    GLContext context;
    EXPECT_TRUE(context.Create(640, 480, false));
    EXPECT_EQ(scripted::TraceLine(1),
              std::string("CreateWindowExA(0, \"DummyWindowClassName\", \"\", 0x80000000, 0, 0, "
                          "640, 480, 0, 0, hinstance, 0) = hwnd1"));
}

TEST_F(GLContextTest, SharingWithoutPrimaryContextFailsAndReleasesAll) {
    ASSERT_TRUE(RegisterDummyWindowClass());
    // The primary's null context is passed as 0. By then the secondary has its window, device
    // context and hglrc1, so all three must be given back.
    EXPECT_FALSE(g_secondaryContext.Create(0, 0, true));
    EXPECT_EQ(
        Trace(),
        trace::Text(Join(
            {{trace::kRegister}, trace::Create(1), {"wglShareLists(0, hglrc1) = 0"}, Destroy(1)})));
}

// Destroy nulls each handle as it releases it, so one set of release lines is expected.
TEST_F(GLContextTest, DestroyReleasesOnceHoweverOftenCalled) {
    ASSERT_TRUE(RegisterDummyWindowClass());
    {
        GLContext context;
        context.Destroy(); // Empty: nothing to release
        ASSERT_TRUE(context.Create(0, 0, false));
        context.Destroy();
        context.Destroy();
    } // and the destructor finds nothing either
    EXPECT_EQ(Trace(), trace::Text(Join({{trace::kRegister}, trace::Create(1), Destroy(1)})));
}

TEST_F(GLContextTest, DestructorReleasesWhatIsHeld) {
    ASSERT_TRUE(RegisterDummyWindowClass());
    {
        GLContext context;
        ASSERT_TRUE(context.Create(0, 0, false));
    }
    // The class is still registered here; TearDown unregisters it after the trace has been
    // compared.
    EXPECT_EQ(Trace(), trace::Text(Join({{trace::kRegister}, trace::Create(1), Destroy(1)})));
}

} // namespace
