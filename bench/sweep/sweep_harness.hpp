// The sweep harness: times one pass of a strategy over the whole tensor at one
// point (workers, n, slices, sink), after checking it. Each strategy's binary
// serves commands on standard input, one pass a command, so that the runner can
// interleave repetitions of strategies that live in different binaries:
//
//   pass <strategy> <workers> <n> <slices> <devnull|pipe|none> <verify|time>
//     -> ok <nanoseconds> <claims, or -1 when this pass cannot tell>
//           [<workers> <on_cpu_ns> <waiting_ns> <blocked_ns> <voluntary_switches>]
//     -> fail <reason>
//   list -> strategies <name> ...
//
// A verify pass writes its progress lines to memory and checks from them that
// every slice was visited exactly once; every pass checks every row against
// std::sort of the same bytes. A time counts only from a pass that passed.
//
// Where the workers' time went in a pass: each worker reads its own schedstat,
// CPU clock and voluntary context switches just before the clock starts and
// just after it stops, on the threads the pass runs on (thread_times.hpp);
// the five figures are their sums over the workers, left out of the reply for
// a strategy whose threads no call reaches one by one.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "discarding_buffer.hpp"
#include "failure_reason.hpp"
#include "line_tally.hpp"
#include "pristine_tensor.hpp"
#include "thread_times.hpp"
#include "worker_pool.hpp"

// The oracle of every pass: the pristine bytes with each row sorted by std::sort.
inline std::vector<unsigned char> rows_sorted_by_std_sort(const pristine_tensor& t)
{
    std::vector<unsigned char> sorted = t.pristine;
    for (auto row = sorted.begin(); row != sorted.end(); row += t.n) std::sort(row, row + t.n);
    return sorted;
}

// Empty when the pass sorted every row and, with a tally, visited every slice
// exactly once; otherwise what went wrong first.
inline std::string check_pass(const pristine_tensor& t, const std::vector<unsigned char>& expected,
                              const line_tally* tally, line_form form)
{
    if (tally) {
        if (!tally->malformed.empty()) return "unexpected progress line '" + tally->malformed.substr(0, 120) + "'";
        for (std::size_t s = 0; s < tally->visits.size(); ++s) {
            if (tally->visits[s] != 1)
                return "slice " + std::to_string(s) + " visited " + std::to_string(tally->visits[s]) + " times";
            if (form == line_form::slice_pairs && tally->finishes[s] != 1)
                return "slice " + std::to_string(s) + " finished " + std::to_string(tally->finishes[s]) + " times";
        }
    }
    if (std::memcmp(t.working.data(), expected.data(), t.working.size()) == 0) return "";
    const auto width = static_cast<std::size_t>(t.n);
    for (std::size_t r = 0; r * width < t.working.size(); ++r) {
        if (std::memcmp(t.working.data() + r * width, expected.data() + r * width, width) != 0)
            return "row " + std::to_string(r % width) + " of slice " + std::to_string(r / width) +
                   " is not its bytes in ascending order";
    }
    return "";
}

// One point, as the strategy sees it: the tensor to sort and the pool to run on.
struct pass_setup {
    long n = 0;
    long slices = 0;
    unsigned workers = 0;
    unsigned char* tensor = nullptr;
    worker_pool* pool = nullptr;  // at least workers threads, for strategies that use one
};

struct sweep_strategy {
    std::string name;
    line_form lines = line_form::none;
    bool uses_pool = false;
    std::function<void(const pass_setup&)> prepare;  // before the clock: set the scheduler's state
    std::function<void(const pass_setup&)> run;      // timed
    std::function<void(const pass_setup&)> finish;   // after the clock; may be empty
    // Chunks handed out in this pass, from its lines (null outside a verify
    // pass) or from what the strategy counted; -1 when it cannot tell.
    std::function<long(const pass_setup&, const line_tally*)> claims;
    // Runs read(index) once on each thread the pass runs on, untimed; empty
    // when the strategy's threads cannot be reached one by one.
    std::function<void(const pass_setup&, const std::function<void(unsigned)>& read)> each_worker;
};

// A scheduler's worker run once per pool thread, with the worker's index.
inline sweep_strategy pool_strategy(std::string name, line_form lines, std::function<void(const pass_setup&)> prepare,
                                    std::function<void(unsigned)> worker,
                                    std::function<long(const pass_setup&, const line_tally*)> claims)
{
    sweep_strategy s;
    s.name = std::move(name);
    s.lines = lines;
    s.uses_pool = true;
    s.prepare = std::move(prepare);
    s.run = [worker = std::move(worker)](const pass_setup& p) { p.pool->run(worker, p.workers); };
    s.claims = std::move(claims);
    s.each_worker = [](const pass_setup& p, const std::function<void(unsigned)>& read) {
        p.pool->run(read, p.workers);
    };
    return s;
}

