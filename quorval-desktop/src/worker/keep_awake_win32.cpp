// The Windows hold against sleep: the keep-awake thread's execution state.
#include <windows.h>

#include "worker/keep_awake.h"

namespace quorval::worker {
namespace {

unsigned long system_set_state(unsigned long state) {
  return ::SetThreadExecutionState(static_cast<EXECUTION_STATE>(state));
}

class ExecutionStateInhibitor final : public SleepInhibitor {
 public:
  explicit ExecutionStateInhibitor(ExecutionStateCall set_state) : set_state_(set_state) {}
  bool hold() override { return set_state_(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0; }
  void release() override { set_state_(ES_CONTINUOUS); }
  std::string failure_text() const override { return "SetThreadExecutionState failed"; }

 private:
  const ExecutionStateCall set_state_;
};

}  // namespace

std::shared_ptr<SleepInhibitor> make_execution_state_inhibitor(ExecutionStateCall set_state) {
  return std::make_shared<ExecutionStateInhibitor>(set_state ? set_state : system_set_state);
}

}  // namespace quorval::worker
