// The debounce bookkeeping of both watchers, on a clock the test moves by hand.
#include "platform/debounce.h"

#include <gtest/gtest.h>

#include <vector>

namespace portrayer::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reported {
    FsEventKind kind;
    std::filesystem::path path;
    int watch;
    bool operator==(const Reported&) const = default;
};

std::vector<Reported> due(DebouncedEvents& events, Clock::time_point now) {
    std::vector<Reported> out;
    for (auto& d : events.take_due(now)) out.push_back({d.kind, d.path, d.watch});
    return out;
}

constexpr auto kDelay = 5000ms;
const Clock::time_point t0{};

TEST(DebouncedEvents, EachChangeStartsTheDelayAgainAndCreatedStaysCreated) {
    DebouncedEvents events{kDelay, {}};
    events.created("a.jpg", 1, t0);
    events.written("a.jpg", 1, t0 + 3s);
    events.written("b.jpg", 1, t0 + 4s);
    EXPECT_EQ(events.next_deadline(), t0 + 8s);  // b: written at 4 s
    EXPECT_TRUE(due(events, t0 + 7999ms).empty());
    // In the order their delays ended; each once.
    EXPECT_EQ(due(events, t0 + 9s), (std::vector<Reported>{{FsEventKind::created, "a.jpg", 1},
                                                           {FsEventKind::written, "b.jpg", 1}}));
    EXPECT_TRUE(due(events, t0 + 60s).empty());
    EXPECT_FALSE(events.next_deadline().has_value());

    // A file created again after a write waits as created.
    events.written("c.jpg", 1, t0);
    events.created("c.jpg", 1, t0 + 1s);
    EXPECT_EQ(due(events, t0 + 6s), (std::vector<Reported>{{FsEventKind::created, "c.jpg", 1}}));
}

TEST(DebouncedEvents, RemovedFilesAreForgottenAndRenamedOnesTakeTheirEventAlong) {
    DebouncedEvents events{kDelay, {}};
    events.created("brief.jpg", 1, t0);
    events.removed("brief.jpg");
    events.removed("never-seen.jpg");

    // Written under a temporary name, renamed within the delay: reported under the final name,
    // its delay started again by the rename.
    events.created("photo.jpg.part", 1, t0);
    std::optional<FsEventKind> carried = events.renamed_from("photo.jpg.part");
    EXPECT_EQ(carried, FsEventKind::created);
    events.renamed_to("photo.jpg", carried, 1, t0 + 2s);

    // A rename of a file that waits for nothing reports nothing.
    carried = events.renamed_from("quiet.jpg");
    EXPECT_FALSE(carried.has_value());
    events.renamed_to("renamed.jpg", carried, 1, t0 + 2s);

    EXPECT_TRUE(due(events, t0 + 6s).empty());
    EXPECT_EQ(due(events, t0 + 7s),
              (std::vector<Reported>{{FsEventKind::created, "photo.jpg", 1}}));
}

TEST(DebouncedEvents, AnEndedWatchDropsOnlyItsOwnEvents) {
    DebouncedEvents events{kDelay, {}};
    events.created("one/a.jpg", 1, t0);
    events.written("two/b.jpg", 2, t0);
    events.drop_watch(1);
    EXPECT_EQ(due(events, t0 + 5s),
              (std::vector<Reported>{{FsEventKind::written, "two/b.jpg", 2}}));
}

TEST(DebouncedEvents, WaitTimeIsRoundedUpAndAtMostAMinute) {
    struct Case {
        Clock::duration until_deadline;
        std::chrono::milliseconds wait;
    } cases[] = {
        {-1s, 0ms}, {0ms, 0ms}, {1us, 1ms}, {1500us, 2ms}, {5000ms, 5000ms}, {61s, 60000ms},
    };
    const Clock::time_point now = t0 + 1h;
    for (const auto& c : cases) {
        EXPECT_EQ(wait_time(now + c.until_deadline, now), c.wait)
            << std::chrono::duration_cast<std::chrono::microseconds>(c.until_deadline).count();
    }
}

}  // namespace
}  // namespace portrayer::platform
