/*
 * Checks the sweep harness from its parts up to its replies: first the tally of progress lines,
 * the claim counts and the row oracle on hand-made input, then whole passes through run_pass, then
 * the text that serve_sweep_commands prints. The whole passes run strategies built here with
 * pool_strategy: cursor_loop sorts slices with a chosen fault, and idle_loop only sleeps or spins
 * so that its worker times are predictable. The state of cursor_loop is static and reset by its
 * prepare step, so its passes must run one after another.
 */
#include "sweep_harness.hpp"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "loop_claims.hpp"
#include "progress_line.hpp"

namespace {

TEST(SweepLines, ChecksVisitsFromEachLineForm)
{
    // Each text is read as the output of 2 workers over 3 slices, so thread 2 and slice 3 are the
    // first numbers out of range.
    const struct {
        const char* what;
        line_form form;
        const char* text;
        const char* problem;  // what check_pass reports first; "" for none
    } cases[] = {
        {"pairs", line_form::slice_pairs,
         "Thread 0 START slice 0\nThread 0 FINISH slice 0\nThread 1 START slice 2\nThread 0 START slice 1\n"
         "Thread 1 FINISH slice 2\nThread 0 FINISH slice 1\n",
         ""},
        {"pairs, a slice twice", line_form::slice_pairs,
         "Thread 0 START slice 0\nThread 0 FINISH slice 0\nThread 0 START slice 1\nThread 0 FINISH slice 1\n"
         "Thread 1 START slice 1\nThread 1 FINISH slice 1\nThread 1 START slice 2\nThread 1 FINISH slice 2\n",
         "slice 1 visited 2 times"},
        {"pairs, a slice never", line_form::slice_pairs,
         "Thread 0 START slice 0\nThread 0 FINISH slice 0\nThread 1 START slice 2\nThread 1 FINISH slice 2\n",
         "slice 1 visited 0 times"},
        {"pairs, no finish", line_form::slice_pairs,
         "Thread 0 START slice 0\nThread 0 FINISH slice 0\nThread 0 START slice 1\nThread 1 START slice 2\n"
         "Thread 1 FINISH slice 2\n",
         "slice 1 finished 0 times"},
        {"pairs, worker beyond the pool", line_form::slice_pairs, "Thread 2 START slice 0\n",
         "unexpected progress line 'Thread 2 START slice 0'"},
        {"pairs, slice beyond the tensor", line_form::slice_pairs, "Thread 0 START slice 3\n",
         "unexpected progress line 'Thread 0 START slice 3'"},
        {"pairs, trailing text", line_form::slice_pairs, "Thread 0 START slice 0x\n",
         "unexpected progress line 'Thread 0 START slice 0x'"},
        {"adaptive", line_form::adaptive,
         "Thread 1 ADAPTIVE slice 0 chunk=2\nThread 1 ADAPTIVE slice 1 chunk=2\nThread 0 ADAPTIVE slice 2 chunk=1\n",
         ""},
        {"one per slice", line_form::one_per_slice,
         "Thread 1 slice 2\nThread 0 slice 0\nThread 0 slice 1\n", ""},
        {"window chunks", line_form::chunk_ranges,
         "Thread 0 gets slice chunk [0, 1] | cwnd=1 | in_flight=1 | ewma_raw=0\n"
         "Thread 1 gets slice chunk [2, 2] | cwnd=2 | in_flight=1 | ewma_raw=3.5\n",
         ""},
        {"library chunks", line_form::chunk_ranges, "Thread 1 gets slice chunk [0, 2]\n", ""},
        {"chunks overlapping", line_form::chunk_ranges,
         "Thread 0 gets slice chunk [0, 1]\nThread 1 gets slice chunk [1, 2]\n", "slice 1 visited 2 times"},
        {"chunk backwards", line_form::chunk_ranges, "Thread 0 gets slice chunk [2, 0]\n",
         "unexpected progress line 'Thread 0 gets slice chunk [2, 0]'"},
        {"another form's line", line_form::one_per_slice, "Thread 0 START slice 0\n",
         "unexpected progress line 'Thread 0 START slice 0'"},
    };
    pristine_tensor t(4, 3, 7);
    const std::vector<unsigned char> expected = rows_sorted_by_std_sort(t);
    // With the rows already right, the byte comparison passes and any problem reported comes from
    // the tally alone.
    t.working = expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const line_tally tally = tally_lines(c.text, c.form, 3, 2);
        // check_pass reports a malformed line before it looks at counts, so the "0x" case names
        // the line and not slice 0 as unvisited. Missing finishes count as a problem only for
        // slice_pairs.
        EXPECT_EQ(check_pass(t, expected, &tally, c.form), c.problem);
    }
}

