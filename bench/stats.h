// Figures of the side-by-side table: medians of repetitions, the texts of
// times, sizes and ratios, and the table itself, printed as Markdown.
#ifndef BENCH_STATS_H_
#define BENCH_STATS_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

double Micros(nanoseconds d);
double Millis(nanoseconds d);

// CPU time of the calling thread.
nanoseconds ThreadCpu();

double Median(std::vector<double> v);
// Runs f reps times and gives the median of what it returns.
double MedianOf(int reps, const std::function<double()>& f);

// One number in a printf format.
std::string Fmt(const char* format, double v);
// Microseconds as "12 µs", "1.23 ms", "12.3 ms" or "123 ms".
std::string TimeText(double micros);
std::string Mb(double bytes);
// "a/b×", or "-" when b is not positive.
std::string RatioText(double a, double b);

struct Row {
  std::string figure, plugin, comparison, ratio, goal;
};

class Table {
 public:
  // Each row as soon as it is known goes to standard error: a long run shows
  // where it is.
  void Add(Row row);
  void Print() const;

 private:
  std::vector<Row> rows_;
};

}  // namespace bench

#endif  // BENCH_STATS_H_
