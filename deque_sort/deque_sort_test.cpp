/*
 * Drives the scheduler through its globals, first with one worker on the test's own thread, where
 * the order of slices is fixed, then with several at once, where only the result can be checked.
 * Each case sets the sizes, deals the chunks and points the tensor at its own bytes before a
 * worker runs. The progress lines tell which worker sorted which slice.
 */
#include "deque_sort.hpp"

#include "../tests/support/scheduler_harness.hpp"

namespace {

void set_up(int slice_count, int workers, int chunk)
{
    // The vector holds plain pointers, so the mutexes are deleted before clear drops them. The
    // queues are cleared too, because dealing appends to what is there.
    delete_queue_mutexes();
    queues.clear();
    qmutex.clear();
    slices = slice_count;
    k = workers;
    CHUNK = chunk;
    n = 2;
}

// Runs worker `id` alone on this thread and returns the slices it processed, in order.
std::vector<int> slices_processed_by(int id, std::vector<unsigned char>& bytes)
{
    tensor = bytes.data();
    stdout_capture capture;
    sort_slice_rows(id);
    const auto per_worker = check_slice_events(parse_slice_events(lines_of(capture.finish())), slices, k);
    return per_worker[static_cast<std::size_t>(id)];
}

// The queues, mutexes and CHUNK are globals that outlive a test, so each test frees them and puts
// CHUNK back to 2.
class DequeSort : public ::testing::Test {
protected:
    void TearDown() override
    {
        delete_queue_mutexes();
        queues.clear();
        qmutex.clear();
        CHUNK = 2;
    }
};

}  // namespace

TEST_F(DequeSort, DealsChunkStartsRoundRobin)
{
    set_up(500, 4, 2);
    deal_chunks_to_queues();
    ASSERT_EQ(queues.size(), 4u);
    // 250 chunks over 4 queues are 62 each with 2 left over, which go to queues 0 and 1.
    const std::size_t expected_sizes[] = {63, 63, 62, 62};
    for (int q = 0; q < 4; ++q) {
        const auto& queue = queues[static_cast<std::size_t>(q)];
        ASSERT_EQ(queue.size(), expected_sizes[q]);
        // Queue q starts at 2q and steps by 4 queues of 2 slices: queue 1 holds 2, 10, 18 and so
        // on.
        for (std::size_t i = 0; i < queue.size(); ++i) EXPECT_EQ(queue[i], 2 * q + 8 * static_cast<int>(i));
        EXPECT_NE(qmutex[static_cast<std::size_t>(q)], nullptr);
    }

    set_up(3, 4, 2);
    deal_chunks_to_queues();
    EXPECT_EQ(queues, (std::vector<std::deque<int>>{{0}, {2}, {}, {}}));
}

TEST_F(DequeSort, TakesOwnChunksFromTheFrontThenStealsFromTheBackScanningFromQueueZero)
{
    // 9 chunks of 2 over 4 queues: 0:{0,8,16} 1:{2,10} 2:{4,12} 3:{6,14}; slice 17 is clipped off.
    set_up(17, 4, 2);
    deal_chunks_to_queues();
    auto bytes = random_bytes(17 * 4, 3);
    // Worker 2 takes 4 and 12 from its own front, then steals 16, 8, 0 from queue 0, 10, 2 from
    // queue 1 and 14, 6 from queue 3.
    EXPECT_EQ(slices_processed_by(2, bytes),
              (std::vector<int>{4, 5, 12, 13, 16, 8, 9, 0, 1, 10, 11, 2, 3, 14, 15, 6, 7}));
    for (const auto& queue : queues) EXPECT_TRUE(queue.empty());
}

TEST_F(DequeSort, AWorkerWithAnEmptyQueueStealsUntilEveryQueueIsEmpty)
{
    set_up(5, 4, 2);  // 0:{0} 1:{2} 2:{4} 3:{}
    deal_chunks_to_queues();
    auto bytes = random_bytes(5 * 4, 4);
    EXPECT_EQ(slices_processed_by(3, bytes), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(DequeSort, OneWorkerTakesEveryChunkInOrder)
{
    set_up(7, 1, 3);
    deal_chunks_to_queues();
    auto bytes = random_bytes(7 * 4, 5);
    // The starts are 0, 3 and 6, and the last chunk is cut to slice 6 alone.
    EXPECT_EQ(slices_processed_by(0, bytes), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

namespace {

void check_concurrent_run(int width, int slice_count, int workers, int chunk)
{
    set_up(slice_count, workers, chunk);
    // Must follow set_up, which sets n to 2.
    n = width;
    deal_chunks_to_queues();
    auto bytes = random_bytes(static_cast<std::size_t>(slice_count * width * width), 6);
    // Sorting is in place, so the check needs a copy of the unsorted rows.
    const auto before = bytes;
    tensor = bytes.data();
    const auto lines = run_workers(sort_slice_rows, workers);
    check_slice_events(parse_slice_events(lines), slice_count, workers);
    for (const auto& queue : queues) EXPECT_TRUE(queue.empty());
    expect_rows_sorted_from(before, tensor, static_cast<std::size_t>(width), static_cast<std::size_t>(slice_count));
}

}  // namespace

TEST_F(DequeSort, ConcurrentWorkersSortEverySliceOnce)
{
    const struct {
        // Includes no slices at all, and 2 chunks for 8 workers, where six start with an empty
        // queue.
        int slices, workers, chunk;
    } cases[] = {{500, 4, 2}, {11, 4, 3}, {0, 4, 2}, {2, 8, 1}, {200, 16, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.slices << " slices, " << c.workers << " workers, chunk " << c.chunk);
        check_concurrent_run(2, c.slices, c.workers, c.chunk);
    }
}

TEST_F(DequeSort, StressRandomSizes)
{
    run_stress_rounds(
        [](const stress_sizes& s, std::mt19937&) { check_concurrent_run(s.n, s.slices, s.workers, s.chunk); });
}
