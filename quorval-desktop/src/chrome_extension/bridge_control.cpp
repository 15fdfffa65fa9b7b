#include "chrome_extension/bridge_control.h"

#include "chrome_extension/bridge_start.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/native_host.h"

namespace quorval::chrome_extension {
namespace {

class ProgramBridgeControl final : public BridgeControl {
 public:
  ProgramBridgeControl(std::shared_ptr<ChromeExtensionState> state,
                       std::shared_ptr<NativeHostPlatform> platform)
      : state_(std::move(state)), platform_(std::move(platform)) {}

  boost::asio::awaitable<std::expected<void, std::string>> start(shell::AppHandle app,
                                                                 std::string extension_id) override {
    auto context = bridge_context(app);
    context.platform = platform_;
    auto starting = start_chrome_bridge(*state_, std::move(context), std::move(extension_id));
    co_return co_await std::move(starting);
  }
  boost::asio::awaitable<void> stop() override {
    auto stopping = tear_down_chrome_bridge(*state_, *platform_);
    co_await std::move(stopping);
  }
  boost::asio::awaitable<std::optional<std::string>> served_extension_id() override {
    auto locking = state_->bridge->bridge_extension_id.lock();
    auto id = co_await std::move(locking);
    co_return std::optional<std::string>(*id);
  }
  void set_accepting(bool accepting) override { state_->bridge->accepting.store(accepting); }
  boost::asio::awaitable<bool> relay_session_running() override {
    auto locking = state_->relay_connection.lock();
    auto relay = co_await std::move(locking);
    bool running = relay->has_value() && (*relay)->pump.valid() && !(*relay)->pump.is_finished();
    co_return running;
  }
  boost::asio::awaitable<bool> recording_active() override {
    auto checking = is_recording_active(*state_);
    co_return co_await std::move(checking);
  }
  boost::asio::awaitable<bool> connection_live() override {
    auto checking = is_bridge_connected(*state_->bridge);
    co_return co_await std::move(checking);
  }
  boost::asio::awaitable<bool> accept_loop_running() override {
    auto checking = is_bridge_configured(*state_);
    co_return co_await std::move(checking);
  }

 private:
  const std::shared_ptr<ChromeExtensionState> state_;
  const std::shared_ptr<NativeHostPlatform> platform_;
};

}  // namespace

std::shared_ptr<BridgeControl> make_bridge_control(std::shared_ptr<ChromeExtensionState> state,
                                                   std::shared_ptr<NativeHostPlatform> platform) {
  return std::make_shared<ProgramBridgeControl>(std::move(state), std::move(platform));
}

}  // namespace quorval::chrome_extension