TEST(SweepLines, ClaimsReadFromTheLines)
{
    // A chunk of 3 shows as three lines that each say chunk=3. These five lines are therefore
    // three claims: slices 0 to 2, slice 3, and slice 4.
    const line_tally adaptive =
        tally_lines("Thread 0 ADAPTIVE slice 0 chunk=3\nThread 0 ADAPTIVE slice 1 chunk=3\n"
                    "Thread 0 ADAPTIVE slice 2 chunk=3\nThread 1 ADAPTIVE slice 3 chunk=1\n"
                    "Thread 0 ADAPTIVE slice 4 chunk=1\n",
                    line_form::adaptive, 5, 2);
    EXPECT_EQ(claims_adaptive_walk(&adaptive), 3);

    // START lines alone are enough here, because check_pass, which would demand the finishes, is
    // not called. Seven visits make 3 chunks of at most 3 slices (3, 3, 1) and 4 chunks of at most
    // 2 (2, 2, 2, 1).
    std::string pairs;
    for (int s = 0; s < 7; ++s) pairs += "Thread 0 START slice " + std::to_string(s) + "\n";
    const line_tally fixed = tally_lines(pairs, line_form::slice_pairs, 7, 1);
    EXPECT_EQ(claims_one_per_visit(&fixed), 7);
    EXPECT_EQ(claims_fixed_chunks(&fixed, 3), 3);
    EXPECT_EQ(claims_fixed_chunks(&fixed, 2), 4);

    const line_tally chunks = tally_lines("Thread 0 gets slice chunk [0, 99]\nThread 1 gets slice chunk [100, 149]\n",
                                          line_form::chunk_ranges, 150, 2);
    EXPECT_EQ(claims_chunk_lines(&chunks), 2);
    // A timed pass has no tally and hands the claims function null, which must come back as -1,
    // "cannot tell".
    EXPECT_EQ(claims_chunk_lines(nullptr), -1);
}

TEST(SweepTensor, OracleNamesTheFirstUnsortedRow)
{
    pristine_tensor t(5, 4, 3);
    const std::vector<unsigned char> expected = rows_sorted_by_std_sort(t);
    t.restore();
    for (long s = 0; s < 4; ++s)
        if (s != 2) sort_rows_of_slice(t.data(), t.n, s);
    // The null tally leaves only the byte comparison. Rows are numbered across the tensor with 5
    // to a slice, so the first bad row is number 10: 10 / 5 gives slice 2 and 10 % 5 gives row 0.
    // This needs a seed whose bytes do not leave that row in order by chance.
    EXPECT_EQ(check_pass(t, expected, nullptr, line_form::none),
              "row 0 of slice 2 is not its bytes in ascending order");
    sort_rows_of_slice(t.data(), t.n, 2L);
    EXPECT_EQ(check_pass(t, expected, nullptr, line_form::none), "");
}

TEST(LoopClaims, FollowTheSchedulesRules)
{
    EXPECT_EQ(static_claims(5, 4), 4);
    EXPECT_EQ(static_claims(3, 4), 3);
    EXPECT_EQ(dynamic_claims(10, 3), 4);
    EXPECT_EQ(dynamic_claims(9, 3), 3);
    EXPECT_EQ(dynamic_claims(1, 100), 1);
    // Remaining 10: 5, 3, 1, 1; remaining 100 on 4 threads: 25, 19, 14, 11,
    // 8, 6, 5, 3, 3, 2, 1, 1, 1, 1.
    EXPECT_EQ(guided_claims(10, 2, 1), 4);
    EXPECT_EQ(guided_claims(100, 4, 1), 14);
    // The minimum chunk takes over once the share drops below 10: 25, 19, 14, 11, then 10, 10, 10,
    // and the last claim takes the 1 slice left.
    EXPECT_EQ(guided_claims(100, 4, 10), 8);
    EXPECT_EQ(guided_claims(7, 1, 1), 1);
}

// A loop over the slices on the harness's pool, in the scheduler's line
// form, with one fault chosen by `fault`.
enum class fault { none, skips_slice, repeats_slice, lines_without_sort, sort_without_lines };

