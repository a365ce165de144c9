// The capture's one memory budget (ZUB1_CAPTURE_MEMORY_MB): everything the
// capture holds draws from it (connections with their reassembly buffers
// and header values being read, exchanges waiting for their answers or
// their page, pages, remembered DNS answers). Holders are grouped in pools,
// one per thread that can give memory back by cutting: each worker for its
// connections, the sequencer for its pages.
//
// Cutting starts a little below the budget (an eighth of it below), so
// that what one packet adds before its thread gets to cut cannot carry
// the whole past the budget. Then every thread whose pool holds more than
// its equal share of that mark cuts its oldest holders until it holds no
// more than the share: once each pool is within its share the whole is
// below the mark. A thread can only cut while it runs, though: when a
// worker that holds more than its share waits for packets, the others
// would grow up to their shares beside it. So while the workers'
// connections alone are over the mark, every worker cuts whatever its
// share. (What waits for the sequencer is not theirs to cut: the sequencer
// lets it go as it goes on, and the reading thread waits for it past the
// budget.)
#ifndef WQ5_LIBZUB1API_CAPTURE_BUDGET_H
#define WQ5_LIBZUB1API_CAPTURE_BUDGET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zub1sim {
namespace capture {

class Budget;

// One group of holders, cut by one thread.
class Pool {
public:
    explicit Pool(Budget& budget) : m_budget(budget) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void add(int64_t delta);
    int64_t used() const { return m_used.load(std::memory_order_relaxed); }
    Budget& budget() const { return m_budget; }

private:
    Budget& m_budget;
    std::atomic<int64_t> m_used{0};
};

class Budget {
public:
    explicit Budget(size_t limitBytes) : m_limit(static_cast<int64_t>(limitBytes)) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    int64_t limit() const { return m_limit; }
    int64_t used() const { return m_used.load(std::memory_order_relaxed); }
    int64_t peak() const { return m_peak.load(std::memory_order_relaxed); }
    // True when holders are to be cut.
    bool over() const { return used() > mark(); }
    // True when the whole is past the budget itself.
    bool full() const { return used() > m_limit; }

    void add(int64_t delta)
    {
        const int64_t now = m_used.fetch_add(delta, std::memory_order_relaxed) + delta;
        int64_t peak = m_peak.load(std::memory_order_relaxed);
        while (now > peak && !m_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }

    // The pools, added before the threads start; `connections` for those
    // of the workers.
    void addPool(const Pool* pool, bool connections)
    {
        m_pools.push_back(pool);
        if (connections) m_connectionPools.push_back(pool);
    }
    // True while the whole is over the mark and `pool` holds more than its
    // share, or, for a worker, while the workers' pools alone are over the
    // mark: its thread is to cut.
    bool mustCut(const Pool& pool) const
    {
        if (!over()) return false;
        if (pool.used() > mark() / static_cast<int64_t>(m_pools.empty() ? 1 : m_pools.size())) return true;
        int64_t connections = 0;
        bool mine = false;
        for (const Pool* other : m_connectionPools) {
            connections += other->used();
            mine = mine || other == &pool;
        }
        return mine && connections > mark();
    }

private:
    int64_t mark() const { return m_limit - m_limit / 8; }

    const int64_t m_limit;
    std::atomic<int64_t> m_used{0};
    std::atomic<int64_t> m_peak{0};
    std::vector<const Pool*> m_pools;  // set before the threads start
    std::vector<const Pool*> m_connectionPools;
};

inline void Pool::add(int64_t delta)
{
    m_used.fetch_add(delta, std::memory_order_relaxed);
    m_budget.add(delta);
}

// What one holder draws: set to its current size, given back when the
// holder goes. Without a pool it counts nothing (readers used alone, tests).
class Charge {
public:
    Charge() = default;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { set(0); }

    void attach(Pool& pool)
    {
        const size_t amount = m_amount;
        set(0);
        m_pool = &pool;
        set(amount);
    }
    void set(size_t amount)
    {
        if (m_pool != nullptr && amount != m_amount) {
            m_pool->add(static_cast<int64_t>(amount) - static_cast<int64_t>(m_amount));
        }
        m_amount = amount;
    }
    size_t amount() const { return m_amount; }

private:
    Pool* m_pool = nullptr;
    size_t m_amount = 0;
};

// The bytes a string holds on the heap (none while it fits in the object).
inline size_t heapBytes(const std::string& text)
{
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

}  // namespace capture
}  // namespace zub1sim

#endif
