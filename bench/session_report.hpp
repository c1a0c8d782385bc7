#pragma once
// The session benchmark's report: each measure as a row beside its baseline and its target,
// printed as it comes and again as a table at the end, and written as JSON.
#include <filesystem>
#include <string>
#include <vector>

namespace velto::bench {

// One measure beside its baseline; `compared` is the figure the target is about (a ratio to
// the baseline, or the difference; over rounds its median and, in brackets, its range), empty
// where the target is an absolute one. Over rounds, `value` and `baseline` are medians.
struct Row {
  std::string name;
  std::string unit;
  double value;
  double baseline;
  std::string baseline_name;
  std::string target;
  bool met;
  std::string compared = {};
};

double percentile(std::vector<double> v, double p);
double median(const std::vector<double>& v);

// A figure of each round: its median and range.
struct Spread {
  double min, median, max;
};

Spread spread(const std::vector<double>& v);

std::string ratio_text(double value, double baseline);
std::string ratio_text(const Spread& s);
std::string difference_text(double value, double baseline, const char* unit);
std::string difference_text(const Spread& s, const char* unit);

// The heading of the rows that add prints on standard error as they come.
void print_heading();
// Adds `r` to the report and prints it on standard error.
void add(Row r);
// Every row so far, as a table on standard output.
void print_rows();
// Every row so far, as JSON at `path` (its folders made as needed).
void write_json(const std::filesystem::path& path);

}  // namespace velto::bench
