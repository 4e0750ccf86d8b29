// UtilizationMonitor: a smoothed reading of how many threads want the
// processors this process may use, scaled to the machine's processor count.
// By default a sample reads above the processor count exactly when the
// runnable threads that compete for this process's processors (other
// processes' threads queued on one of them and not of the SCHED_IDLE class),
// together with this process's own counted up to the number of its usable
// processors (the sampler left out), outnumber those processors: however many
// of this process's own threads are runnable, they alone are no overload.
//
// Between start() and stop() a sampler thread of the monitor's own reads the
// kernel's count of runnable threads (/proc/loadavg) every interval. While
// that count is within this process's usable processors and the sampler, no
// thread can wait for one of them, and the sample is that count as it is.
// Above it, the sampler reads the state, last processor and scheduling
// policy of every thread of the other processes (/proc/<pid>/task/<tid>/stat)
// and counts the runnable ones on this process's processors that are not
// SCHED_IDLE (which gives way to every other thread), and reads this
// process's own runnable threads (/proc/self/task) just before and after, to
// count them up to the usable processors (cpumon::runnable_competing); a
// process of one thread is read by its own stat text alone. It reads the
// other processes' threads no sooner than 19 times the processor time the
// last reading took, so that they take at most about 5% of one processor
// however many threads the machine holds (a scan of a few hundred threads
// takes a few milliseconds, so scans come tens of milliseconds apart); a
// sample between takes from the machine's count this process's own runnable
// threads and those the last reading found not competing, and counts no more
// other work than the last reading found: the machine's count and this
// process's own are read apart, and its woken waiters come and go in between,
// so a rise of other work waits for the next reading of every thread, while a
// fall shows at once. A rise that two samples in a row show is read at once,
// no sooner than 4 times the last reading's processor time after it (a
// fifth of a processor at most while such rises last). Of this process's
// threads it reads the states of those that started or ran within the last
// 100 samples (a second at 10 ms apart), not of every thread; it finds one
// that wakes after a longer sleep by its CPU clock, which it checks for every
// thread once in 20 samples, and until then counts it as it would another
// process's. The count is scaled by the machine's processors
// over the usable ones, so that "above the processor count" means more
// competing threads than the processors this process may use. It folds the
// count into the reading by
// cpumon::next_reading: it leaves itself out, takes the first sample (as soon
// as the sampler starts) as it is, smooths the later ones by an exponentially
// weighted moving average, and keeps the reading when a sample cannot be taken
// (a count that cannot be read, or no memory for the list of this process's
// threads); such a sample is counted, and the next one tries again.
//
// For measuring one measure against another, the environment variable
// CPUMON_MEASURE chooses what the sampler counts (cpumon::measure); unset or
// empty, it counts as described above.
#pragma once

#include <memory>
#include <optional>

class UtilizationMonitor {
public:
    // interval_ms: milliseconds between samples, at least 1. Under
    // measure::machine the sampler takes samples at that interval; under the
    // other measures no closer than cpumon::min_interval_ms apart.
    // rise_weight: the weight of a sample above the current reading, in (0, 1].
    // fall_weight: the weight of a sample at or below it, in (0, 1].
    // A heavier fall weight lets a reading drop back faster than it climbs.
    // Throws std::invalid_argument for a value outside its range, or for a
    // CPUMON_MEASURE that names no measure (the message quotes the value).
    UtilizationMonitor(unsigned int interval_ms, double rise_weight, double fall_weight);

    // Stops a running monitor.
    ~UtilizationMonitor();

    UtilizationMonitor(const UtilizationMonitor&) = delete;
    UtilizationMonitor& operator=(const UtilizationMonitor&) = delete;

    // start() and stop() may be called from any thread, any number of times,
    // also at once; each call finds the monitor running or stopped, never
    // half of either.

    // Starts the sampler; does nothing if it is running. Throws
    // std::system_error if its thread cannot be started.
    void start();

    // Ends the sampler without waiting out the interval; does nothing if it
    // is stopped.
    void stop();

    // 0.0 before the first sample, the last smoothed value after stop().
    // Lock-free: never waits for the sampler or for any caller.
    double getEwmaRawUtilization() const;

private:
    struct sampler;
    std::unique_ptr<sampler> sampler_;
};

