#pragma once
// Shared pieces of the black-box tests of the quillfen binary.

#include <chrono>
#include <string>
#include <vector>

#include "process.hpp"
#include "workspace.hpp"

namespace qf::testing {

inline constexpr std::chrono::milliseconds kStartTimeout{10000};
inline constexpr std::chrono::milliseconds kExitTimeout{10000};
// How long a running process is watched when it is expected to log nothing.
inline constexpr std::chrono::milliseconds kQuietPeriod{300};

inline constexpr const char* kStartLine = "Starting QUILLFEN v0.1.0";
inline constexpr const char* kLoadedLine = "Configuration loaded from: \"quillfen.yaml\"";
inline constexpr const char* kMinimalConfig = "server:\n  bind: \"127.0.0.1:0\"\n";

inline std::string config_with(const std::string& extra) { return std::string(kMinimalConfig) + extra; }

inline Process run_binary(const Workspace& ws, const std::vector<std::string>& args,
                          const Process::EnvChanges& env = {}) {
  return Process(QUILLFEN_BINARY, args, ws.root(), ws.env(env));
}

}  // namespace qf::testing
