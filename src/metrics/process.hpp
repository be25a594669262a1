#pragma once
// The standard process figures, read from /proc at scrape time.

#include <optional>
#include <string>

namespace qf::metrics {

struct ProcessFigures {
  std::optional<double> resident_memory_bytes;
  std::optional<double> cpu_seconds;
  std::optional<double> open_fds;
  std::optional<double> start_time_seconds;
};

ProcessFigures read_process_figures();

// process_resident_memory_bytes, process_cpu_seconds_total, process_open_fds
// and process_start_time_seconds; a figure that could not be read is left out.
void write_process_figures(const ProcessFigures& figures, std::string& out);

}  // namespace qf::metrics
