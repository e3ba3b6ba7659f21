#include "discovery/sound_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/sound_header.h"
#include "platform/scan_services.h"
#include "sound_list/run_aborted.h"
#include "sound_list/sound_list_file.h"
#include "sound_list/worker_threads.h"

namespace {

using found_sound = std::pair<std::string, sound_record>;

// The entries are read, probed and collected in chunks of this many, each a unit of work for
// one thread at a time.
constexpr std::size_t chunk_size = 64;

// A worker that ran out of chunks is woken once this many wait (measured: bench/README.md).
constexpr std::size_t wake_at = 32;

// How the scan spreads its probes over threads (measured: bench/README.md). Below a few hundred
// entries threads cost what they save; from `parallel_from` entries on, one more thread probes for
// every `entries_per_thread` entries read, up to the count asked for. A chunk that takes longer
// than `blocked_chunk` while the disk is read, as the system counts its reads, waited on the disk,
// not the processor (or its thread was not run for a while, which `blocked_chunks` of them tell
// apart): more reads in flight then pay. Each chunk's reads are then started together, before its
// probes; where the system cannot start reads ahead, more threads keep them in flight, up to
// `most_blocked_threads`.
constexpr std::size_t default_parallel_from = 256;
constexpr std::size_t entries_per_thread = 128;
constexpr unsigned most_threads = 16;
constexpr unsigned most_blocked_threads = 64;
constexpr auto blocked_chunk = std::chrono::milliseconds(20);
constexpr int blocked_chunks = 4;

// A run of entries in the order the directory gave them, and what the scan made of them: the
// sounds found, sorted by key (stable, so that of two names that differ only in case the later
// one still comes later), and the sound files it skipped, in order.
struct chunk {
  std::vector<found_file> entries;
  std::vector<found_sound> sounds;
  std::vector<skipped_sound> skipped;
  std::size_t collected = 0;  // entries done: a thread that could not allocate left the rest
};

void collect_entry(chunk& work, found_file& entry) {
  // A directory is not probed, nor a name that opens no file of its own.
  if (entry.is_directory) return;
  // Its name would open another file, or none: a look-alike in the code page is not it.
  if (!entry.name_is_exact) {
    work.skipped.push_back({skip_reason::code_page, std::move(entry.name)});
    return;
  }
  std::int32_t unpacked_size = probe_sound_file(entry);
  if (unpacked_size == -1) return;
  // Written into the list, such a name would damage it for every later run.
  if (skip_reason why = unstorable_name(entry.name); why != skip_reason::none) {
    work.skipped.push_back({why, std::move(entry.name)});
    return;
  }
  std::string key = make_sound_key(entry.name);
  work.sounds.emplace_back(std::move(key), sound_record{std::move(entry.name), unpacked_size,
                                                        static_cast<std::int32_t>(entry.size_low)});
}

// Sorts a chunk's sounds by key, stably, in place: a chunk is short.
void sort_by_key(std::vector<found_sound>& sounds) {
  for (std::size_t i = 1; i < sounds.size(); ++i) {
    found_sound sound = std::move(sounds[i]);
    std::size_t at = i;
    for (; at > 0 && sound.first < sounds[at - 1].first; --at) {
      sounds[at] = std::move(sounds[at - 1]);
    }
    sounds[at] = std::move(sound);
  }
}

// Collects the entries not yet done. An entry that fails to allocate is left as it was, for
// another thread to do.
void collect_chunk(chunk& work) {
  for (; work.collected < work.entries.size(); ++work.collected) {
    collect_entry(work, work.entries[work.collected]);
  }
  // Given back now, for the table to reuse: the names have moved into the sounds.
  std::vector<found_file>().swap(work.entries);
  sort_by_key(work.sounds);
}

// The chunks of one scan: the main thread reads the directory into them while workers, once
// there are enough entries to pay for them, take the complete ones in turn. A deque keeps
// every chunk in place while more are added, by the main thread alone; the workers reach only
// those published in `complete`, under the guard.
struct chunked_scan {
  std::deque<chunk> chunks;
  std::mutex guard;
  std::condition_variable more;
  std::vector<chunk*> complete;  // chunks whose entries are all read, in order
  bool read_to_the_end = false;
  bool dropped = false;                 // the scan is dropped: no more chunks are taken
  std::size_t next = 0;                 // the next complete chunk for a thread to take
  std::atomic<int> blocked{0};          // chunks that took longer than blocked_chunk
  std::atomic<bool> reads_ahead{true};  // false once the system could not start reads ahead
  std::vector<std::exception_ptr> failures;
  // Chunks that a worker could not allocate for, part done; at most one a worker, so that
  // handing one back allocates nothing.
  std::vector<chunk*> left_over;
};

// Starts the reads of the headers that the chunk's probes will make, all at once: one read at a
// time, a thread waits on the disk for each (measured: bench/README.md).
void read_ahead(chunked_scan& scan, chunk& work) {
  std::span<found_file> left = std::span(work.entries).subspan(work.collected);
  if (!start_reading_found_files(left, sound_header_size)) scan.reads_ahead = false;
}

// Takes complete chunks until there are none left to take, waiting for the reader meanwhile;
// `between_chunks` runs after each.
void take_chunks(
    chunked_scan& scan, std::size_t slot, const std::function<void()>& between_chunks = [] {}) {
  try {
    for (chunk* taken;;) {
      {
        std::unique_lock lock(scan.guard);
        auto ready = [&] {
          return scan.next < scan.complete.size() || scan.read_to_the_end || scan.dropped;
        };
        scan.more.wait(lock, ready);
        if (scan.dropped || scan.next >= scan.complete.size()) return;
        taken = scan.complete[scan.next++];
      }
      auto start = std::chrono::steady_clock::now();
      std::optional<std::uint64_t> reads_before = disk_reads_so_far();
      try {
        if (scan.blocked >= blocked_chunks && scan.reads_ahead) read_ahead(scan, *taken);
        collect_chunk(*taken);
      } catch (const std::bad_alloc&) {
        // A worker's heap may not fit a tight address-space limit: it leaves its share to the
        // others, as a thread that cannot start does. The main thread cannot.
        if (slot == 0) throw;
        std::lock_guard lock(scan.guard);
        scan.left_over.push_back(taken);
        return;
      }
      // A slow chunk that read nothing from the disk, or where the system cannot tell, was
      // slowed by something else (a tracer, a busy machine, Wine's server), which more threads
      // would not help.
      if (std::chrono::steady_clock::now() - start > blocked_chunk && reads_before &&
          disk_reads_so_far() > reads_before) {
        ++scan.blocked;
      }
      between_chunks();
    }
  } catch (...) {
    scan.failures[slot] = std::current_exception();
  }
}

// Hands the last chunk to a worker, or, at the end, tells them all that no more will come.
void publish(chunked_scan& scan, bool read_to_the_end) {
  std::size_t waiting;
  {
    std::lock_guard lock(scan.guard);
    if (!scan.chunks.empty()) scan.complete.push_back(&scan.chunks.back());
    scan.read_to_the_end = read_to_the_end;
    waiting = scan.complete.size() - scan.next;
  }
  // One chunk is work for one thread: waking them all would only have them queue for the guard.
  // Each wake costs the reader, which no thread can help, more than an early probe saves.
  if (read_to_the_end) {
    scan.more.notify_all();
  } else if (waiting >= wake_at) {
    scan.more.notify_one();
  }
}

}  // namespace

