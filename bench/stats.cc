/*
 * Reduces repeated timings to medians and formats them for a Markdown table whose rows are echoed
 * as they arrive and printed together at the end.
 */
#include "bench/stats.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace bench {

double Micros(nanoseconds d) { return d.count() / 1e3; }
double Millis(nanoseconds d) { return d.count() / 1e6; }

nanoseconds ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// Sorts its own copy, so the caller's order is kept. An even count averages the middle two: 4, 1,
// 3, 2 gives 2.5. An empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double MedianOf(int reps, const std::function<double()>& f) {
  std::vector<double> v;
  for (int i = 0; i < reps; ++i) v.push_back(f());
  return Median(v);
}

// The format must take exactly one double; text beyond 63 bytes is cut off.
std::string Fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string TimeText(double micros) {
  if (micros >= 1e5) return Fmt("%.0f ms", micros / 1e3);
  if (micros >= 1e4) return Fmt("%.1f ms", micros / 1e3);
  if (micros >= 1e3) return Fmt("%.2f ms", micros / 1e3);
  return Fmt("%.0f µs", micros);
}

std::string Mb(double bytes) { return Fmt("%.1f MB", bytes / 1e6); }

void Table::Add(Row row) {
  rows_.push_back(std::move(row));
  // Reads the stored row because row itself has been moved from.
  fprintf(stderr, "  %s: %s | %s | %s\n", rows_.back().figure.c_str(),
          rows_.back().plugin.c_str(), rows_.back().comparison.c_str(),
          rows_.back().ratio.c_str());
}

void Table::Print() const {
  printf("| figure | plugin | comparison | ratio | goal |\n|---|---|---|---|---|\n");
  for (const auto& r : rows_) {
    printf("| %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.plugin.c_str(),
           r.comparison.c_str(), r.ratio.c_str(), r.goal.c_str());
  }
}

std::string RatioText(double a, double b) { return b > 0 ? Fmt("%.2f×", a / b) : "-"; }

}  // namespace bench
