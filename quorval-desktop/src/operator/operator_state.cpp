#include "operator/operator_state.h"

#include <chrono>
#include <exception>

namespace quorval::operator_ {

NativeOperationGate::Guard::Guard(NativeOperationGate* gate)
    : gate_(gate), exceptions_(std::uncaught_exceptions()) {}

NativeOperationGate::Guard::~Guard() {
  if (!gate_) return;
  // Left by an exception: the operation stopped half-way.
  if (std::uncaught_exceptions() > exceptions_) gate_->failed_.store(true);
  gate_->busy_.store(false);
}

void NativeOperationGate::Guard::poison() noexcept {
  if (gate_) gate_->failed_.store(true);
}

std::expected<NativeOperationGate::Guard, std::string> NativeOperationGate::try_acquire() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true))
    return std::unexpected(std::string(kNativeOperationBusy));
  if (failed_.load()) {
    busy_.store(false);
    return std::unexpected(std::string(kNativeOperationBusy));
  }
  return Guard(this);
}

std::string ComputerSessions::label(std::string_view session_id) {
  return "plavex-" + std::string(session_id);
}

std::shared_ptr<ComputerSession> ComputerSessions::add(std::string_view session_id) {
  auto guard = sessions_.lock();
  if (!guard) return nullptr;
  auto& slot = (**guard)[label(session_id)];
  if (!slot) slot = std::make_shared<ComputerSession>();
  return slot;
}

std::shared_ptr<ComputerSession> ComputerSessions::find(std::string_view session_id) {
  auto guard = sessions_.lock();
  if (!guard) return nullptr;
  auto it = (*guard)->find(label(session_id));
  return it == (*guard)->end() ? nullptr : it->second;
}

void ComputerSessions::signal(std::string_view session_id) {
  auto guard = sessions_.lock();
  if (!guard) return;
  auto it = (*guard)->find(label(session_id));
  if (it != (*guard)->end()) it->second->stop_counter.fetch_add(1);
}

void ComputerSessions::signal_all() {
  auto guard = sessions_.lock();
  if (!guard) return;
  for (auto& [name, session] : **guard) session->stop_counter.fetch_add(1);
}

void ComputerSessions::remove(std::string_view session_id) {
  auto guard = sessions_.lock();
  if (!guard) return;
  (*guard)->erase(label(session_id));
}

std::size_t ComputerSessions::size() {
  auto guard = sessions_.lock();
  if (!guard) return 0;
  return (*guard)->size();
}

OperatorState::OperatorState() : OperatorState(std::make_shared<core::SystemClock>()) {}

OperatorState::OperatorState(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

std::uint64_t OperatorState::now_ms() const {
  auto since_epoch = clock_->wall_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace quorval::operator_