// A scan from the read of the directory, which the main thread makes into chunks, to the end of
// the probes, which threads make as the chunks come: from `parallel_from` entries on, up to
// `threads` of them (the main thread among them, once the read is made), more while probes wait
// on the disk. A thread that cannot start leaves its share to the others.
struct scan_in_progress {
  std::size_t parallel_from;
  unsigned threads;
  chunked_scan chunks;
  std::size_t read = 0;
  bool cannot_start_more = false;
  bool complete = false;             // the directory was read to its end
  std::exception_ptr failed;         // the read itself
  std::vector<std::thread> workers;  // joined before the scan ends

  scan_in_progress(std::size_t from, unsigned most) : parallel_from(from), threads(most) {
    chunks.failures.resize(std::max(threads, most_blocked_threads));
    chunks.left_over.reserve(chunks.failures.size());
  }
};

void scan_ender::operator()(scan_in_progress* scan) const {
  {
    std::lock_guard lock(scan->chunks.guard);
    scan->chunks.dropped = true;
  }
  scan->chunks.more.notify_all();
  join_all(scan->workers);
  delete scan;
}

namespace {

// Called by the main thread alone, which owns `workers`. Never more workers than chunks that are
// left to take.
void add_workers(scan_in_progress& scan) {
  if (scan.threads <= 1 || scan.read < scan.parallel_from || scan.cannot_start_more) return;
  std::size_t wanted =
      scan.chunks.blocked >= blocked_chunks && !scan.chunks.reads_ahead
          ? std::max(scan.threads, most_blocked_threads)
          : std::min<std::size_t>(scan.threads,
                                  2 + (scan.read - scan.parallel_from) / entries_per_thread);
  std::size_t left;
  {
    std::lock_guard lock(scan.chunks.guard);
    left = scan.chunks.complete.size() - scan.chunks.next;
  }
  wanted = std::min(wanted, scan.workers.size() + 1 + left);
  while (scan.workers.size() + 1 < wanted) {
    std::size_t slot = scan.workers.size() + 1;
    try {
      scan.workers.emplace_back([&chunks = scan.chunks, slot] {
        use_descriptors_of_this_thread_alone();
        take_chunks(chunks, slot);
      });
    } catch (const std::system_error&) {
      scan.cannot_start_more = true;
      return;
    }
  }
}

void read_one(scan_in_progress& scan, found_file&& entry) {
  std::deque<chunk>& chunks = scan.chunks.chunks;
  if (chunks.empty() || chunks.back().entries.size() == chunk_size) {
    if (!chunks.empty()) {
      publish(scan.chunks, false);
      // Once a chunk, not once an entry: each look at the chunks left takes the workers' guard.
      add_workers(scan);
    }
    // Reserved here, so that no worker grows a chunk's vectors.
    chunk& next = chunks.emplace_back();
    next.entries.reserve(chunk_size);
    next.sounds.reserve(chunk_size);
  }
  chunks.back().entries.push_back(std::move(entry));
  ++scan.read;
}

// Starts a scan that reads the directory with `read_directory`, which hands each entry that it
// finds to the function it is given and says whether it read to the end.
template <typename reader>
started_scan start_scan(std::size_t parallel_from, unsigned threads, reader read_directory) {
  started_scan scan(new scan_in_progress(parallel_from, std::max(threads, 1u)));
  keep_threads_small();
  try {
    scan->complete = read_directory([&](found_file&& entry) { read_one(*scan, std::move(entry)); });
  } catch (...) {
    scan->failed = std::current_exception();
  }
  publish(scan->chunks, true);  // or the workers would wait for ever, and their joining too
  return scan;
}

// Ends the probes, the main thread taking part, and returns the chunks. A failure on any thread
// is rethrown here, once every thread has ended.
std::deque<chunk> collect(scan_in_progress& scan) {
  if (scan.failed) std::rethrow_exception(scan.failed);
  take_chunks(scan.chunks, 0, [&] { add_workers(scan); });
  join_all(scan.workers);
  for (chunk* work : scan.chunks.left_over) collect_chunk(*work);
  for (const auto& failure : scan.chunks.failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // A directory read that failed part way would look like one without the sounds it missed,
  // and their records would be written as they were.
  if (!scan.complete) throw run_aborted{};
  return std::move(scan.chunks.chunks);
}

using sound_run = std::vector<found_sound>;

// Threads merge the chunks' sorted runs pairwise until this many are left for the main thread
// to merge into the table: one merging thread for each `merging_share` times `parallel_from`
// sounds, since a thread costs more than a small merge saves (measured: bench/README.md).
constexpr std::size_t few_runs = 8;
constexpr std::size_t merging_share = 64;

bool by_key(const found_sound& a, const found_sound& b) { return a.first < b.first; }

// Merges the runs 2 * pair and 2 * pair + 1 into the first, stably: of equal keys the earlier
// run's goes first. A merge that cannot allocate leaves both as they were.
void merge_pair(std::vector<sound_run>& runs, std::size_t pair) {
  sound_run& first = runs[2 * pair];
  sound_run& second = runs[2 * pair + 1];
  sound_run merged;
  try {
    merged.reserve(first.size() + second.size());
  } catch (const std::bad_alloc&) {
    return;
  }
  std::merge(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()),
             std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()),
             std::back_inserter(merged), by_key);
  first = std::move(merged);
  sound_run().swap(second);
}

