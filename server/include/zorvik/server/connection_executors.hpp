#pragma once
// The io_contexts new connections are spread over. Each is meant to be run
// by one thread of its own: everything one connection does then stays on
// that thread, and no frame has to wake another thread to be handled.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace zorvik {

class ConnectionExecutors {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // None: connections stay on the listener's own io_context.
  ConnectionExecutors() = default;
  explicit ConnectionExecutors(std::vector<Executor> executors);

  bool empty() const { return !shared_ || shared_->executors.empty(); }

  // The next one in turn; safe from any thread. Requires !empty().
  Executor next() const;

 private:
  struct Shared {
    std::vector<Executor> executors;
    std::atomic<std::size_t> turn{0};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorvik
