// The supervision loop's table of states and events, checked without any
// process: every pair the loop can meet, and where it leads.
#include <gtest/gtest.h>

#include <ostream>

#include "felto.h"

namespace {

using S = LoopState;
using E = LoopEvent;
using A = LoopAction;

const char *name_of(S s) {
    static const char *const names[] = {"Launching", "Watching", "WatchingOnce", "Stopping",
                                        "Stopped",   "Left",     "GaveUp"};
    return names[static_cast<int>(s)];
}

const char *name_of(E e) {
    static const char *const names[] = {"Pass",       "StopAsked",  "Launched",  "LaunchedOnce", "ForkFailed",
                                        "RetriesSpent", "ChildAlive", "ChildGone", "Unstoppable"};
    return names[static_cast<int>(e)];
}

const char *name_of(A a) {
    static const char *const names[] = {"None",      "Launch", "Probe",  "Pause",
                                        "StopChild", "Leave",  "GiveUp", "ReportUnstoppable"};
    return names[static_cast<int>(a)];
}

struct Row {
    S state;
    E event;
    S next;
    A action;
};

void PrintTo(const Row &r, std::ostream *os) { *os << name_of(r.state) << " x " << name_of(r.event); }

// What the service does, pass by pass, as the table must say it.
const Row kRows[] = {
    // Nothing runs: a pass launches; a stop before any launch probes pid 0.
    {S::Launching, E::Pass, S::Launching, A::Launch},
    {S::Launching, E::StopAsked, S::Stopping, A::Probe},
    // A launch is followed by a pause, never by a probe in the same pass.
    {S::Launching, E::Launched, S::Watching, A::Pause},
    {S::Launching, E::LaunchedOnce, S::WatchingOnce, A::Pause},
    // A failed fork waits a pass and tries again, until the retries are spent.
    {S::Launching, E::ForkFailed, S::Launching, A::Pause},
    {S::Launching, E::RetriesSpent, S::GaveUp, A::GiveUp},
    // Watching: probe every pass; a gone child is relaunched one pass later.
    {S::Watching, E::Pass, S::Watching, A::Probe},
    {S::Watching, E::ChildAlive, S::Watching, A::Pause},
    {S::Watching, E::ChildGone, S::Launching, A::Pause},
    {S::Watching, E::StopAsked, S::Stopping, A::Probe},
    // WDT=0: one pass, then leave without a stop, unless a stop came first.
    {S::WatchingOnce, E::Pass, S::Left, A::Leave},
    {S::WatchingOnce, E::StopAsked, S::Stopping, A::Probe},
    // Stopping: signal while the child is there, probe again after each pass.
    {S::Stopping, E::ChildAlive, S::Stopping, A::StopChild},
    {S::Stopping, E::Pass, S::Stopping, A::Probe},
    {S::Stopping, E::ChildGone, S::Stopped, A::None},
    {S::Stopping, E::Unstoppable, S::Stopped, A::ReportUnstoppable},
};

class LoopTable : public ::testing::TestWithParam<Row> {};

TEST_P(LoopTable, PairLeadsToItsStateAndAction) {
    const Row &r = GetParam();
    LoopStep step = loop_transition(r.state, r.event);
    EXPECT_EQ(name_of(step.next), std::string(name_of(r.next)));
    EXPECT_EQ(name_of(step.action), std::string(name_of(r.action)));
}

INSTANTIATE_TEST_SUITE_P(Rows, LoopTable, ::testing::ValuesIn(kRows), [](const auto &info) {
    return std::string(name_of(info.param.state)) + "_" + name_of(info.param.event);
});

bool listed(S state, E event) {
    for (const Row &r : kRows)
        if (r.state == state && r.event == event) return true;
    return false;
}

// Whatever the loop meets that the table does not plan for, it stops the
// child and ends: it never turns on without an action, and never launches.
TEST(LoopTableSafety, UnplannedPairsOfLiveStatesStopTheChild) {
    const S live[] = {S::Launching, S::Watching, S::WatchingOnce, S::Stopping};
    for (S state : live) {
        for (int e = 0; e < kLoopEvents; ++e) {
            E event = static_cast<E>(e);
            if (listed(state, event)) continue;
            SCOPED_TRACE(std::string(name_of(state)) + " x " + name_of(event));
            LoopStep step = loop_transition(state, event);
            EXPECT_EQ(name_of(step.next), std::string("Stopping"));
            EXPECT_EQ(name_of(step.action), std::string("Probe"));
        }
    }
}

TEST(LoopTableSafety, OnlyTheEndStatesFinishTheLoop) {
    for (int s = 0; s < kLoopStates; ++s) {
        S state = static_cast<S>(s);
        bool end = state == S::Stopped || state == S::Left || state == S::GaveUp;
        EXPECT_EQ(loop_finished(state), end) << name_of(state);
    }
}

}  // namespace