// Must stay below the 40 slices of the passes that use it, or no fault would occur; the expected
// messages spell out the same number.
constexpr long faulty_slice = 3;

sweep_strategy cursor_loop(fault f)
{
    // Shared by all strategies this function returns, whatever their fault, which is safe only
    // while one pass runs at a time.
    static std::atomic<long> cursor{0};
    static unsigned char* data = nullptr;
    static long width = 0;
    static long count = 0;
    // The plain statics need no lock: they are written before the pool's release store wakes a
    // worker, which reads them after its acquire load of the same slot.
    auto prepare = [](const pass_setup& p) {
        cursor = 0;
        data = p.tensor;
        width = p.n;
        count = p.slices;
    };
    auto worker = [f](unsigned id) {
        // The atomic increment gives each slice to one worker. Each worker also draws one value
        // past the end before it stops, so 40 slices on 3 workers leave the cursor at 43, and the
        // next pass depends on prepare to zero it.
        for (long s; (s = cursor++) < count;) {
            // The second visit sorts rows already in order and changes no byte, so only the
            // progress lines can give it away.
            const int visits = f == fault::repeats_slice && s == faulty_slice ? 2 : 1;
            for (int v = 0; v < visits; ++v) {
                // Leaves out both the lines and the sort. A verify pass then names the visit
                // count, which check_pass tests before the rows.
                if (f == fault::skips_slice && s == faulty_slice) continue;
                const bool quiet = f == fault::sort_without_lines && s == faulty_slice;
                if (!quiet) write_progress_line(std::cout, "Thread ", id, " START slice ", s);
                if (f != fault::lines_without_sort || s != faulty_slice) sort_rows_of_slice(data, width, s);
                if (!quiet) write_progress_line(std::cout, "Thread ", id, " FINISH slice ", s);
            }
        }
    };
    auto claims = [](const pass_setup&, const line_tally* t) { return claims_one_per_visit(t); };
    return pool_strategy("cursor", line_form::slice_pairs, prepare, worker, claims);
}

TEST(SweepHarness, VerifyPassCatchesABrokenLoop)
{
    const struct {
        fault f;
        const char* verify_problem;
        const char* timed_problem;  // a timed pass sees only the rows
    } cases[] = {
        {fault::none, "", ""},
        {fault::skips_slice, "slice 3 visited 0 times", "row 0 of slice 3 is not its bytes in ascending order"},
        {fault::repeats_slice, "slice 3 visited 2 times", ""},
        {fault::lines_without_sort, "row 0 of slice 3 is not its bytes in ascending order",
         "row 0 of slice 3 is not its bytes in ascending order"},
        {fault::sort_without_lines, "slice 3 visited 0 times", ""},
    };
    // One harness serves all cases, so its pool is rebuilt once, from 1 thread to 3, and later
    // one-worker passes run on the first thread of the larger pool.
    sweep_harness harness(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.f));
        const sweep_strategy loop = cursor_loop(c.f);
        for (unsigned workers : {1u, 3u}) {
            // The sink has no effect in a verify pass, whose lines go to a memory file.
            const pass_result verified = harness.run_pass(loop, workers, 6, 40, sink::devnull, true);
            EXPECT_EQ(verified.reason, c.verify_problem);
            EXPECT_EQ(verified.ok, verified.reason.empty());
            for (const sink where : {sink::pipe, sink::none}) {
                const pass_result timed = harness.run_pass(loop, workers, 6, 40, where, false);
                EXPECT_EQ(timed.reason, c.timed_problem);
                EXPECT_EQ(timed.claims, -1);
            }
        }
    }
    const pass_result good = harness.run_pass(cursor_loop(fault::none), 2, 6, 40, sink::devnull, true);
    EXPECT_EQ(good.claims, 40);
    EXPECT_GT(good.nanoseconds, 0);
}

// More than a pipe holds (64 KiB): without the harness's reader the writers
// would block for ever, and the test would end at its timeout.
TEST(SweepHarness, PipeSinkIsDrained)
{
    sweep_harness harness(5);
    const sweep_strategy loop = cursor_loop(fault::none);
    for (int round = 0; round < 3; ++round) {
        // Two lines of at least 22 characters for each of 20000 slices make over 880,000 bytes a
        // pass. The later rounds reuse the pipe and reader thread that the first one started.
        const pass_result r = harness.run_pass(loop, 4, 2, 20000, sink::pipe, false);
        EXPECT_TRUE(r.ok) << r.reason;
    }
}

