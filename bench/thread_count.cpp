// Preloaded into a run, counts the threads it starts as it runs at full speed (a tracer would
// slow it, and so change what it starts), and writes their number, its main thread's included,
// to the file that VELLOTH_BENCH_THREADS names when the run exits.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> threads{1};

struct report_at_exit {
  report_at_exit() = default;
  report_at_exit(const report_at_exit&) = delete;
  report_at_exit& operator=(const report_at_exit&) = delete;
  ~report_at_exit() {
    const char* path = std::getenv("VELLOTH_BENCH_THREADS");
    if (path == nullptr) return;
    if (std::FILE* out = std::fopen(path, "w")) {
      std::fprintf(out, "%d\n", threads.load());
      std::fclose(out);
    }
  }
} report;

using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  static const auto next = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
  int result = next(thread, attributes, start, argument);
  if (result == 0) ++threads;
  return result;
}
