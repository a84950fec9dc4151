// The USB side of the soak: the test usbmuxd (a Python program of the test
// suite, on loopback TCP) attaching and detaching devices at random, and a
// companion app behind it that the server's tunnels reach. The app draws
// strokes of tunnel frames, pings, and sometimes drops the tunnel in the
// middle of a stroke; the daemon also cuts tunnels now and then, as a
// pulled cable does.
#include "usb_device.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "support/cloexec_fd.hpp"
#include "zorvik/core/pointer.hpp"
#include "zorvik/core/tunnel_frame.hpp"

namespace zorvik::soak {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = test::send_quietly(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_frame(int fd, TunnelFrameKind kind, const std::uint8_t* payload, std::size_t size) {
  std::vector<std::uint8_t> frame(TunnelFrame::kHeaderSize + size);
  frame[0] = TunnelFrame::kMagic;
  frame[1] = static_cast<std::uint8_t>(kind);
  frame[2] = static_cast<std::uint8_t>(size & 0xff);
  frame[3] = static_cast<std::uint8_t>(size >> 8);
  std::copy(payload, payload + size, frame.begin() + TunnelFrame::kHeaderSize);
  return send_all(fd, frame.data(), frame.size());
}

// Whatever the server sends is read and dropped, so its writer never stalls.
void drain(int fd) {
  std::uint8_t buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

class CompanionApp {
 public:
  CompanionApp(const TrafficPlan& plan, UsbCounts& counts) : plan_(plan), counts_(counts) {
    listener_ = test::cloexec_socket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      std::perror("companion app listener");
      std::exit(1);
    }
    port_ = ntohs(local.sin_port);
  }
  ~CompanionApp() { ::close(listener_); }

  std::uint16_t port() const { return port_; }

  // Serves every tunnel until the plan's end (and a little after, for the
  // last ones to close), each on a thread of its own.
  void run() {
    std::vector<std::thread> tunnels;
    while (Clock::now() < plan_.until + std::chrono::seconds(2)) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      const int fd = test::cloexec_accept(listener_);
      if (fd < 0) continue;
      ++counts_.tunnels;
      tunnels.emplace_back([this, fd, seed = rng_()] {
        serve(fd, seed);
        ::close(fd);
      });
    }
    for (auto& t : tunnels) t.join();
  }

 private:
  void serve(int fd, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto unit = [&] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); };
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto pointer = [&](PointerAction action, float pressure) {
      PointerFrame frame;
      frame.action = static_cast<std::uint8_t>(action);
      frame.x = unit();
      frame.y = unit();
      frame.pressure = pressure;
      std::uint8_t bytes[kPointerFrameSize];
      encode_pointer_frame(frame, bytes);
      ++counts_.frames_sent;
      return send_frame(fd, TunnelFrameKind::BinaryPointer, bytes, sizeof bytes);
    };
    auto ping = [&] {
      const std::string text = "{\"type\":\"ping\",\"time\":" + std::to_string(wall_ms()) + "}";
      return send_frame(fd, TunnelFrameKind::JsonMessage, reinterpret_cast<const std::uint8_t*>(text.data()),
                        text.size());
    };
    while (Clock::now() < plan_.until) {
      drain(fd);
      if (!pointer(PointerAction::Hover, 0.0f) || !ping()) return;
      if (!pointer(PointerAction::Down, unit())) return;
      const int moves = pick(5, 60);
      const bool vanish = pick(0, 19) == 0;
      for (int i = 0; i < moves; ++i) {
        if (!pointer(PointerAction::Move, unit())) return;
        if (vanish && i == moves / 2) {
          ++counts_.vanished_mid_stroke;
          return;  // the app is killed with the pen down
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        drain(fd);
      }
      if (!pointer(pick(0, 9) < 8 ? PointerAction::Up : PointerAction::Leave, 0.0f)) return;
      ++counts_.strokes;
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 300)));
    }
  }

  const TrafficPlan& plan_;
  UsbCounts& counts_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mt19937 rng_{4242};
};

}  // namespace

UsbDaemon start_usb_daemon(const std::string& script) {
  int in[2], out[2];
  // Close-on-exec: the server process started later must not hold the
  // daemon's input open, or the daemon would never see its end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  UsbDaemon daemon{pid, ::fdopen(in[1], "w"), ::fdopen(out[0], "r"), 0};
  // Read past stdio, a byte at a time: the reports that follow stay in the
  // pipe for the reader below.
  const auto line = read_line_within(out[0], std::chrono::seconds(60));
  if (!line || line->rfind("PORT ", 0) != 0) {
    std::fprintf(stderr, "zorvik_soak: the test usbmuxd did not start\n");
    std::exit(1);
  }
  daemon.port = static_cast<std::uint16_t>(std::atoi(line->c_str() + 5));
  return daemon;
}

void run_usb_traffic(const TrafficPlan& plan, UsbDaemon& daemon, UsbCounts& counts) {
  // Its reports are read and dropped, so that it never blocks on a full pipe.
  std::thread reports([from = daemon.from] {
    char line[4096];
    while (std::fgets(line, sizeof line, from) != nullptr) {
    }
  });
  CompanionApp app(plan, counts);
  std::thread app_thread([&] { app.run(); });

  std::mutex write_mutex;
  auto say = [&](const std::string& json) {
    std::lock_guard lock(write_mutex);
    std::fprintf(daemon.to, "%s\n", json.c_str());
    std::fflush(daemon.to);
  };
  std::set<int> attached;
  auto publish_list = [&] {
    std::string list;
    for (int id : attached) {
      if (!list.empty()) list += ",";
      list += "{\"DeviceID\":" + std::to_string(id) + ",\"Properties\":{\"ConnectionType\":\"USB\",\"DeviceID\":" +
              std::to_string(id) + "}}";
    }
    say("{\"cmd\":\"devices\",\"list\":[" + list + "]}");
  };
  for (int id = 1; id <= 3; ++id) {
    say("{\"cmd\":\"app\",\"id\":" + std::to_string(id) + ",\"port\":" + std::to_string(app.port()) + "}");
  }

  std::mt19937 rng(1729);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  while (Clock::now() < plan.until) {
    const int id = pick(1, 3);
    if (!attached.count(id)) {
      attached.insert(id);
      publish_list();
      say("{\"cmd\":\"attach\",\"id\":" + std::to_string(id) + "}");
      ++counts.attaches;
    } else {
      attached.erase(id);
      publish_list();
      say("{\"cmd\":\"detach\",\"id\":" + std::to_string(id) + "}");
      ++counts.detaches;
    }
    if (pick(0, 9) == 0) {
      say("{\"cmd\":\"close_tunnels\"}");  // every cable pulled at once, devices still listed
      ++counts.tunnels_cut;
    }
    const auto wait = std::chrono::milliseconds(pick(500, 6000));
    std::this_thread::sleep_until(std::min(Clock::now() + wait, plan.until));
  }
  // Everything unplugged before the end state is read.
  for (int id : attached) {
    say("{\"cmd\":\"detach\",\"id\":" + std::to_string(id) + "}");
    ++counts.detaches;
  }
  attached.clear();
  publish_list();
  say("{\"cmd\":\"close_tunnels\"}");
  app_thread.join();
  std::fclose(daemon.to);  // the daemon ends with its input
  if (!wait_child_within(daemon.pid, std::chrono::seconds(60))) {
    std::fprintf(stderr, "zorvik_soak: the test usbmuxd did not end with its input; killed\n");
  }
  reports.join();
  std::fclose(daemon.from);
}

}  // namespace zorvik::soak
