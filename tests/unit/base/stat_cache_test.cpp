#include "base/stat_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <string>

namespace {

// A clock the test sets: its time passes only when the test moves it on.
struct SetClock {
    std::optional<timespec> present = timespec{1'800'000'000, 0};

    std::optional<timespec> now() const { return present; }

    void pass(long milliseconds) {
        present->tv_nsec += milliseconds * 1'000'000;
        present->tv_sec += present->tv_nsec / 1'000'000'000;
        present->tv_nsec %= 1'000'000'000;
    }
};

// A stat of a file that was last changed long ago: settled.
FileIdentity settledFile() {
    FileIdentity identity;
    identity.device = 7;
    identity.inode = 42;
    identity.mode = S_IFREG | 0644;
    identity.owner = 1000;
    identity.group = 1000;
    identity.size = 19;
    identity.modified = {1'700'000'000, 5};
    identity.changed = {1'700'000'000, 5};
    return identity;
}

// A stat of a file whose last change is stamped with the clock's present tick: it vouches for
// no contents until that tick has passed.
FileIdentity justChangedFile(const SetClock& clock) {
    FileIdentity identity = settledFile();
    identity.changed = *clock.present;
    return identity;
}

TEST(StatCache, EachRuleTrustsWhatItRememberedOnlyForTheFileItWasRememberedFrom) {
    struct Case {
        const char* change;
        void (*apply)(FileIdentity&);
        bool sameFileHolds;
        bool unchangedHolds;
    };
    const Case cases[] = {
        {"nothing", [](FileIdentity&) {}, true, true},
        {"written in place", [](FileIdentity& f) { f.size += 1; }, true, false},
        {"same size, new times", [](FileIdentity& f) { f.modified.tv_sec += 1; }, true, false},
        {"renamed over (new inode)", [](FileIdentity& f) { f.inode += 1; }, false, false},
        {"another device", [](FileIdentity& f) { f.device += 1; }, false, false},
        {"mode widened", [](FileIdentity& f) { f.mode |= 0066; }, false, false},
        {"handed to another owner", [](FileIdentity& f) { f.owner += 1; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        FileIdentity now = settledFile();
        c.apply(now);

        StatCache<StatRule::sameFile, int> descriptors(4);
        descriptors.remember("db/t.index", settledFile(), 3);
        const int* held = descriptors.find("db/t.index", now);
        EXPECT_EQ(held != nullptr, c.sameFileHolds);
        if (held != nullptr) {
            EXPECT_EQ(*held, 3);
        }

        StatCache<StatRule::unchanged, std::string> contents(4);
        contents.remember("db/d.tolmek.db", TakenStat::beforeRead(settledFile()), "t1");
        EXPECT_EQ(contents.find("db/d.tolmek.db", now) != nullptr, c.unchangedHolds);
        EXPECT_EQ(contents.find("db/other.tolmek.db", settledFile()), nullptr);
    }
}

TEST(StatCache, ContentsReadInTheTickOfTheirLastChangeAreNotRemembered) {
    SetClock clock;
    StatCache<StatRule::unchanged, std::string> contents(4);
    contents.remember("c", TakenStat::beforeRead(settledFile(), clock), "old");
    contents.remember("c", TakenStat::beforeRead(justChangedFile(clock), clock), "new");
    EXPECT_EQ(contents.find("c", justChangedFile(clock)), nullptr);
    EXPECT_EQ(contents.find("c", settledFile()), nullptr);  // the older reading went too
    EXPECT_EQ(contents.size(), 0u);

    // Settledness is what it was when asked, before the read: a stat that settles while the
    // file is read still vouches for nothing, since a change during the read keeps its identity.
    const FileIdentity changing = justChangedFile(clock);
    const TakenStat taken = TakenStat::beforeRead(changing, clock);
    EXPECT_FALSE(taken.settled);
    clock.pass(1);
    ASSERT_TRUE(changing.settled(clock));
    contents.remember("c", taken, "read meanwhile");
    EXPECT_EQ(contents.find("c", changing), nullptr);

    // A slot keeps its value but is doubted until a settled stat vouches for it.
    auto& slot = contents.slot("c");
    slot.value = "kept";
    EXPECT_FALSE(slot.vouch(TakenStat::beforeRead(justChangedFile(clock), clock)));
    EXPECT_FALSE(slot.holds(justChangedFile(clock)));
    EXPECT_TRUE(slot.vouch(TakenStat::beforeRead(settledFile(), clock)));
    EXPECT_TRUE(slot.holds(settledFile()));
    slot.doubt();
    EXPECT_FALSE(slot.holds(settledFile()));
    EXPECT_EQ(slot.value, "kept");

    // An open descriptor reads the file afresh: any stat of the same file vouches.
    StatSlot<StatRule::sameFile, int> descriptor;
    EXPECT_FALSE(descriptor.holds(settledFile()));  // nothing vouched yet
    descriptor.vouch(justChangedFile(clock));
    EXPECT_TRUE(descriptor.holds(settledFile()));

    // A clock that cannot be read settles nothing; the engine's own is the coarse real clock.
    clock.present.reset();
    EXPECT_FALSE(settledFile().settled(clock));
    FileIdentity nextHour = settledFile();
    nextHour.changed = *CoarseClock{}.now();
    nextHour.changed.tv_sec += 3600;
    EXPECT_FALSE(TakenStat::beforeRead(nextHour).settled);
    EXPECT_TRUE(TakenStat::beforeRead(settledFile()).settled);
}

TEST(StatCache, AtItsBoundItLetsGoOfEverythingAndForgetsByKeyOrPrefix) {
    StatCache<StatRule::sameFile, int> cache(3);
    cache.remember("db/a/1", settledFile(), 1);
    cache.remember("db/a/2", settledFile(), 2);
    cache.remember("db/b/1", settledFile(), 3);
    cache.remember("db/b/1", settledFile(), 4);  // a known key takes no room
    EXPECT_EQ(cache.size(), 3u);
    ASSERT_NE(cache.find("db/b/1", settledFile()), nullptr);
    EXPECT_EQ(*cache.find("db/b/1", settledFile()), 4);

    cache.remember("db/c/1", settledFile(), 5);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find("db/a/1", settledFile()), nullptr);

    cache.remember("db/a/1", settledFile(), 1);
    cache.remember("db/a/2", settledFile(), 2);
    cache.forgetPrefixed("db/a/");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_NE(cache.find("db/c/1", settledFile()), nullptr);
    cache.forget("db/c/1");
    cache.forget("db/none");
    EXPECT_EQ(cache.size(), 0u);
    cache.remember("x", settledFile(), 9);
    cache.forgetPrefixed("");
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
