/*
 * Hands out executors in round-robin: next() takes the shared counter modulo the list size, so
 * three executors go 0, 1, 2, 0; copies share one counter.
 */
#include "zorvik/server/connection_executors.hpp"

#include <utility>

namespace zorvik {

ConnectionExecutors::ConnectionExecutors(std::vector<Executor> executors) : shared_(std::make_shared<Shared>()) {
  shared_->executors = std::move(executors);
}

ConnectionExecutors::Executor ConnectionExecutors::next() const {
  const std::size_t turn = shared_->turn.fetch_add(1, std::memory_order_relaxed);
  return shared_->executors[turn % shared_->executors.size()];
}

}  // namespace zorvik
