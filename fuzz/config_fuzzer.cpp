// The configuration loader on any file content: it either loads a
// configuration that keeps its promises (a refresh period of at least 1 ms)
// or fails with a message, naming the file, and a cause.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "alert_monitor_core/config.h"
#include "fuzz_checks.h"

namespace {

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("config_fuzzer_" + std::to_string(::getpid()) + ".toml");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  fuzz::check(file != nullptr);
  fuzz::check(std::fwrite(data, 1, size, file) == size);
  fuzz::check(std::fclose(file) == 0);

  const auto config = alert_monitor_core::config::Config::from_file(path);
  if (config) {
    fuzz::check(config->display.update_interval_ms >= 1);
    (void)config->min_quality_tier();
  } else {
    fuzz::check(config.error().message().find(path.string()) != std::string::npos);
  }
  return 0;
}
