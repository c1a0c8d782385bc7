/*
 * Keeps every row of the report in one vector local to this file, in the order they were added.
 * add prints each row on standard error as it comes and stores it; print_rows and write_json later
 * go over the same stored rows. percentile picks the nearest rank of a sorted copy, and the text
 * helpers turn a value beside its baseline, or a Spread over rounds, into the compared column.
 */
#include "session_report.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>

namespace velto::bench {

namespace {

// Shared by add, print_rows and write_json; nothing here clears it.
std::vector<Row> rows;

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Only the quote and the backslash get a backslash; every other character is copied as it is.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank, rounded half up: with 5 values and p 0.5, 0.5*4+0.5 = 2.5 becomes index 2, the
  // middle value.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  // The clamp keeps an index from a p above 1 inside the vector.
  return v[std::min(i, v.size() - 1)];
}

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

Spread spread(const std::vector<double>& v) {
  return {*std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end())};
}

std::string ratio_text(double value, double baseline) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", value / baseline);
  return text;
}

std::string ratio_text(const Spread& s) {
  // When every round gave the same figure, only the ratio is printed: median 1.25 gives "1.25x",
  // with no range.
  if (s.min == s.max) return ratio_text(s.median, 1);
  char text[48];
  std::snprintf(text, sizeof text, "%.2fx [%.2f-%.2f]", s.median, s.min, s.max);
  return text;
}

std::string difference_text(double value, double baseline, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f %s", value - baseline, unit);
  return text;
}

std::string difference_text(const Spread& s, const char* unit) {
  // The baseline of 0 makes this print the median itself as the difference, with no range.
  if (s.min == s.max) return difference_text(s.median, 0, unit);
  char text[48];
  std::snprintf(text, sizeof text, "%+.2f %s [%+.2f,%+.2f]", s.median, unit, s.min, s.max);
  return text;
}

void print_heading() {
  std::fprintf(stderr, "  %-44s %10s %-7s | %-22s %10s | %-24s | %s\n", "measure", "velto", "",
               "baseline", "", "compared", "target");
}

void add(Row r) {
  std::fprintf(stderr, "  %-44s %10.3f %-7s | %-22s %10.3f | %-24s | %s %s\n", r.name.c_str(),
               r.value, r.unit.c_str(), r.baseline_name.c_str(), r.baseline, r.compared.c_str(),
               r.target.c_str(), r.met ? "ok" : "MISSED");
  rows.push_back(std::move(r));
}

void write_json(const std::filesystem::path& path) {
  // Makes the folders of `path` first, so the ofstream can create the file there.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path);
  f << "{\n  \"rows\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    f << "    {\"name\": \"" << json_escape(r.name) << "\", \"unit\": \"" << r.unit
      << "\", \"value\": " << r.value << ", \"baseline_name\": \"" << json_escape(r.baseline_name)
      << "\", \"baseline\": " << r.baseline << ", \"compared\": \"" << json_escape(r.compared)
      << "\", \"target\": \"" << json_escape(r.target)
      << "\", \"met\": " << (r.met ? "true" : "false") << "}" << (i + 1 < rows.size() ? "," : "")
      << "\n";
  }
  f << "  ]\n}\n";
}

void print_rows() {
  std::printf("%-44s %10s %-8s %-22s %10s %-24s %-24s %s\n", "measure", "velto", "unit", "baseline",
              "value", "compared [min-max]", "target", "");
  for (const auto& r : rows) {
    std::printf("%-44s %10.3f %-8s %-22s %10.3f %-24s %-24s %s\n", r.name.c_str(), r.value,
                r.unit.c_str(), r.baseline_name.c_str(), r.baseline, r.compared.c_str(),
                r.target.c_str(), r.met ? "ok" : "MISSED");
  }
}

}  // namespace velto::bench
