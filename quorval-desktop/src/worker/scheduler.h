#pragma once

// The claim scheduler: claims tasks while slots are free, admits them and hands each to its
// supervisor.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quorval::worker {

class Worker;

// Runs for the life of the worker.
boost::asio::awaitable<void> claim_and_dispatch(std::shared_ptr<Worker> worker);

}  // namespace quorval::worker
