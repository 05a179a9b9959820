// Benchmark of the pipeline's C++ stages: reading or generating the graph, the complex
// enumeration, the simplex index and (TOLVA_BENCH_ALGORITHM=old|new, TOLVA_BENCH_I/J) an algorithm;
// TOLVA_BENCH_WALK=N times the algorithms' face walk alone, N times (the best is printed);
// TOLVA_BENCH_CLASSES=old|new times the classes of the same request (before the algorithm);
// TOLVA_BENCH_PARTS=K (with TOLVA_BENCH_ALGORITHM) makes the request's result in K parts instead,
// from its kept tables, printing the memory the walk, the tables and each part hold.
//   tolva_bench flag <path> [q] [max_dimension]
//   tolva_bench random <n> <p> <seed> [q] [max_dimension]
//   tolva_bench sparse <n> <edges> <seed> [q] [max_dimension]
// "sparse" draws a heavy-tailed graph like large connectomes: sources and targets with
// Pareto (shape 2) propensities, so that most vertices have a few edges and hubs thousands.
// Worker count from RAYON_NUM_THREADS as in the module. Prints simplices per dimension,
// wall times and the memory held by the complex; with TOLVA_BENCH_JSON=1 also one JSON line
// of the same numbers at exit (for bench/run.py).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/memory_guard.hpp"
#include "complex/directed_flag_complex.hpp"
#include "complex/simplex_index.hpp"
#include "graph_io/flag_reader.hpp"
#include "parallel/worker_pool.hpp"
#include "tolva/classes.hpp"
#include "tolva/face_walk.hpp"
#include "tolva/new/single_thread.hpp"
#include "tolva/original/single_thread.hpp"

namespace {

// User and system CPU seconds of the process so far.
struct CpuTime {
  // Totals since the process started; each stage subtracts two readings to get its own share,
  // summed over all threads.
  double user = 0, system = 0;
  static CpuTime now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // timeval splits seconds and microseconds: 2 s and 250000 µs give 2.25.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
  }
};

// Wall time from a steady clock, so changes to the system clock do not shift the stage times.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

tolva::Graph random_graph(std::uint64_t n, double p, std::uint64_t seed) {
  // Each ordered pair (from, to) with from ≠ to gets an edge with probability p, using n·(n−1)
  // draws in row order. The same n, p and seed always give the same graph; n = 1000 and p = 0.01
  // give about 9990 edges on average.
  std::mt19937_64 generator(seed);
  std::bernoulli_distribution edge(p);
  tolva::Graph graph(n);
  for (std::uint64_t from = 0; from < n; ++from) {
    for (std::uint64_t to = 0; to < n; ++to) {
      if (from != to && edge(generator)) graph.add_edge(from, to);
    }
  }
  return graph;
}

tolva::Graph sparse_graph(std::uint64_t n, std::uint64_t edges, std::uint64_t seed) {
  // The generator is drawn in a fixed order: out-propensities first, then in-propensities, then a
  // source and a target for each edge. The same arguments therefore always give the same graph.
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const auto propensities = [&] {
    std::vector<double> cumulative(n);
    double total = 0;
    // 1 / sqrt(1 − u) with u uniform in [0, 1) is a Pareto sample of shape 2 and minimum 1 (u =
    // 0.75 gives 2); the vector keeps running sums so that a draw can binary-search it.
    for (std::uint64_t v = 0; v < n; ++v) cumulative[v] = total += 1.0 / std::sqrt(1.0 - uniform(generator));
    return cumulative;
  };
  const std::vector<double> out = propensities(), in = propensities();
  const auto draw = [&](const std::vector<double>& cumulative) {
    // Picks a vertex with a chance proportional to its propensity: with sums [1, 3, 4] and at =
    // 2.5, upper_bound finds the first sum above 2.5, index 1, whose share is 3 − 1 = 2 of 4.
    const double at = uniform(generator) * cumulative.back();
    return static_cast<std::uint64_t>(std::upper_bound(cumulative.begin(), cumulative.end(), at) - cumulative.begin());
  };
  tolva::Graph graph(n);
  // The min keeps each endpoint below n. Sources and targets are drawn independently, so
  // self-loops and repeated pairs can be drawn, and the final edge count depends on what add_edge
  // does with them.
  for (std::uint64_t e = 0; e < edges; ++e) graph.add_edge(std::min(draw(out), n - 1), std::min(draw(in), n - 1));
  return graph;
}

