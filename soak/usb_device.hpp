#pragma once
// A test usbmuxd attaching and detaching devices, and the companion app its
// tunnels lead to, beside the other soak traffic.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "traffic.hpp"

namespace zorvik::soak {

struct UsbCounts {
  std::atomic<std::uint64_t> attaches{0};
  std::atomic<std::uint64_t> detaches{0};
  std::atomic<std::uint64_t> tunnels_cut{0};
  std::atomic<std::uint64_t> tunnels{0};  // opened by the server through the daemon
  std::atomic<std::uint64_t> strokes{0};
  std::atomic<std::uint64_t> vanished_mid_stroke{0};
  std::atomic<std::uint64_t> frames_sent{0};
};

struct UsbDaemon {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::uint16_t port = 0;  // on 127.0.0.1
};

// Starts the test daemon (a Python script) and waits for its port.
UsbDaemon start_usb_daemon(const std::string& script);

// Attaches and detaches devices until plan.until while the companion app
// draws through every tunnel; then unplugs everything and stops the daemon.
void run_usb_traffic(const TrafficPlan& plan, UsbDaemon& daemon, UsbCounts& counts);

}  // namespace zorvik::soak
