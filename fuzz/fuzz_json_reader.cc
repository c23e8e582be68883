// The JSON reader, filling the desired-state reply through the worker's own field table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/json_reader.h"
#include "control/worker_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::control::DesiredResp resp;
  const auto read = kavro::control::readJson(std::string_view(reinterpret_cast<const char*>(data), size),
                                             kavro::control::desiredFields(resp));
  (void)read;
  return 0;
}