// A pass whose workers each sleep or spin for a few milliseconds, sorting
// nothing (the tensor of 0 slices is sorted as it is).
sweep_strategy idle_loop(bool spin)
{
    auto worker = [spin](unsigned) {
        if (!spin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        // Measured on the thread's own CPU clock, so time spent preempted does not count towards
        // the 5 ms.
        const long long until = clock_ns(CLOCK_THREAD_CPUTIME_ID) + 5000000;
        while (clock_ns(CLOCK_THREAD_CPUTIME_ID) < until) {
        }
    };
    // The empty prepare is required: run_pass calls it without a test, and an empty std::function
    // would throw and fail the pass.
    return pool_strategy(spin ? "spin" : "sleep", line_form::none, [](const pass_setup&) {}, worker,
                         [](const pass_setup&, const line_tally*) { return -1L; });
}

TEST(SweepWorkerTimes, EachWorkerReadsItselfAroundTheTimedPass)
{
    // A single worker is the calling thread itself; larger counts add threads of the pool, so both
    // kinds of reading are covered.
    const struct {
        bool spin;
        unsigned workers;
    } cases[] = {{false, 1}, {false, 3}, {true, 1}, {true, 2}};
    sweep_harness harness(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spin ? "spin" : "sleep") + ", " + std::to_string(c.workers) + " workers");
        const pass_result r = harness.run_pass(idle_loop(c.spin), c.workers, 4, 0, sink::devnull, false);
        ASSERT_TRUE(r.ok) << r.reason;
        ASSERT_TRUE(r.times.read);
        EXPECT_EQ(r.times.threads, c.workers);
        // Each worker's readings lie outside the timed pass, so its life spans it.
        EXPECT_GE(r.times.on_cpu_ns + r.times.waiting_ns + r.times.blocked_ns,
                  static_cast<long long>(c.workers) * r.nanoseconds);
        // A spinner is on a processor for its 5 ms of CPU time, a sleeper off
        // one and not runnable for its 5 ms of sleep, however long either
        // waits for a processor on a loaded machine.
        const long long each = 5000000;
        // The figures are sums over the workers: 3 sleepers must show at least 15 ms blocked, 2
        // spinners at least 10 ms on a processor.
        if (c.spin)
            EXPECT_GE(r.times.on_cpu_ns, static_cast<long long>(c.workers) * each);
        else
            EXPECT_GE(r.times.blocked_ns, static_cast<long long>(c.workers) * each);
    }
}

TEST(SweepWorkerTimes, ReplyCarriesThemWhereTheWorkersCanBeRead)
{
    sweep_strategy unreachable = idle_loop(false);
    // Commands find a strategy by the first matching name, so the copy needs a name of its own.
    unreachable.name = "unreachable";
    // Without each_worker, run_pass takes no readings and the reply ends after the claims.
    unreachable.each_worker = nullptr;
    sweep_harness harness(5);
    std::istringstream commands("pass sleep 2 4 0 devnull time\npass unreachable 2 4 0 devnull time\n");
    std::FILE* replies = std::tmpfile();
    ASSERT_NE(replies, nullptr);
    serve_sweep_commands(harness, {idle_loop(false), unreachable}, {}, commands, replies);
    // Moves back to the start, which a stream also needs between writing and reading.
    std::rewind(replies);
    char line[256];
    long long ns = 0, on_cpu = -1, waiting = -1, blocked = -1, switches = -1;
    long claims = 0;
    unsigned threads = 0;
    ASSERT_NE(std::fgets(line, sizeof line, replies), nullptr);
    EXPECT_EQ(std::sscanf(line, "ok %lld %ld %u %lld %lld %lld %lld", &ns, &claims, &threads, &on_cpu, &waiting,
                          &blocked, &switches),
              7)
        << line;
    EXPECT_EQ(threads, 2u);
    // Each sleeping worker gave up its processor at least once.
    EXPECT_GE(switches, 2) << line;
    ASSERT_NE(std::fgets(line, sizeof line, replies), nullptr);
    // Only two conversions succeed because the line ends after the claims; a reply with worker
    // times would give 3.
    EXPECT_EQ(std::sscanf(line, "ok %lld %ld %u", &ns, &claims, &threads), 2) << line;
    std::fclose(replies);
}

}  // namespace