// A strategy that runs on the calling thread alone.
inline void on_calling_thread(const pass_setup&, const std::function<void(unsigned)>& read) { read(0); }

struct pass_result {
    bool ok = false;
    long long nanoseconds = 0;
    long claims = -1;
    worker_times times;
    std::string reason;
};

// Where a timed pass's progress lines go: written to /dev/null, written to a
// pipe that a thread of the harness drains, or nowhere (standard output's
// buffer discards them: no write, no lock, only the line's making).
enum class sink { devnull, pipe, none };

class sweep_harness {
public:
    explicit sweep_harness(unsigned seed) : seed_(seed)
    {
        std::cout.flush();
        std::fflush(stdout);
        rest_fd_ = dup(1);
        null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }

    ~sweep_harness()
    {
        pool_.reset();
        if (drain_.joinable()) {
            close(pipe_write_);
            drain_.join();
            close(pipe_read_);
        }
        close(null_fd_);
        close(rest_fd_);
    }

    sweep_harness(const sweep_harness&) = delete;
    sweep_harness& operator=(const sweep_harness&) = delete;

    pass_result run_pass(const sweep_strategy& strategy, unsigned workers, long n, long slices, sink where,
                         bool verify)
    {
        pass_result result;
        if (tensor_.make(n, slices, seed_)) expected_ = rows_sorted_by_std_sort(tensor_);
        tensor_.restore();
        pass_setup setup{n, slices, workers, tensor_.data(), nullptr};
        try {
            if (strategy.uses_pool) setup.pool = &pool_of(workers);
        } catch (const std::exception& e) {
            result.reason = "cannot start " + std::to_string(workers) + " workers: " + failure_reason(e);
            return result;
        }

        int target = null_fd_;
        int capture = -1;
        try {
            if (verify) {
                capture = memfd_create("sweep_lines", MFD_CLOEXEC);
                if (capture < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
                target = capture;
            } else if (where == sink::pipe) {
                target = pipe_sink();
            }
            strategy.prepare(setup);
        } catch (const std::exception& e) {
            if (capture >= 0) close(capture);
            result.reason = "cannot prepare the pass: " + failure_reason(e);
            return result;
        }
        point_stdout_at(target);
        std::streambuf* const written = !verify && where == sink::none ? std::cout.rdbuf(&discard_) : nullptr;
        read_workers(strategy, setup, before_);
        const auto start = std::chrono::steady_clock::now();
        strategy.run(setup);
        const auto end = std::chrono::steady_clock::now();
        read_workers(strategy, setup, after_);
        if (written) std::cout.rdbuf(written);
        point_stdout_at(rest_fd_);
        if (strategy.finish) strategy.finish(setup);
        result.nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();

        line_tally tally;
        if (verify) {
            tally = tally_lines(read_all(capture), strategy.lines, slices, workers);
            close(capture);
        }
        const line_tally* seen = verify && strategy.lines != line_form::none ? &tally : nullptr;
        result.reason = check_pass(tensor_, expected_, seen, strategy.lines);
        result.claims = strategy.claims ? strategy.claims(setup, seen) : -1;
        if (strategy.each_worker) result.times = sum_worker_times(before_, after_, workers);
        result.ok = result.reason.empty();
        return result;
    }

private:
    // Each worker's own reading, into its slot of `into`.
    static void read_workers(const sweep_strategy& strategy, const pass_setup& setup, std::vector<thread_times>& into)
    {
        if (!strategy.each_worker) return;
        into.assign(setup.workers, thread_times{});
        strategy.each_worker(setup, [&into](unsigned index) {
            if (index < into.size()) into[index] = read_own_thread_times();
        });
    }

    // One pool for every worker count, as OpenMP keeps one: a pass on fewer
    // workers uses its first threads. Pools of their own per count made a
    // 15-worker pass wake threads that had slept through every pass at other
    // counts, and took up to 1.4 times an OpenMP region's time where, with
    // no other count in the block, it took 1.04 times.
    worker_pool& pool_of(unsigned workers)
    {
        if (!pool_ || pool_->size() < workers) {
            pool_.reset();
            pool_ = std::make_unique<worker_pool>(workers);
        }
        return *pool_;
    }

    static void point_stdout_at(int fd)
    {
        std::cout.flush();
        std::fflush(stdout);
        dup2(fd, 1);
    }

    // A pipe whose reader, a thread of the harness, reads and drops every byte.
    int pipe_sink()
    {
        if (!drain_.joinable()) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
            pipe_read_ = ends[0];
            pipe_write_ = ends[1];
            drain_ = std::thread([fd = pipe_read_] {
                static char buffer[1 << 16];
                for (;;) {
                    const ssize_t got = read(fd, buffer, sizeof buffer);
                    if (got == 0 || (got < 0 && errno != EINTR)) return;
                }
            });
        }
        return pipe_write_;
    }

    static std::string read_all(int fd)
    {
        struct stat info {};
        fstat(fd, &info);
        std::string text(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t got = pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        text.resize(done);
        return text;
    }

    unsigned seed_;
    pristine_tensor tensor_;
    std::vector<unsigned char> expected_;
    std::unique_ptr<worker_pool> pool_;
    std::vector<thread_times> before_;
    std::vector<thread_times> after_;
    int rest_fd_ = -1;
    discarding_buffer discard_;
    int null_fd_ = -1;
    int pipe_read_ = -1;
    int pipe_write_ = -1;
    std::thread drain_;
};

// Makes the strategy a command names when it is none of the fixed ones (a
// library loop with its settings in the name); empty name when it cannot.
using strategy_maker = std::function<sweep_strategy(const std::string&)>;

// Serves commands from `in`, one reply line each to `replies`, until the end of input.
inline void serve_sweep_commands(sweep_harness& harness, std::vector<sweep_strategy> strategies,
                                 const strategy_maker& make, std::istream& in, std::FILE* replies)
{
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command.empty()) continue;
        if (command == "list") {
            std::string names = "strategies";
            for (const auto& s : strategies) names += " " + s.name;
            std::fprintf(replies, "%s\n", names.c_str());
        } else if (command == "pass") {
            std::string name, sink_name, mode;
            long workers = 0, n = 0, slices = 0;
            words >> name >> workers >> n >> slices >> sink_name >> mode;
            auto found = std::find_if(strategies.begin(), strategies.end(),
                                      [&](const sweep_strategy& s) { return s.name == name; });
            if (found == strategies.end() && make) {
                sweep_strategy made = make(name);
                if (!made.name.empty()) found = strategies.insert(strategies.end(), std::move(made));
            }
            if (!words || found == strategies.end() || workers < 1 || workers > 4096 || n < 1 || slices < 0 ||
                (sink_name != "devnull" && sink_name != "pipe" && sink_name != "none") ||
                (mode != "verify" && mode != "time")) {
                std::fprintf(replies, "fail bad command '%s'\n", line.c_str());
            } else {
                const sink where = sink_name == "pipe" ? sink::pipe : sink_name == "none" ? sink::none : sink::devnull;
                const auto r = harness.run_pass(*found, static_cast<unsigned>(workers), n, slices, where,
                                                mode == "verify");
                if (r.ok && r.times.read)
                    std::fprintf(replies, "ok %lld %ld %u %lld %lld %lld %lld\n", r.nanoseconds, r.claims,
                                 r.times.threads, r.times.on_cpu_ns, r.times.waiting_ns, r.times.blocked_ns,
                                 r.times.voluntary_switches);
                else if (r.ok)
                    std::fprintf(replies, "ok %lld %ld\n", r.nanoseconds, r.claims);
                else
                    std::fprintf(replies, "fail %s\n", r.reason.c_str());
            }
        } else {
            std::fprintf(replies, "fail unknown command '%s'\n", command.c_str());
        }
        std::fflush(replies);
    }
}

// The main of every harness binary: [--seed N], then commands on standard
// input. Replies go to the standard output it was started with; file
// descriptor 1 itself becomes the sink of the workers' progress lines.
inline int sweep_main(int argc, char** argv, std::vector<sweep_strategy> strategies, const strategy_maker& make = {})
{
    unsigned seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        char* end = nullptr;
        if (arg == "--seed" && i + 1 < argc) {
            seed = static_cast<unsigned>(std::strtoul(argv[++i], &end, 10));
            if (*end == '\0') continue;
        }
        std::cerr << argv[0] << ": usage: " << argv[0] << " [--seed N] < commands\n";
        return 2;
    }
    std::FILE* replies = fdopen(dup(1), "w");
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
    {
        sweep_harness harness(seed);
        serve_sweep_commands(harness, std::move(strategies), make, std::cin, replies);
    }
    std::fclose(replies);
    return 0;
}
