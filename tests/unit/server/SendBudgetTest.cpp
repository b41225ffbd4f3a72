// One budget for the unsent data of all connections: who is closed when it
// would be passed.
#include <gtest/gtest.h>

#include <vector>

#include "server/SendBudget.h"

// The arguments are each connection's unsent bytes, the sender, its addition and a budget of 1000.
// A total within budget closes nothing and gives share 0. Otherwise the share is the budget
// divided by the holders of unsent data, the sender counted with its addition. The largest holders
// are then closed, the first index among equals, until the rest fits. For example, {400,350,100,0}
// plus 200 makes 1050 over four holders, a share of 250, and closing the 400 is enough.
TEST(SendBudget, TheConnectionOverItsShareIsClosed) {
    struct Case {
        const char* what;
        std::vector<std::size_t> unsent;
        std::size_t sender;
        std::size_t adding;
        std::vector<std::size_t> closing;
        std::size_t share;
    } cases[] = {
        {"everything fits", {100, 200, 0}, 2, 700, {}, 0},
        {"a page alone may use the whole budget", {0}, 0, 1000, {}, 0},
        {"a page alone over the budget", {900}, 0, 101, {0}, 1000},
        {"the sender over its share", {100, 600, 0}, 1, 400, {1}, 500},
        {"a page that stopped reading makes room for one that reads",
         {900, 0, 0},
         1,
         300,
         {0},
         500},
        {"the largest first, only as many as needed", {400, 350, 100, 0}, 3, 200, {0}, 250},
        {"pages without unsent data do not dilute the share", {990, 0, 0, 0}, 0, 20, {0}, 1000},
        {"equal holders: the first of them", {450, 450, 0}, 2, 200, {0}, 333},
    };
    for (const Case& c : cases) {
        server::OverShare over = server::ConnectionsOverShare(c.unsent, c.sender, c.adding, 1000);
        EXPECT_EQ(over.closing, c.closing) << c.what;
        EXPECT_EQ(over.share, c.share) << c.what;
    }
}
