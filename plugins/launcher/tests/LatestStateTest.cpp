// A state on its way to the window thread: what Offer hands over, what Take
// returns and what Forget lets through again, step by step.
#include "LatestState.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

TEST(LatestState, OneTaskOnItsWayTakesTheLatestState)
{
    launch::LatestState<int> state;
    struct Step {
        const char* name;
        char op;                  // 'o' Offer, 'r' Offer with repeats, 't' Take, 'f' Forget
        int value;                // offered or forgotten
        bool handOver;            // Offer: a task must be handed over
        std::optional<int> took;  // Take: the state taken
    };
    const Step steps[] = {
        {"first state", 'o', 1, true, {}},
        {"newer state, a task on its way", 'o', 2, false, {}},
        {"the task runs", 't', 0, false, 2},
        {"the same state again", 'o', 2, false, {}},
        {"the same state, every report counts", 'r', 2, true, {}},
        {"the task runs", 't', 0, false, 2},
        {"shown nowhere: forgotten", 'f', 2, false, {}},
        {"the same state goes again", 'o', 2, true, {}},
        {"the task runs", 't', 0, false, 2},
        // The task is about to forget what it took when a newer state and then
        // the one it took come: the next task takes that one.
        {"newer state", 'o', 3, true, {}},
        {"the taken state again", 'o', 2, false, {}},
        {"the first task forgets what it took", 'f', 2, false, {}},
        {"the next task runs", 't', 0, false, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        switch (step.op) {
        case 'o': EXPECT_EQ(state.Offer(step.value), step.handOver); break;
        case 'r': EXPECT_EQ(state.Offer(step.value, true), step.handOver); break;
        case 't': EXPECT_EQ(state.Take(), *step.took); break;
        case 'f': state.Forget(step.value); break;
        default: FAIL();
        }
    }
}

}  // namespace
