// Minimum operating point requests in the BSP-argument area.
#include "../support/driver_fixture.h"

#include "minopm.h"

namespace {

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
        bool release;
        DWORD user;
        BYTE opm;
        BOOL result;
        uint32_t published;
        bool signalled;
    };
    const Step steps[] = {
        {"request 5", false, 1, 5, TRUE, 5, true},
        {"request 5 again", false, 1, 5, TRUE, 5, false},
        {"another user requests 7", false, 3, 7, TRUE, 7, true},
        {"release while 7 is requested", true, 1, 0, TRUE, 7, false},
        {"release the only request above 1", true, 3, 0, TRUE, 1, true},
        {"request 0 stays at 1", false, 1, 0, TRUE, 1, false},
        {"user out of range", false, 8, 9, FALSE, 1, false},
        {"release out of range", true, 200, 0, FALSE, 1, false},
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
        EXPECT_TRUE(LogContains(line));
    }
    EXPECT_EQ(memory().MinOpmRequest(1), 0);
    EXPECT_EQ(memory().MinOpmRequest(3), 1);
}

TEST_F(MinOpmTest, PublishedEvenWhenTheEventCannotBeCreated)
{
    sim::ce::KernelFaults faults;
    faults.createEvent = [](const std::u16string& name) { return name == u"SetMinOpm"; };
    kernel().SetFaults(faults);
    EXPECT_FALSE(SetMinOpm(1, 4));
    kernel().SetFaults({});
    EXPECT_EQ(memory().MinOpm(), 4u);
    EXPECT_TRUE(LogContains("CreateEvent(SETMINOPM) FAILED!!!"));
}

}  // namespace
