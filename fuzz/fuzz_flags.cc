// The option parser: the input is the argument list, arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/kavro-git/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  const kavro::cmd::FlagOutcome out = kavro::cmd::parseFlags("kavro-git", args);
  // Either settings to run with, or an exit status of 0 (help) or 2 with a message.
  if (out.config.has_value() == (out.exitStatus != 0 || !out.message.empty())) __builtin_trap();
  if (!out.config && out.exitStatus != 0 && out.exitStatus != 2) __builtin_trap();
  return 0;
}
