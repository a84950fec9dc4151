#pragma once
// The main thread's wait when there is no window: until Ctrl+C or a local
// shutdown request; every other UI event is discarded.
#include <chrono>

#include <boost/asio/io_context.hpp>

#include "zorvik/server/ui_event_queue.hpp"

namespace zorvik {

// How long the loop waits on the event queue before it looks for Ctrl+C again.
inline constexpr std::chrono::milliseconds kHeadlessPollInterval{50};

// Blocks the calling thread; Ctrl+C (SIGINT) is taken through `runtime`,
// which other threads must be running.
void run_headless(boost::asio::io_context& runtime, UiEventReceiver& ui_rx);

}  // namespace zorvik
