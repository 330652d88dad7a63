/*
 * Checks how connections are counted per peer, first on the bare counter PeerPlaces and then on
 * ConnectionPlaces, which holds one connection's share of a PeerLimits. The connection tests walk
 * through accept, begin_head, head_unfinished, head_done and admitted, and measure what the shared
 * limits still have free with places_free. The PeerLimits is declared outside the connection's
 * block where counts are wanted after the connection has gone. Places held by other connections of
 * the same peer are played by direct calls to take and give on the limits.
 */
#include "web/peer_places.h"

#include <gtest/gtest.h>

namespace tarvenix::web {
namespace {

using namespace std::chrono_literals;
using Unfinished = ConnectionPlaces::Unfinished;

// How many more places `peer` could take now; takes nothing.
std::size_t places_free(PeerPlaces& places, const std::string& peer) {
    // Counts by taking until refused and then giving the same number back, so the caller's counts
    // end as they were. With a limit of 2 and one place held, one take succeeds, the next is
    // refused, and n is 1. The cap of 1000 ends the loop if a counter never refuses.
    std::size_t n = 0;
    while (n < 1000 && places.take(peer)) ++n;
    for (std::size_t i = 0; i < n; ++i) places.give(peer);
    return n;
}

TEST(PeerPlaces, BoundsEachPeerOnItsOwnAndFreesWhatIsGivenBack) {
    PeerPlaces places(2);
    EXPECT_TRUE(places.take("10.0.0.1"));
    EXPECT_TRUE(places.take("10.0.0.1"));
    EXPECT_FALSE(places.take("10.0.0.1"));
    EXPECT_EQ(places_free(places, "10.0.0.2"), 2u);
    places.give("10.0.0.1");
    EXPECT_EQ(places_free(places, "10.0.0.1"), 1u);
    places.give("10.0.0.1");
    places.give("10.0.0.1");  // one more than it holds: no place is made up
    places.give("10.0.0.9");  // holds none
    // Had the surplus give been counted as a credit, three places would be free here instead of
    // two.
    EXPECT_EQ(places_free(places, "10.0.0.1"), 2u);
    EXPECT_EQ(places_free(places, "10.0.0.9"), 2u);
    // A limit of zero refuses even the first take.
    PeerPlaces none(0);
    EXPECT_FALSE(none.take("10.0.0.1"));
}

TEST(ConnectionPlaces, AcceptFollowsThePeerLimits) {
    // With a descriptor limit of 100 and a reserve of 4, descriptors 96 to 99 are held back from
    // peers: 95 is accepted and 96 is not. The small head and unadmitted limits let one or two
    // takes fill a peer.
    constexpr std::size_t kHeads = 1, kUnadmitted = 2, kReserve = 4, kLimit = 100;
    struct Case {
        const char* name;
        // In these cases the own machine passes both the reserve and the unadmitted limit, but its
        // heads are still counted against the head limit.
        bool own_machine;
        int fd;
        std::optional<std::size_t> limit;
        std::size_t unadmitted_held;  // by the peer's other connections
        std::size_t heads_held;
        bool accepted;
        // Separate from accepted, because a full set of head places does not refuse the
        // connection: it is accepted without a head place.
        bool head_counted;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"a peer with room", false, 10, kLimit, 0, 0, true, true},
             {"a peer just below the reserve", false, 95, kLimit, 0, 0, true, true},
             {"a peer on a reserved descriptor", false, 96, kLimit, 0, 0, false, false},
             {"a peer on the last descriptor", false, 99, kLimit, 0, 0, false, false},
             {"a peer with no descriptor limit", false, 100000, std::nullopt, 0, 0, true, true},
             {"the machine on a reserved descriptor", true, 99, kLimit, 0, 0, true, true},
             {"a peer with all its unadmitted places taken", false, 10, kLimit, 2, 0, false, false},
             {"the machine with all its unadmitted places taken", true, 10, kLimit, 2, 0, true, true},
             {"a peer with all its head places taken", false, 10, kLimit, 0, 1, true, false},
             {"the machine with all its head places taken", true, 10, kLimit, 0, 1, true, false},
         }) {
        PeerLimits limits(kHeads, kUnadmitted, kReserve);
        const std::string peer = c.own_machine ? "127.0.0.1" : "192.0.2.7";
        for (std::size_t i = 0; i < c.unadmitted_held; ++i) ASSERT_TRUE(limits.unadmitted.take(peer));
        for (std::size_t i = 0; i < c.heads_held; ++i) ASSERT_TRUE(limits.heads.take(peer));
        // What must be free before the connection is made and again after it is gone. The unsigned
        // subtractions cannot wrap, since no case holds more than the limit: at most 2 - 2 and 1 -
        // 1.
        const std::size_t unadmitted_free = kUnadmitted - c.unadmitted_held, heads_free = kHeads - c.heads_held;
        {
            ConnectionPlaces places(limits, peer, c.own_machine);
            EXPECT_EQ(places.accept(c.fd, c.limit), c.accepted) << c.name;
            EXPECT_EQ(places.head_counted(), c.head_counted) << c.name;
            // A refused connection and the own machine take no unadmitted place. The bool then
            // subtracts 0, so the full cases expect 0 - 0 rather than a wrapped value.
            bool takes_unadmitted = c.accepted && !c.own_machine;
            EXPECT_EQ(places_free(limits.unadmitted, peer), unadmitted_free - takes_unadmitted) << c.name;
            EXPECT_EQ(places_free(limits.heads, peer), heads_free - c.head_counted) << c.name;
        }
        // The block above has ended, so the connection's destructor must have returned what accept
        // took, and nothing more.
        EXPECT_EQ(places_free(limits.unadmitted, peer), unadmitted_free) << c.name << ": once gone";
        EXPECT_EQ(places_free(limits.heads, peer), heads_free) << c.name << ": once gone";
    }
}

