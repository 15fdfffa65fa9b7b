#pragma once

// Single instance by a well-known name on the user's session bus: the bus lets one connection own a
// name, and only the user's own processes reach the user's bus, so no other local user can take the
// name first (a folder under /tmp they can). The owner serves one method that a later start calls
// with its arguments, working folder and the launcher's activation token.
//
// Threads: the owner runs one thread with a private GLib main context that serves the bus calls;
// the destructor stops and joins it and closes the connection (which gives the name up).
// `on_message` runs on that thread.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "shell/single_instance.h"

namespace quorval::shell {

class BusInstanceName {
 public:
  BusInstanceName(const BusInstanceName&) = delete;
  BusInstanceName& operator=(const BusInstanceName&) = delete;
  ~BusInstanceName();

  using Outcome = std::variant<std::unique_ptr<BusInstanceName>, SingleInstanceListener::Secondary,
                               SingleInstanceListener::Unreachable>;

  // Owns `name` on the bus at `bus_address` (this start is the first), delivers `message` to its
  // owner (a later start), or finds the owner unreachable. An error when the bus cannot be used at
  // all: none at that address, no answer within `deadline`, or the name held by another user.
  // `deadline` bounds the whole exchange.
  static std::expected<Outcome, std::string> acquire(const std::string& bus_address, const std::string& name,
                                                     const InstanceMessage& message,
                                                     std::function<void(InstanceMessage)> on_message,
                                                     std::chrono::milliseconds deadline);

  struct Impl;

 private:
  explicit BusInstanceName(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// The address of the user's session bus from the environment: DBUS_SESSION_BUS_ADDRESS, else the
// bus socket in the runtime folder when one is there; empty when neither.
std::string session_bus_address_from_environment();

}  // namespace quorval::shell