// The rounds of one merge. The main thread opens each round and waits until every helper has
// merged in it; the helpers wait for the next round, or the end. A mutex and a condition
// variable hand over, not a barrier (see worker_threads.h).
struct merge_rounds {
  std::mutex guard;
  std::condition_variable changed;
  std::size_t round = 0;    // the round open now; 0 before the first
  std::size_t merging = 0;  // helpers that have not finished it
  bool over = false;
  std::atomic<std::size_t> next{0};  // the next pair to merge in it
};

void merge_pairs(merge_rounds& rounds, std::vector<sound_run>& runs) {
  for (std::size_t pair; (pair = rounds.next++) < runs.size() / 2;) merge_pair(runs, pair);
}

void help_merge(merge_rounds& rounds, std::vector<sound_run>& runs) {
  for (std::size_t done = 0;;) {
    {
      std::unique_lock lock(rounds.guard);
      rounds.changed.wait(lock, [&] { return rounds.round != done || rounds.over; });
      if (rounds.over) return;
      done = rounds.round;
    }
    merge_pairs(rounds, runs);
    {
      std::lock_guard lock(rounds.guard);
      --rounds.merging;
    }
    rounds.changed.notify_all();
  }
}

// Merges neighbouring runs, a round at a time, on up to `threads` threads, until few_runs are
// left or a round merges nothing. A thread that cannot start leaves its share to the others.
void merge_runs(std::vector<sound_run>& runs, unsigned threads) {
  merge_rounds rounds;
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    while (helpers.size() + 1 < threads) {
      helpers.emplace_back([&] { help_merge(rounds, runs); });
    }
  } catch (const std::system_error&) {
    // Those that started, this one among them, take the share of those that could not.
  }
  for (std::size_t before = 0; runs.size() > few_runs && runs.size() != before;) {
    {
      std::lock_guard lock(rounds.guard);
      rounds.next = 0;
      rounds.merging = helpers.size();
      ++rounds.round;
    }
    rounds.changed.notify_all();
    merge_pairs(rounds, runs);
    {
      std::unique_lock lock(rounds.guard);
      rounds.changed.wait(lock, [&] { return rounds.merging == 0; });
    }
    before = runs.size();
    std::erase_if(runs, [](const sound_run& run) { return run.empty(); });
  }
  {
    std::lock_guard lock(rounds.guard);
    rounds.over = true;
  }
  rounds.changed.notify_all();
  join_all(helpers);
}

