// Minimum operating point requests in the BSP-argument area.
#include "support/driver_fixture.h"

#include "minopm.h"

namespace {

// Checks that the published minimum operating point follows the highest request of all users,
// never drops below 1 and signals an event only when it changes. SetUp creates the auto-reset
// event under the name the driver uses, so both share one kernel object. Signalled() polls without
// waiting and consumes the signal, so it must be called once per step.
class MinOpmTest : public DriverFixture {
protected:
    HANDLE event_ = nullptr;
    void SetUp() override
    {
        Boot();
        event_ = CreateEventW(NULL, FALSE, FALSE, u"SetMinOpm");
    }
    void TearDown() override
    {
        CloseHandle(event_);
        DriverFixture::TearDown();
    }
    bool Signalled() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
};

TEST_F(MinOpmTest, RequestsAndReleases)
{
    struct Step {
        const char* name;
        bool release = false;  // ReleaseMinOpm(user), else SetMinOpm(user, opm)
        DWORD user;
        BYTE opm = 0;
        BOOL result = TRUE;
        uint32_t published;
        bool signalled = false;
    };
    // The steps build on each other. Releasing user 1 leaves 7 from user 3 in force, so nothing
    // changes and no signal comes; releasing user 3 then drops the value to 1.
    const Step steps[] = {
        {.name = "request 5", .user = 1, .opm = 5, .published = 5, .signalled = true},
        {.name = "request 5 again", .user = 1, .opm = 5, .published = 5},
        {.name = "another user requests 7", .user = 3, .opm = 7, .published = 7, .signalled = true},
        {.name = "release while 7 is requested", .release = true, .user = 1, .published = 7},
        {.name = "release the only request above 1", .release = true, .user = 3, .published = 1, .signalled = true},
        {.name = "request 0 stays at 1", .user = 1, .opm = 0, .published = 1},
        {.name = "user out of range", .user = 8, .opm = 9, .result = FALSE, .published = 1},
        {.name = "release out of range", .release = true, .user = 200, .result = FALSE, .published = 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ClearLog();
        BOOL r = s.release ? ReleaseMinOpm(s.user) : SetMinOpm(s.user, s.opm);
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(memory().MinOpm(), s.published);
        EXPECT_EQ(Signalled(), s.signalled);
        char line[64];
        if (s.release) {
            snprintf(line, sizeof line, "ReleaseMinOpm(User = %u)", s.user);
        } else {
            snprintf(line, sizeof line, "SetMinOpm(User = %u, Opm = %u)", s.user, s.opm);
        }
        // The call is logged even when the user is out of range and the request is refused.
        EXPECT_TRUE(LogContains(line));
    }
    // The table keeps the 0 as requested although 1 is published, while a released entry goes back
    // to 1.
    EXPECT_EQ(memory().MinOpmRequest(1), 0);
    EXPECT_EQ(memory().MinOpmRequest(3), 1);
}

TEST_F(MinOpmTest, PublishedEvenWhenTheEventCannotBeCreated)
{
    // The new value is stored even though the call returns FALSE, so a failure here does not mean
    // the request was dropped.
    kernel().faults("CreateEvent", u"SetMinOpm").FailAtRate(1.0, 0);
    EXPECT_FALSE(SetMinOpm(1, 4));
    kernel().ClearFaults();
    EXPECT_EQ(memory().MinOpm(), 4u);
    EXPECT_TRUE(LogContains("CreateEvent(SETMINOPM) FAILED!!!"));
}

}  // namespace
