#pragma once
// Running independent pieces of work at the same time: each task but the last on a
// thread of its own, the last on the caller's thread. Used where consumers of the same
// samples (meters of different channels) share nothing, so every figure stays what a
// sequential run gives.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavik {

// Runs every task and returns when all have finished. A thread that cannot be started
// leaves its task to the caller's thread, so the work is always done. A task that throws
// (running out of memory, say) ends only itself; once every task has finished, the first
// such exception in task order is thrown again on the caller's thread.
void run_concurrently(std::span<const std::function<void()>> tasks);

// Cuts [0, count) into `parts` stretches as even as whole numbers allow (at least one, at
// most `count` when there is any) and runs `work(part, first, last)` on each at once, as
// run_concurrently runs its tasks.
void run_in_stretches(std::size_t count, std::size_t parts,
                      const std::function<void(std::size_t part, std::size_t first, std::size_t last)>& work);

// Runs each task on a thread of its own while the caller only waits, and returns when every
// task that started has finished. None, or what kept a thread from starting: that task and
// the ones after it are not run. Tasks must not throw.
std::optional<std::string> run_on_own_threads(std::span<const std::function<void()>> tasks);

// How many threads one job runs on: made once by what starts the job (a command, a folder
// batch, an album, a strip run) and handed down to every step of it that spreads work over
// threads (the measurement pass and its meters, the walk of the ADM automation, the strip's
// passes), which ask it instead of the machine. Under a budget of one core a step runs on
// the caller's thread alone; under more, on at most `cores` threads at once besides the
// caller's, which meanwhile only hands out the work or waits. Work cut into a fixed number
// of parts for its figures' sake (the rendered loudness meter's four) keeps its cut under
// any budget: the budget decides only how many threads take the parts. A batch that runs
// jobs side by side gives each a share, so that their threads do not multiply. A budget
// made without a count is one core: a step told nothing runs on the thread it is given.
struct WorkBudget {
    unsigned cores = 1;

    // The cores this process may run on (its affinity, as `taskset` sets it), at least 1:
    // the one place the machine is asked.
    static WorkBudget whole_process();
    // The share of each of `jobs` jobs run at once: the cores divided among them, at least 1.
    WorkBudget share(std::size_t jobs) const;
    bool operator==(const WorkBudget&) const = default;
};

}  // namespace tavik

namespace tavik {

// A stream of items worked on by several stages, each on a thread of its own: every stage
// sees every item, in order; a stage may wait until other stages have finished an item
// before it takes it. Items live in `slots` reusable places (item i in slot i % slots),
// and a slot is filled again only when every stage is done with its previous item, so
// memory is bounded however long the stream.
//
//   StagePipeline p(3);
//   auto a = p.add_stage([&](std::size_t slot, std::uint64_t item) { ... });
//   p.add_stage([&](std::size_t slot, std::uint64_t item) { ... }, {a});   // after a
//   p.run([&](std::size_t slot, std::uint64_t item) { return fill(slot); }); // false: end
//
// The producer runs on the caller's thread. Stages must not throw. When threads cannot be
// started, everything runs on the caller's thread, item by item, stages in the order they
// were added (which is an order that honours every "after").
class StagePipeline {
public:
    using Stage = std::function<void(std::size_t slot, std::uint64_t item)>;
    // Fills a slot with an item; false when there is none (the stream has ended).
    using Producer = std::function<bool(std::size_t slot, std::uint64_t item)>;

    explicit StagePipeline(std::size_t slots);
    // Adds a stage that takes an item only after the stages listed in `after` (ids
    // returned by earlier calls) have finished it. Returns the stage's id.
    std::size_t add_stage(Stage stage, std::vector<std::size_t> after = {});
    // Runs the stream to its end and returns the number of items produced.
    std::uint64_t run(const Producer& produce);
    // The same on `workers` threads (no more than there are stages) that each take
    // whichever stage can go on next, the stage added first where several can: a stage
    // still sees every item in order, one at a time, but no longer on a thread of its own. Where the first stages carry most of
    // the work and the cores are few, the threads then share the rest out by themselves
    // instead of each stage waiting for the scheduler to give its thread a core.
    std::uint64_t run_pooled(const Producer& produce, std::size_t workers);
    // The same on the caller's thread alone.
    std::uint64_t run_sequential(const Producer& produce);

private:
    struct Entry {
        Stage work;
        std::vector<std::size_t> after;
    };
    std::size_t slots_;
    std::vector<Entry> stages_;
};

}  // namespace tavik
