#pragma once

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The TPM helpers that a process has started, as /proc shows them.
namespace pelmoran::testing {

// The children of `parent` that run the TPM helper (the kernel keeps 15 bytes of the name), those
// ended but not yet reaped included.
inline std::vector<pid_t> helpers_of(pid_t parent) {
  std::vector<pid_t> found;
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
    if (ppid == parent && line.substr(open + 1, close - open - 1) == "pelmoran-tpm-he") {
      found.push_back(std::stoi(name));
    }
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