// A run's next sound in the merge: the first sixteen bytes of its key as numbers, which order
// most keys without a look at their strings, the run, and the sound's place in it.
struct run_head {
  std::uint64_t high;
  std::uint64_t low;
  std::size_t run;
  std::size_t sound;
};

run_head head_of(const std::vector<sound_run>& runs, std::size_t run, std::size_t sound) {
  const std::string& key = runs[run][sound].first;
  return {key_bytes(key, 0), key_bytes(key, 8), run, sound};
}

// Fetches the sound after a run's next into the cache meanwhile: the runs lie in memory that
// other threads wrote, each is read only every so many sounds, and a fetch waited for each
// time took most of the merge (GCC's and Clang's builtin, in both toolchains that build this).
void fetch_ahead(const sound_run& run, std::size_t sound) {
  if (sound >= run.size()) return;
  const char* at = reinterpret_cast<const char*>(&run[sound]);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(found_sound) - 1);
}

// Registers the runs' sounds in key order, merging them, so that each insertion lands just
// after the one before it instead of walking a large table. Of equal keys, the one from the
// earlier run goes first, and the later one wins.
std::int32_t register_all(sound_table& table, std::vector<sound_run>& runs) {
  auto comes_later = [&](const run_head& a, const run_head& b) {
    if (a.high != b.high) return a.high > b.high;
    if (a.low != b.low) return a.low > b.low;
    int keys = runs[a.run][a.sound].first.compare(runs[b.run][b.sound].first);
    return keys != 0 ? keys > 0 : a.run > b.run;
  };
  std::priority_queue<run_head, std::vector<run_head>, decltype(comes_later)> heads(comes_later);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].empty()) heads.push(head_of(runs, i, 0));
  }
  ordered_insertion place{table.begin(), table.end()};
  std::int32_t registered = 0;
  while (!heads.empty()) {
    run_head at = heads.top();
    heads.pop();
    auto& [key, record] = runs[at.run][at.sound];
    register_in_order(table, place, std::move(key), std::move(record));
    ++registered;
    fetch_ahead(runs[at.run], at.sound + 2);
    if (at.sound + 1 < runs[at.run].size()) heads.push(head_of(runs, at.run, at.sound + 1));
  }
  return registered;
}