// The numbers of the run for the JSON line, filled in as the stages finish.
struct Record {
  // A time of -1 marks a stage that did not run, and the count fields stay 0.
  std::uint64_t vertices = 0, edges = 0, workers = 0, pairs = 0;
  std::string simplices;  // comma-separated counts per dimension
  double graph_s = -1, complex_s = -1, index_s = -1, algorithm_s = -1;
  double algorithm_user_s = -1, algorithm_system_s = -1;  // CPU seconds of all threads
  double classes_s = -1, classes_cpu_s = -1;  // wall, and CPU seconds of all threads
  std::uint64_t classes = 0, largest_class = 0, longest_chain = 0;
  long classes_peak_rss_kib = -1;
};
// Global, so that print_record, which runs through atexit, sees the values of every stage that
// finished before main returned.
Record record;

void print_record() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux, ru_maxrss is in KiB and here covers the whole run at exit, while
  // classes_peak_rss_kib is the peak read just after the classes stage.
  std::printf("{\"vertices\": %llu, \"edges\": %llu, \"workers\": %llu, \"simplices\": [%s], \"graph_s\": %.6f, "
              "\"complex_s\": %.6f, \"index_s\": %.6f, \"algorithm_s\": %.6f, \"algorithm_user_s\": %.6f, "
              "\"algorithm_system_s\": %.6f, \"pairs\": %llu, \"classes_s\": %.6f, \"classes_cpu_s\": %.6f, \"classes\": %llu, "
              "\"largest_class\": %llu, \"longest_chain\": %llu, \"classes_peak_rss_kib\": %ld, \"peak_rss_kib\": %ld}\n",
              static_cast<unsigned long long>(record.vertices), static_cast<unsigned long long>(record.edges),
              static_cast<unsigned long long>(record.workers), record.simplices.c_str(), record.graph_s,
              record.complex_s, record.index_s, record.algorithm_s, record.algorithm_user_s, record.algorithm_system_s,
              static_cast<unsigned long long>(record.pairs), record.classes_s, record.classes_cpu_s,
              static_cast<unsigned long long>(record.classes), static_cast<unsigned long long>(record.largest_class),
              static_cast<unsigned long long>(record.longest_chain), record.classes_peak_rss_kib, usage.ru_maxrss);
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Whole MiB, rounded down.
  return usage.ru_maxrss / 1024;
}

