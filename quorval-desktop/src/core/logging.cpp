#include "core/logging.h"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/logging_detail.h"

namespace quorval::core {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex create;
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(create);
  if (auto existing = spdlog::get(name)) return existing;
  // Every logger writes to standard error and to the capture hub, which forwards to live captures.
  static auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  spdlog::sinks_init_list sinks{console, detail::capture_hub()};
  auto made = std::make_shared<spdlog::logger>(name, sinks);
  made->set_level(spdlog::level::info);
  spdlog::register_logger(made);
  return made;
}

}  // namespace quorval::core