namespace cpumon {

// What the sampler counts, as CPUMON_MEASURE names it:
//   competing (the default): the runnable threads of other processes on this
//     process's processors that are not SCHED_IDLE, plus this process's own,
//     the sampler left out, up to the usable processors, scaled to the
//     machine's processors; at least min_interval_ms apart;
//   beyond_own_waiters: the runnable threads of other processes, wherever
//     they run and whatever their class, plus this process's own, the
//     sampler left out, up to the processor count, at least min_interval_ms
//     apart (the measure before competing);
//   machine: the machine's whole runnable count, at the interval asked for
//     (the first release's measure);
//   machine_spaced: the machine's whole runnable count, at least
//     min_interval_ms apart;
//   own_run_time: the runnable threads of other processes plus this
//     process's own averaged over the interval between two samples (the time
//     each of its threads ran or waited for a processor, over the interval),
//     at least min_interval_ms apart: a waiter woken for a moment counts for
//     that moment, a worker that ran the whole interval counts as one. Like
//     the default it reads the threads that started or ran lately; one
//     watched anew after a long sleep counts from its next sample on.
enum class measure { beyond_own_waiters, machine, machine_spaced, own_run_time, competing };

// The measure a CPUMON_MEASURE value names; null or "" names the default.
// False, with `chosen` untouched, for any other text.
bool parse_measure(const char* text, measure& chosen);

// The shortest time between two samples under the measures other than
// machine: closer samples catch the moment a finished chunk wakes the whole
// waiting pool, and each may read the state of every thread of this process
// that ran lately.
inline constexpr unsigned int min_interval_ms = 10;

// The state letter of a /proc/<pid>/task/<tid>/stat text ("12 (a b) R 1 ...":
// 'R'). False, with `state` untouched, when the text does not parse.
bool parse_task_state(const char* stat_text, char& state);

// What a /proc/<pid>/task/<tid>/stat text says of a thread's scheduling.
struct task_sched {
    char state;     // 'R': running, or runnable and waiting for a processor
    int processor;  // the processor it last ran on, or is queued on
    int policy;     // its scheduling policy (SCHED_OTHER, SCHED_IDLE, ...)
};

// The state, last processor (field 39) and policy (field 41) of a stat text.
// False, with `sched` untouched, when the text does not parse.
bool parse_task_sched(const char* stat_text, task_sched& sched);

// The runnable threads that count under measure::competing: other processes'
// threads that compete for this process's `usable` processors, this
// process's own besides the sampler up to `usable`, both scaled by
// processors / usable, and the sampler itself, runnable while it reads, as
// one, as the machine's count holds it (next_reading leaves it out).
// `own_runnable` holds the sampler among this process's runnable threads.
double runnable_competing(double others_competing, double own_runnable, double usable, double processors);

// The runnable threads that count: those of other processes (the machine's
// count less this process's own), this process's own besides the sampler up
// to the processor count, and the sampler itself, runnable while it reads,
// as one, as the machine's count holds it (next_reading leaves it out).
// `own_runnable` holds the sampler among this process's runnable threads.
double runnable_beyond_own_waiters(double machine_runnable, double own_runnable, double processors);

// The runnable threads that count under measure::own_run_time: those of
// other processes (the machine's count less this process's runnable ones)
// plus this process's own threads' time running or waiting for a processor
// over the interval, both in ns (the average number of them runnable), and
// the sampler itself, runnable while it reads, as one, as the machine's count
// holds it.
double runnable_with_own_run_time(double machine_runnable, double own_runnable, double own_runnable_ns,
                                  double interval_ns);

// The time a thread ran and waited for a processor, from a
// /proc/<pid>/task/<tid>/schedstat text ("123 456 7": 123 + 456 ns). False,
// with `runnable_ns` untouched, when the text does not parse.
bool parse_schedstat(const char* schedstat_text, double& runnable_ns);

// The runnable-thread count of a /proc/loadavg text ("0.50 0.40 0.30 3/456
// 789": 3). False, with `runnable` untouched, when the text does not parse.
bool parse_runnable_threads(const char* loadavg_text, double& runnable);

// One smoothing step: current + weight * (sample - current), the weight being
// rise_weight for a sample above current and fall_weight otherwise.
double smooth_reading(double current, double sample, double rise_weight, double fall_weight);

// One sampling step: the reading that follows `previous` when the sampler read
// the raw runnable-thread count `runnable` (empty: the count could not be
// read). The sampler is itself runnable while it reads, so the sample is the
// count less one (never below 0). The first sample replaces the reading; later
// ones are smoothed into it; an unreadable one keeps it.
double next_reading(double previous, std::optional<double> runnable, bool first_sample, double rise_weight,
                    double fall_weight);

}  // namespace cpumon
