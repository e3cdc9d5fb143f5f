#pragma once

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Processes as /proc shows them.
namespace pelmoran::testing {

// Each process's parent and name (the kernel keeps 15 bytes of it), those ended but not yet reaped
// included.
struct ProcessEntry {
  pid_t parent = 0;
  std::string name;
};
inline std::map<pid_t, ProcessEntry> process_table() {
  std::map<pid_t, ProcessEntry> table;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    table[std::stoi(name)] = {ppid, line.substr(open + 1, close - open - 1)};
  }
  return table;
}

// The children of `parent` that run the TPM helper.
inline std::vector<pid_t> helpers_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& [pid, entry] : process_table()) {
    if (entry.parent == parent && entry.name == "pelmoran-tpm-he") found.push_back(pid);
  }
  return found;
}

// Every process below `root`, however deep, whose name starts with `prefix`.
inline std::vector<pid_t> descendants_named(pid_t root, std::string_view prefix) {
  const auto table = process_table();
  std::vector<pid_t> found;
  for (const auto& [pid, entry] : table) {
    if (!entry.name.starts_with(prefix)) continue;
    pid_t up = entry.parent;
    while (up > 1 && up != root) {
      const auto next = table.find(up);
      if (next == table.end()) break;
      up = next->second.parent;
    }
    if (up == root) found.push_back(pid);
  }
  return found;
}

// Each open descriptor of `pid` and what it refers to.
inline std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> found;
  std::error_code ignored;
  const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    found[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path(), ignored).string();
  }
  return found;
}

// The value of one line of /proc/PID/status, after its name and colon.
inline std::string status_field(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(std::string(field) + ":")) {
      const auto value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// The soft and hard limit of core files of `pid`, in bytes ("unlimited" as the largest).
inline std::pair<unsigned long long, unsigned long long> core_limit_of(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream values(line.substr(sizeof("Max core file size") - 1));
    std::string soft;
    std::string hard;
    values >> soft >> hard;
    const auto number = [](const std::string& text) {
      return text == "unlimited" ? ULLONG_MAX : std::stoull(text);
    };
    return {number(soft), number(hard)};
  }
  return {ULLONG_MAX, ULLONG_MAX};
}

}  // namespace pelmoran::testing