// The face walk alone, best of `times` runs: its lookups are most of the algorithms' reads of
// the index.
void time_face_walk(const tolva::DirectedFlagComplex& complex, const tolva::SimplexIndex& index, std::uint64_t times) {
  // Starts above any possible time, so the first run always sets best.
  double best = 1e300;
  std::uint64_t lookups = 0;
  // At least one run even when times is 0; lookups comes from the last run, and every run walks
  // the same complex.
  for (std::uint64_t run = 0; run < std::max<std::uint64_t>(1, times); ++run) {
    const auto start = std::chrono::steady_clock::now();
    const tolva::FaceWalk walk = tolva::walk_faces(complex, index);
    best = std::min(best, seconds_since(start));
    lookups = walk.face_positions.size();
  }
  // The per-lookup figure scales the wall time by the worker count: 0.5 s, 8 workers and 1e9
  // lookups give 4.0 ns.
  std::printf("face walk: %.3f s, %llu lookups, %.1f ns per lookup per worker\n", best,
              static_cast<unsigned long long>(lookups),
              best * 1e9 * static_cast<double>(tolva::parallel::worker_count()) / static_cast<double>(std::max<std::uint64_t>(1, lookups)));
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The request made in `count` parts from tables built once, as a writer of parts does: the
// guarded memory held by the walk, the tables and each part, and the time each takes.
void make_parts(bool old_algorithm, std::uint64_t q, std::uint64_t i, std::uint64_t j,
                const tolva::DirectedFlagComplex& complex, const tolva::SimplexIndex& index, std::uint64_t count) {
  // memory_taken counts guarded memory, so each printed MiB is the growth during that step: first
  // the walk, then the tables on top of it.
  const std::uint64_t before = tolva::memory_taken();
  auto start = std::chrono::steady_clock::now();
  const tolva::FaceWalk walk = tolva::walk_faces(complex, index);
  std::printf("walk: %.3f s, %.1f MiB, peak RSS %ld MiB\n", seconds_since(start), mib(tolva::memory_taken() - before),
              peak_rss_mib());
  const std::uint64_t with_walk = tolva::memory_taken();
  start = std::chrono::steady_clock::now();
  // The tables are built from this walk, so the walk is made first and kept for every part.
  const auto prepared = old_algorithm ? tolva::prepare_pairs_old(q, i, j, complex, index, walk)
                                      : tolva::prepare_pairs_new(q, i, j, complex, index, walk);
  std::printf("tables: %.3f s, %.1f MiB, %llu attempted pairs, peak RSS %ld MiB\n", seconds_since(start),
              mib(tolva::memory_taken() - with_walk), static_cast<unsigned long long>(prepared->attempted_pairs()),
              peak_rss_mib());
  start = std::chrono::steady_clock::now();
  // Only the parts loop is timed into record, so algorithm_s here leaves out the walk and the
  // tables, unlike the whole-result run in main.
  const CpuTime cpu_before = CpuTime::now();
  std::uint64_t pairs = 0, largest = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Part k of count; the sizes of all parts add up to pairs, and largest shows how even the
    // split is.
    const tolva::FlatBuffer<tolva::PackedPair> part = prepared->part({k, count});
    pairs += part.size();
    largest = std::max<std::uint64_t>(largest, part.size());
  }
  const CpuTime cpu_after = CpuTime::now();
  record.algorithm_s = seconds_since(start);
  record.algorithm_user_s = cpu_after.user - cpu_before.user;
  record.algorithm_system_s = cpu_after.system - cpu_before.system;
  record.pairs = pairs;
  std::printf("%llu parts: %.3f s (CPU: %.3f s user, %.3f s system), %llu pairs, largest part %llu, peak RSS %ld MiB\n",
              static_cast<unsigned long long>(count), record.algorithm_s, record.algorithm_user_s,
              record.algorithm_system_s, static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(largest),
              peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  // The mode and its first argument are required; everything after them is read by position.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s flag <path> [q] [max_dim] | random <n> <p> <seed> [q] [max_dim] | sparse <n> <edges> <seed> [q] [max_dim]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // next is the position of the optional q: after the path for flag, and after three numbers for
  // the generated modes.
  int next = 3;
  auto start = std::chrono::steady_clock::now();
  CpuTime cpu_before = CpuTime::now();
  tolva::Graph graph(0);
  if (mode == "flag") {
    graph = tolva::read_flag_file(argv[2]);
  } else if (mode == "sparse") {
    graph = sparse_graph(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                         std::strtoull(argv[4], nullptr, 10));
    next = 5;
  } else {
    graph = random_graph(std::strtoull(argv[2], nullptr, 10), std::strtod(argv[3], nullptr),
                         std::strtoull(argv[4], nullptr, 10));
    next = 5;
  }
  // q defaults to 0 and max_dimension to all ones, meaning no bound.
  const std::uint64_t q = argc > next ? std::strtoull(argv[next], nullptr, 10) : 0;
  const std::uint64_t max_dimension = argc > next + 1 ? std::strtoull(argv[next + 1], nullptr, 10) : ~0ULL;
  // Registered only here, so an exit before this point prints no JSON, while any return from main
  // after it prints the line.
  if (std::getenv("TOLVA_BENCH_JSON") != nullptr) std::atexit(print_record);
  record.graph_s = seconds_since(start);
  record.vertices = graph.vertex_count();
  record.edges = graph.edge_count();
  record.workers = tolva::parallel::worker_count();
  // The CPU reading covers reading or generating the graph.
  CpuTime cpu_after = CpuTime::now();
  std::printf("graph: %llu vertices, %zu edges, %.3f s (CPU: %.3f s user, %.3f s system)\n",
              static_cast<unsigned long long>(graph.vertex_count()), static_cast<std::size_t>(graph.edge_count()),
              seconds_since(start), cpu_after.user - cpu_before.user, cpu_after.system - cpu_before.system);
  std::printf("workers: %zu\n", tolva::parallel::worker_count());
  // Peak before the complex, so that the printout shows what the enumeration added.
  const long rss_before = peak_rss_mib();

  start = std::chrono::steady_clock::now();
  cpu_before = CpuTime::now();
  // Built once and shared by every later stage.
  const tolva::DirectedFlagComplex complex = tolva::build_directed_flag_complex(graph, q, max_dimension);
  const double complex_seconds = seconds_since(start);
  cpu_after = CpuTime::now();
  record.complex_s = complex_seconds;
  std::uint64_t bytes = 0;
  std::printf("simplices per dimension:");
  for (const auto& list : complex.lists) {
    std::printf(" %llu", static_cast<unsigned long long>(list.size()));
    // Counts are joined as "a, b, c" so that they drop straight into the JSON list.
    record.simplices += (record.simplices.empty() ? "" : ", ") + std::to_string(list.size());
    bytes += list.bytes();
  }
  const std::uint64_t total = complex.simplex_count();
  std::printf("\ntotal: %llu simplices\n", static_cast<unsigned long long>(total));
  // The rate divides simplices by wall time: 5e6 simplices in 0.5 s print 10.0 M simplices/s.
  std::printf("complex: %.5f s (CPU: %.3f s user, %.3f s system; %.1f M simplices/s), %.1f MiB of vertex arrays (%u-byte vertices), "
              "peak RSS %ld MiB (before: %ld MiB)\n",
              complex_seconds, cpu_after.user - cpu_before.user, cpu_after.system - cpu_before.system,
              static_cast<double>(total) / complex_seconds / 1e6, static_cast<double>(bytes) / 1048576.0,
              complex.vertex_width, peak_rss_mib(), rss_before);

  const char* algorithm = std::getenv("TOLVA_BENCH_ALGORITHM");  // "old" or "new": run it too
  const char* classes = std::getenv("TOLVA_BENCH_CLASSES");  // "old" or "new"
  // The stages chain: the index is built only if TOLVA_BENCH_INDEX or a later stage asks for it.
  if (std::getenv("TOLVA_BENCH_INDEX") == nullptr && algorithm == nullptr && classes == nullptr) return 0;
  start = std::chrono::steady_clock::now();
  cpu_before = CpuTime::now();
  // Baseline for the index's own guarded memory, printed as the growth below.
  const std::uint64_t taken_before_index = tolva::memory_taken();
  const tolva::SimplexIndex index = tolva::build_simplex_index(complex);
  record.index_s = seconds_since(start);
  cpu_after = CpuTime::now();
  std::printf("index: %.5f s (CPU: %.3f s user, %.3f s system), %.1f MiB, peak RSS %ld MiB\n", record.index_s,
              cpu_after.user - cpu_before.user, cpu_after.system - cpu_before.system,
              static_cast<double>(tolva::memory_taken() - taken_before_index) / 1048576.0, peak_rss_mib());
  // The walk is timed on its own, after the index and before the classes or the algorithm.
  if (const char* walks = std::getenv("TOLVA_BENCH_WALK")) time_face_walk(complex, index, std::strtoull(walks, nullptr, 10));
  if (algorithm == nullptr && classes == nullptr) return 0;
  // i defaults to 0 and j to 1 when their variables are unset.
  const std::uint64_t i = std::strtoull(std::getenv("TOLVA_BENCH_I") ? std::getenv("TOLVA_BENCH_I") : "0", nullptr, 10);
  const std::uint64_t j = std::strtoull(std::getenv("TOLVA_BENCH_J") ? std::getenv("TOLVA_BENCH_J") : "1", nullptr, 10);
  // The classes run before the algorithm, so the peak recorded here does not include the
  // algorithm's memory.
  if (classes != nullptr) {
    // Any value other than "old" selects the new relation.
    const tolva::ClassesRequest request{std::string(classes) == "old" ? tolva::PairAlgorithm::Old : tolva::PairAlgorithm::New,
                                        i, j, true};
    start = std::chrono::steady_clock::now();
    cpu_before = CpuTime::now();
    const tolva::QClasses found = tolva::q_classes(complex, index, request);
    record.classes_s = seconds_since(start);
    cpu_after = CpuTime::now();
    record.classes_cpu_s = cpu_after.user - cpu_before.user + cpu_after.system - cpu_before.system;
    record.classes = found.count;
    record.longest_chain = found.longest_chain;
    for (const std::uint64_t size : found.sizes) record.largest_class = std::max(record.largest_class, size);
    // Stored in KiB but taken from the MiB reading, so it is always a multiple of 1024.
    record.classes_peak_rss_kib = peak_rss_mib() * 1024;
    std::printf("%s classes: %.5f s (CPU: %.3f s), %llu classes, largest %llu, longest chain %llu, peak RSS %ld MiB\n", classes,
                record.classes_s, record.classes_cpu_s, static_cast<unsigned long long>(found.count),
                static_cast<unsigned long long>(record.largest_class),
                static_cast<unsigned long long>(found.longest_chain), peak_rss_mib());
  }
  if (algorithm == nullptr) return 0;
  // With parts requested, the whole-result run below is skipped.
  if (const char* parts = std::getenv("TOLVA_BENCH_PARTS")) {
    make_parts(std::string(algorithm) == "old", q, i, j, complex, index, std::max<std::uint64_t>(1, std::strtoull(parts, nullptr, 10)));
    return 0;
  }
  start = std::chrono::steady_clock::now();
  cpu_before = CpuTime::now();
  // Any algorithm value other than "old" runs the new one.
  const tolva::PairChunks result = std::string(algorithm) == "old" ? tolva::q_near_graph_old(q, i, j, complex, index)
                                                                   : tolva::q_near_graph_new(q, i, j, complex, index);
  record.algorithm_s = seconds_since(start);
  cpu_after = CpuTime::now();
  record.algorithm_user_s = cpu_after.user - cpu_before.user;
  record.algorithm_system_s = cpu_after.system - cpu_before.system;
  record.pairs = result.size;
  std::printf("%s algorithm: %.5f s (CPU: %.3f s user, %.3f s system), %llu pairs, peak RSS %ld MiB\n", algorithm,
              record.algorithm_s, record.algorithm_user_s, record.algorithm_system_s,
              static_cast<unsigned long long>(result.size), peak_rss_mib());
  return 0;
}
