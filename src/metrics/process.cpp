/*
 * Reads CPU time, memory, start time and open descriptors of the running process from /proc and
 * writes them as metric families. Each figure is optional and fails on its own: a missing file, a
 * short line or an unreadable number leaves that one empty, and write_one() then skips its header
 * too. Nothing is cached, so each read opens the files again.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "metrics/exposition.hpp"

namespace qf::metrics {
namespace {

constexpr const char* kStatPath = "/proc/self/stat";
constexpr const char* kFdPath = "/proc/self/fd";
constexpr const char* kSystemStatPath = "/proc/stat";
constexpr std::string_view kBootTime = "btime ";

// Fields of /proc/self/stat after the command name (which may hold blanks),
// numbered as in proc(5) from 3 (state).
constexpr std::size_t kUtime = 14;
constexpr std::size_t kStime = 15;
constexpr std::size_t kStartTime = 22;
constexpr std::size_t kRss = 24;

std::vector<std::string> stat_fields() {
  std::ifstream file(kStatPath);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last parenthesis is the one that ends the command name, which may itself contain some: "7
  // (a) b) S 1" yields the fields S and 1. An unreadable file gives empty text and so no fields.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Takes the proc(5) number, which must be at least 3: the list starts at field 3, so field 14 is
// at index 11. A missing field or one that stod rejects gives nullopt.
std::optional<double> field(const std::vector<std::string>& fields, std::size_t number) {
  const std::size_t index = number - 3;
  if (index >= fields.size()) return std::nullopt;
  try {
    return std::stod(fields[index]);
  } catch (...) {
    return std::nullopt;
  }
}

// The boot time in seconds since the epoch, from the first btime line.
std::optional<double> boot_time() {
  std::ifstream file(kSystemStatPath);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(kBootTime)) {
      try {
        return std::stod(line.substr(kBootTime.size()));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<double> count_fds() {
  DIR* dir = ::opendir(kFdPath);
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; descriptors are listed by number.
    if (entry->d_name[0] != '.') count += 1;
  }
  ::closedir(dir);
  // The directory handle itself was one of them.
  return count - 1;
}

void write_one(std::string_view name, std::string_view help, std::string_view type, const std::optional<double>& value,
               std::string& out) {
  if (value) write_family(name, help, type, {Sample{{}, *value}}, out);
}

}  // namespace

ProcessFigures read_process_figures() {
  ProcessFigures figures;
  const auto fields = stat_fields();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto utime = field(fields, kUtime);
  const auto stime = field(fields, kStime);
  // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3 seconds.
  // The check on ticks also covers sysconf failing with -1.
  if (utime && stime && ticks > 0) figures.cpu_seconds = (*utime + *stime) / ticks;
  // The kernel reports pages, so 1000 pages of 4096 bytes become 4096000.
  if (const auto rss = field(fields, kRss)) figures.resident_memory_bytes = *rss * page;
  const auto start = field(fields, kStartTime);
  const auto boot = boot_time();
  // The start field counts ticks since boot: 12345 ticks at 100 per second is 123.45 seconds after
  // the boot time.
  if (start && boot && ticks > 0) figures.start_time_seconds = *boot + *start / ticks;
  figures.open_fds = count_fds();
  return figures;
}

void write_process_figures(const ProcessFigures& figures, std::string& out) {
  write_one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
            figures.cpu_seconds, out);
  write_one("process_open_fds", "Number of open file descriptors.", "gauge", figures.open_fds, out);
  write_one("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", figures.resident_memory_bytes,
            out);
  write_one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
            figures.start_time_seconds, out);
}

}  // namespace qf::metrics
