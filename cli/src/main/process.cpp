#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "zorvik/cli/startup.hpp"

namespace zorvik {

namespace {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
#ifdef OPEN_MAX
  // macOS refuses a soft limit above OPEN_MAX (an unlimited hard limit included).
  raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
  if (raised.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
#endif
}

}  // namespace

void prepare_process() {
  raise_open_file_limit();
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
  // The stroke's own button: a right-button stroke must not end with a left up.
  injector.inject_pointer(PointerAction::Up, injector.stroke_button(), 0, 0, 0, x, y, 0.0f);
}

void finish_serving(Injector& injector, LatencyRecorder& recorder) {
  lift_pen_if_down(injector);
  recorder.flush_csv();
}

}  // namespace zorvik