// A head that does not come whole with the first read: a kept-alive connection's, or the first
// of one accepted while its peer's head places were all taken.
TEST(ConnectionPlaces, AHeadLeftUnfinishedNeedsAPlaceAndAPlacelessOneMustHurry) {
    const std::string peer = "192.0.2.7";
    struct Case {
        const char* name;
        bool placeless;             // its peer's one head place was taken at its accept
        bool full_when_unfinished;  // and is taken when the head turns out unfinished
        // What begin_head must answer when asked for 60s for the head under test.
        std::chrono::steady_clock::duration wait;
        Unfinished outcome;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"kept alive, with room", false, false, 60s, Unfinished::Wait},
             {"kept alive, its peer full", false, true, 60s, Unfinished::Close},
             {"placeless, a place came free", true, false, kPlacelessWait, Unfinished::WaitLonger},
             {"placeless, its peer still full", true, true, kPlacelessWait, Unfinished::Close},
         }) {
        // One head place means a single take fills the peer. The 16 unadmitted places and the zero
        // reserve keep the other limits from deciding the outcome.
        PeerLimits limits(1, 16, 0);
        if (c.placeless) {
            ASSERT_TRUE(limits.heads.take(peer));
        }
        ConnectionPlaces places(limits, peer, false);
        ASSERT_TRUE(places.accept(3, std::nullopt));
        if (!c.placeless) {  // its first request, counted from the accept
            EXPECT_EQ(places.begin_head(60s), 60s) << c.name;
            ASSERT_TRUE(places.head_counted());
            places.head_done();
        } else if (!c.full_when_unfinished) {
            // Frees the place taken above, but after the accept, so the connection stays placeless
            // until it asks again in head_unfinished.
            limits.heads.give(peer);
        }
        // Must come after head_done: until then the connection itself holds the peer's one place
        // and this take would fail.
        if (!c.placeless && c.full_when_unfinished) {
            ASSERT_TRUE(limits.heads.take(peer));
        }

        EXPECT_EQ(places.begin_head(60s), c.wait) << c.name;
        // begin_head takes no place, even with room. A place is sought once the head proves
        // unfinished.
        ASSERT_FALSE(places.head_counted()) << c.name;
        EXPECT_EQ(places.head_unfinished(), c.outcome) << c.name;
        EXPECT_EQ(places.head_counted(), c.outcome != Unfinished::Close) << c.name;
        places.head_done();
        EXPECT_FALSE(places.head_counted()) << c.name;
        // When the peer is full, the one place belongs to the test's own take, so 0 stay free:
        // head_done after a Close must not give back a place the connection never got.
        EXPECT_EQ(places_free(limits.heads, peer), c.full_when_unfinished ? 0u : 1u) << c.name;
        // The next head has the whole time, placeless or not.
        EXPECT_EQ(places.begin_head(60s), 60s) << c.name;
    }
    PeerLimits limits(1, 16, 0);
    ASSERT_TRUE(limits.heads.take(peer));
    ConnectionPlaces hurried(limits, peer, false);
    ASSERT_TRUE(hurried.accept(3, std::nullopt));
    // The placeless wait may shorten the caller's time-out but not lengthen it.
    EXPECT_EQ(hurried.begin_head(0s), 0s) << "a shorter header time-out still holds";
}

TEST(ConnectionPlaces, GivesEachPlaceBackOnce) {
    const std::string peer = "192.0.2.7";
    PeerLimits limits(1, 1, 0);
    {
        ConnectionPlaces places(limits, peer, false);
        ASSERT_TRUE(places.accept(3, std::nullopt));
        // Shares the limits with the first connection, so the single unadmitted place is already
        // gone and the accept is refused.
        ConnectionPlaces second(limits, peer, false);
        EXPECT_FALSE(second.accept(4, std::nullopt)) << "the one unadmitted place is taken";
        places.admitted();
        // Repeating admitted, like repeating head_done below, leaves the free count at the limit
        // of 1.
        places.admitted();
        EXPECT_EQ(places_free(limits.unadmitted, peer), 1u);
        places.head_done();
        places.head_done();
        EXPECT_EQ(places_free(limits.heads, peer), 1u);
        places.begin_head(60s);
        // Takes the head place again and keeps it to the end of the block, so the destructor has
        // one to return.
        ASSERT_EQ(places.head_unfinished(), Unfinished::Wait);
        EXPECT_EQ(places_free(limits.heads, peer), 0u);
    }
    EXPECT_EQ(places_free(limits.heads, peer), 1u) << "a connection that goes mid-head gives its place back";
    {
        // Goes without a call to admitted, which leaves the return of its unadmitted place to the
        // destructor.
        ConnectionPlaces unadmitted(limits, peer, false);
        ASSERT_TRUE(unadmitted.accept(3, std::nullopt));
    }
    EXPECT_EQ(places_free(limits.unadmitted, peer), 1u) << "and so does one that goes unadmitted";
}

}  // namespace
}  // namespace tarvenix::web
