#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "zorvik/cli/startup.hpp"

namespace zorvik {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

void lift_pen_if_down(Injector& injector) {
  if (!injector.is_pen_down()) return;
  auto [x, y] = injector.last_position();
  injector.inject_pointer(PointerAction::Up, 0, 0, 0, 0, x, y, 0.0f);
}

void finish_serving(Injector& injector, LatencyRecorder& recorder) {
  lift_pen_if_down(injector);
  recorder.flush_csv();
}

}  // namespace zorvik