// Registers what the scan found.
scan_report register_found(sound_table& table, scan_in_progress& scan) {
  std::deque<chunk> chunks;
  try {
    chunks = collect(scan);
  } catch (...) {
    throw run_aborted{};
  }
  // What is skipped or registered goes in the order the directory gave the entries.
  scan_report report;
  std::vector<sound_run> runs;
  runs.reserve(chunks.size());
  std::size_t sounds = 0;
  for (chunk& work : chunks) {
    std::move(work.skipped.begin(), work.skipped.end(), std::back_inserter(report.skipped));
    sounds += work.sounds.size();
    runs.push_back(std::move(work.sounds));
  }
  std::size_t merging_threads =
      sounds / std::max<std::size_t>(scan.parallel_from, 1) / merging_share;
  merging_threads = std::min<std::size_t>({merging_threads + 1, scan.threads, runs.size() / 2});
  if (runs.size() > few_runs && merging_threads > 1) {
    merge_runs(runs, static_cast<unsigned>(merging_threads));
  }
  // A run's table takes its nodes from a buffer of its own, which the memory that the chunks
  // and the merge have freed cannot serve: given back, that memory is not held beside it.
  give_back_freed_memory();
  report.registered = register_all(table, runs);
  return report;
}

// As many threads as cores, up to most_threads: past the cores a thread more loses (measured:
// bench/README.md).
unsigned default_threads() {
  unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  return std::min(cores, most_threads);
}

bool finding_sounds(const std::function<void(found_file&&)>& found) {
  return find_files(".acm", found);
}

}  // namespace

scan_report scan_sound_files(sound_table& table) {
  return scan_sound_files(table, default_parallel_from, default_threads());
}

scan_report scan_sound_files(sound_table& table, std::size_t parallel_from, unsigned threads) {
  started_scan scan = start_scan(parallel_from, threads, finding_sounds);
  return register_found(table, *scan);
}

open_list take_sound_list_and_read_sounds(list_purpose purpose, started_scan& scan,
                                          const std::function<void()>& waited) {
  auto read_here = [&](const native_folder& here, std::string_view part,
                       std::vector<std::string>& names) {
    scan.reset();
    scan = start_scan(default_parallel_from, default_threads(),
                      [&](const std::function<void(found_file &&)>& found) {
                        return list_names_and_find_files(here, part, names, ".acm", found);
                      });
    return scan->complete;
  };
  open_list list = take_sound_list(purpose, read_here, waited);
  if (list.state != list_lock::held) scan.reset();
  return list;
}

scan_report scan_sound_files(sound_table& table, started_scan& scan) {
  if (!scan) scan = start_scan(default_parallel_from, default_threads(), finding_sounds);
  return register_found(table, *scan);
}
