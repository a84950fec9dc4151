#pragma once
// Wakes a poll loop from other threads: a descriptor that becomes readable
// after notify() and stays so until drain(). Linux uses an eventfd; systems
// without one (macOS) a non-blocking pipe.
namespace zorvik {

class WakeChannel {
 public:
  WakeChannel();  // check valid(): the descriptor may not have been made
  ~WakeChannel();
  WakeChannel(const WakeChannel&) = delete;
  WakeChannel& operator=(const WakeChannel&) = delete;

  bool valid() const { return read_fd_ >= 0; }
  // The descriptor to watch for reading.
  int fd() const { return read_fd_; }
  // Any thread. False when the wake could not be written.
  bool notify();
  // The watching thread: takes every pending wake, so the descriptor is quiet again.
  void drain();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;  // the same descriptor as read_fd_ for an eventfd
};

}  // namespace zorvik
