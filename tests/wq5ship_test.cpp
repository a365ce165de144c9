// wq5ship's storing of a batch without a store: every line once, in order,
// however the store rejects rows or drops the connection before or after a
// commit (what tests/ship_test.py cannot bring about at will). The checks
// of records, COPY text and the rest are tested there, against PostgreSQL.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/wq5ship_lib.h"

namespace {

// A batch of `count` lines: files "a" (generation 1, then 2 from the
// middle on) and "b" by turns in stretches of three, 100 bytes each.
wq5ship::Batch makeBatch(size_t count)
{
    wq5ship::Batch batch;
    batch.files = {{"a", 1, {}, ""}, {"b", 1, {}, ""}, {"a", 2, {}, ""}};
    std::map<uint32_t, uint64_t> offsets;
    for (size_t i = 0; i < count; ++i) {
        wq5ship::Event event;
        event.file = (i / 3) % 2 == 1 ? 1 : i >= count / 2 ? 2 : 0;
        event.offset = offsets[event.file];
        event.end = offsets[event.file] += 100;
        batch.events.push_back(event);
    }
    return batch;
}

// A store that rejects any stretch with a row of `poison`, and drops the
// connection at its `dropAt`-th call (before or after the commit).
struct FakeStore : wq5ship::Store {
    wq5ship::Batch& batch;
    std::set<size_t> poison;
    int dropAt;
    bool afterCommit;
    int calls = 0;
    std::map<size_t, int> stored;
    std::vector<size_t> rejected;
    std::map<std::string, wq5ship::StoredPosition> positions;

    FakeStore(wq5ship::Batch& b, std::set<size_t> p, int d, bool a) : batch(b), poison(p), dropAt(d), afterCommit(a) {}
    Outcome store(size_t lo, size_t hi) override
    {
        const bool drop = ++calls == dropAt;
        if (drop && !afterCommit)
            return Retry;
        for (size_t i = lo; i < hi; ++i)
            if (poison.count(i) != 0 && batch.events[i].kind == wq5ship::Event::Row)
                return DataError;
        for (size_t i = lo; i < hi; ++i)
            ++stored[i];
        for (const wq5ship::Position& p : batch.positions(lo, hi))
            positions[p.file->name] = {p.file->generation, p.offset};
        return drop ? Retry : Stored;
    }
    bool recover(size_t& lo) override
    {
        lo = batch.firstUnstored(lo, positions);
        return calls < 100000;  // a loop that never ends: give up
    }
    // As the shipper does: a row is set aside, a line set aside that is
    // still rejected is passed over, and then nothing can change.
    bool reject(size_t at) override
    {
        wq5ship::Event& event = batch.events[at];
        if (event.kind == wq5ship::Event::Skipped)
            return false;
        rejected.push_back(at);
        event.kind = event.kind == wq5ship::Event::Row ? wq5ship::Event::Aside : wq5ship::Event::Skipped;
        return true;
    }
};

TEST(Wq5Ship, ABatchIsStoredOnceAroundRejectedRowsAndLostConnections)
{
    const struct {
        size_t count;
        std::set<size_t> poison;
        int dropAt;  // 0: never
        bool afterCommit;
    } cases[] = {
        {1, {}, 0, false},          {100, {}, 0, false},       {100, {0}, 0, false},
        {100, {99}, 0, false},      {100, {41, 42}, 0, false}, {100, {3, 50, 97}, 0, false},
        {1, {0}, 0, false},         {7, {0, 1, 2, 3, 4, 5, 6}, 0, false},
        {100, {}, 1, false},        {100, {}, 1, true},        {100, {60}, 3, true},
        {100, {60}, 4, false},      {5000, {1234}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " rows, " << c.poison.size() << " rejected, drop at "
                                          << c.dropAt << (c.afterCommit ? " after" : " before") << " a commit");
        wq5ship::Batch batch = makeBatch(c.count);
        FakeStore store(batch, c.poison, c.dropAt, c.afterCommit);
        ASSERT_TRUE(wq5ship::storeAll(store, 0, c.count));
        // Every event stored once, the rejected ones set aside on their own.
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(store.stored[i], 1) << "event " << i;
        EXPECT_EQ(std::set<size_t>(store.rejected.begin(), store.rejected.end()), c.poison);
        EXPECT_EQ(store.rejected.size(), c.poison.size());
        // Each rejected row takes two tries per halving at most.
        const size_t depth = static_cast<size_t>(std::ceil(std::log2(c.count)));
        EXPECT_LE(store.calls, static_cast<int>(1 + c.poison.size() * (2 * depth + 1) + (c.dropAt != 0)));
    }
}

}  // namespace
