/*
 * Keeps one append-mode log file per UTC day and a background writer that fills it.
 * DailyFile::write compares the clock's UTC day with the open one and switches files when it
 * changes, and each file opening prunes old dated files. NonBlockingFileSink formats each message
 * on the caller's thread and queues it in a shared state bounded by capacity. A detached thread
 * swaps out the whole queue, then writes and flushes it, and drain waits until that thread is
 * idle. The state is held by shared_ptr, so the detached writer keeps it alive after the sink is
 * gone.
 */
#include "zorvik/cli/daily_file.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

namespace zorvik {

namespace fs = std::filesystem;

std::string utc_day(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

namespace {

// True for prefix.YYYY-MM-DD.suffix; the date is what orders the files.
bool is_log_file_name(const std::string& name, const std::string& prefix, const std::string& suffix) {
  const std::size_t date_length = 10;
  // For example, prefix zorvik and suffix log need a name of exactly 6 + 1 + 10 + 1 + 3 = 21
  // characters.
  if (name.size() != prefix.size() + 1 + date_length + 1 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '.') return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      name[name.size() - suffix.size() - 1] != '.')
    return false;
  std::string_view date(name.data() + prefix.size() + 1, date_length);
  for (std::size_t i = 0; i < date.size(); ++i) {
    // Positions 4 and 7 must be dashes and the other eight digits; the numbers are not checked as
    // a real calendar date.
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

}  // namespace

DailyFile::DailyFile(fs::path folder, std::string prefix, std::string suffix, std::size_t max_files,
                     WallClock clock)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      max_files_(max_files),
      clock_(std::move(clock)) {}

Result<std::unique_ptr<DailyFile>> DailyFile::open(fs::path folder, std::string prefix,
                                                   std::string suffix, std::size_t max_files,
                                                   WallClock clock) {
  std::unique_ptr<DailyFile> file(
      new DailyFile(std::move(folder), std::move(prefix), std::move(suffix), max_files, std::move(clock)));
  if (!file->open_day(utc_day(file->clock_()))) {
    // errno is saved at once, before current_path and the formatting can change it.
    int error = errno;
    return Error{fmt::format("cannot open {}: {}", file->current_path().string(), std::strerror(error))};
  }
  return file;
}

DailyFile::~DailyFile() {
  if (file_) std::fclose(file_);
}

fs::path DailyFile::current_path() const { return folder_ / (prefix_ + "." + day_ + "." + suffix_); }

bool DailyFile::open_day(const std::string& day) {
  // day_ is set before fopen because current_path builds the name from it. It is restored only
  // when an older file stays open, so the next write retries the switch. Without one, the error
  // message from open names the new day's file.
  std::string previous = day_;
  day_ = day;
  // 'a' appends to an existing file of the same day; 'e' asks for close-on-exec where the C
  // library supports it.
  std::FILE* next = std::fopen(current_path().c_str(), "ae");
  if (!next) {
    if (file_) day_ = previous;  // keep writing to the file that is open
    return false;
  }
  if (file_) std::fclose(file_);
  file_ = next;
  // Pruning runs at every successful opening, so at start-up and at each day change.
  prune();
  return true;
}

void DailyFile::prune() {
  std::error_code ec;
  std::vector<std::string> names;
  const std::string current = current_path().filename().string();
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != current && is_log_file_name(name, prefix_, suffix_)) names.push_back(std::move(name));
  }
  // The current file always stays; of the others the newest dates stay.
  std::size_t keep_others = max_files_ > 0 ? max_files_ - 1 : 0;
  if (names.size() <= keep_others) return;
  std::sort(names.begin(), names.end());
  // Removal starts from the oldest names; a removal that fails is ignored through ec and leaves
  // that file in place.
  for (std::size_t i = 0; i + keep_others < names.size(); ++i) fs::remove(folder_ / names[i], ec);
}

void DailyFile::write(std::string_view line) {
  std::string day = utc_day(clock_());
  // When the switch fails and a file is open, lines keep going to that file and every write
  // retries the new day.
  if (day != day_) open_day(day);
  if (file_) std::fwrite(line.data(), 1, line.size(), file_);
}

void DailyFile::flush() {
  if (file_) std::fflush(file_);
}

struct NonBlockingFileSink::Shared {
  std::unique_ptr<DailyFile> file;
  std::size_t capacity = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::string> lines;
  std::size_t in_flight = 0;  // lines taken by the writer and not yet written
  std::size_t dropped = 0;
  // True while the writer works outside the lock; drain needs it, because lines is already empty
  // during that time.
  bool writing = false;
  bool stop = false;
};

NonBlockingFileSink::NonBlockingFileSink(std::unique_ptr<DailyFile> file, std::size_t capacity)
    : shared_(std::make_shared<Shared>()), formatter_(std::make_unique<spdlog::pattern_formatter>()) {
  shared_->file = std::move(file);
  shared_->capacity = capacity;
  // The thread captures its own copy of shared_, so the state lives as long as the thread needs
  // it.
  std::thread writer([shared = shared_] {
#if defined(__APPLE__)
    pthread_setname_np("zorvik-log");  // macOS names only the calling thread
#else
    pthread_setname_np(pthread_self(), "zorvik-log");
#endif
    write_lines(shared);
  });
  // Detached: the destructor never joins it, it only sets stop.
  writer.detach();
}

NonBlockingFileSink::~NonBlockingFileSink() {
  // Queued lines get up to two seconds. Lines still queued after stop is set are written anyway,
  // because the writer returns only on an empty queue.
  drain(std::chrono::seconds(2));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
}

void NonBlockingFileSink::write_lines(const std::shared_ptr<Shared>& shared) {
  std::deque<std::string> batch;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->stop || !shared->lines.empty(); });
    if (shared->lines.empty()) return;  // stopped
    // The swap takes the whole queue at once and leaves producers an empty deque, so log never
    // waits on file writes.
    batch.swap(shared->lines);
    shared->in_flight = batch.size();
    shared->writing = true;
    lock.unlock();
    for (const auto& line : batch) shared->file->write(line);
    shared->file->flush();
    batch.clear();
    lock.lock();
    shared->in_flight = 0;
    shared->writing = false;
    // idle is signalled only when no new lines arrived during the batch; otherwise the loop takes
    // them first and signals later.
    if (shared->lines.empty()) shared->idle.notify_all();
  }
}

void NonBlockingFileSink::log(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  {
    std::lock_guard lock(formatter_mutex_);
    // Formatting has its own mutex, outside the queue lock, so it never holds up the writer
    // thread.
    formatter_->format(msg, formatted);
  }
  {
    std::lock_guard lock(shared_->mutex);
    // Lines the writer has taken still count: the bound is on all lines held.
    if (shared_->lines.size() + shared_->in_flight >= shared_->capacity) {
      // For example, with capacity 128000, 100000 queued and 28000 in flight, the next line is
      // only counted as dropped.
      ++shared_->dropped;
      return;
    }
    shared_->lines.emplace_back(formatted.data(), formatted.size());
  }
  shared_->wake.notify_one();
}

void NonBlockingFileSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void NonBlockingFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(formatter_mutex_);
  formatter_ = std::move(formatter);
}

bool NonBlockingFileSink::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  // The predicate is tested before any wait, so an already idle sink returns true at once.
  return shared_->idle.wait_for(lock, limit,
                                [&] { return shared_->lines.empty() && !shared_->writing; });
}

std::size_t NonBlockingFileSink::dropped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->dropped;
}

}  // namespace zorvik
