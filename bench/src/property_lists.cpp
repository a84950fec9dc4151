#include "property_lists.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/hostile_property_lists.hpp"
#include "support/resident_peak.hpp"
#include "usbmux/property_list_xml.hpp"
#include "zorvik/core/property_list.hpp"
#include "zorvik/core/usbmux_client.hpp"

namespace zorvik::bench {

namespace {

using namespace std::chrono_literals;
using namespace zorvik::usbtest;
using ordered_json = nlohmann::ordered_json;

struct CorpusRow {
  std::string name;
  std::string bytes;
};

// The reply to ListDevices as the daemon writes it, three devices attached.
std::string xml_device_list() {
  std::string devices;
  const char* const serials[] = {"00008103-001A2B3C4D5E6F70", "00008020-000E1D2C3B4A5968", "00008110-00112233445566AA"};
  for (int i = 0; i < 3; ++i) {
    const std::string id = std::to_string(3 + i);
    devices +=
        "\t\t<dict>\n\t\t\t<key>DeviceID</key>\n\t\t\t<integer>" + id +
        "</integer>\n\t\t\t<key>MessageType</key>\n\t\t\t<string>Attached</string>\n\t\t\t<key>Properties</key>\n"
        "\t\t\t<dict>\n\t\t\t\t<key>ConnectionSpeed</key>\n\t\t\t\t<integer>480000000</integer>\n"
        "\t\t\t\t<key>ConnectionType</key>\n\t\t\t\t<string>USB</string>\n\t\t\t\t<key>DeviceID</key>\n"
        "\t\t\t\t<integer>" + id + "</integer>\n\t\t\t\t<key>LocationID</key>\n\t\t\t\t<integer>" +
        std::to_string(336592896 + i) + "</integer>\n\t\t\t\t<key>ProductID</key>\n\t\t\t\t<integer>4776</integer>\n"
        "\t\t\t\t<key>SerialNumber</key>\n\t\t\t\t<string>" + serials[i] + "</string>\n\t\t\t</dict>\n\t\t</dict>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>DeviceList</key>\n\t<array>\n" + devices + "\t</array>\n</dict>\n</plist>\n";
}

// An "Attached" event on the Listen connection.
std::string xml_attached_event() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>DeviceID</key>\n\t<integer>3</integer>\n\t<key>MessageType</key>\n\t<string>Attached</string>\n"
         "\t<key>Properties</key>\n\t<dict>\n\t\t<key>ConnectionSpeed</key>\n\t\t<integer>480000000</integer>\n"
         "\t\t<key>ConnectionType</key>\n\t\t<string>USB</string>\n\t\t<key>DeviceID</key>\n\t\t<integer>3</integer>\n"
         "\t\t<key>LocationID</key>\n\t\t<integer>336592896</integer>\n\t\t<key>ProductID</key>\n"
         "\t\t<integer>4776</integer>\n\t\t<key>SerialNumber</key>\n\t\t<string>00008103-001A2B3C4D5E6F70</string>\n"
         "\t</dict>\n</dict>\n</plist>\n";
}

// The same reply in binary, keys and common values written once.
std::string binary_device_list() {
  // 0 the top, 1-2 its key and array, 3-5 the entries, 6-12 shared keys and
  // values, then per device its id, its properties and its serial number.
  std::vector<std::string> objects{bplist_dict({{1, 2}}), bplist_ascii("DeviceList"), bplist_array({3, 4, 5})};
  for (std::uint64_t d = 0; d < 3; ++d) objects.push_back(bplist_dict({{6, 13 + 3 * d}, {7, 8}, {9, 14 + 3 * d}}));
  for (const char* text : {"DeviceID", "MessageType", "Attached", "Properties", "ConnectionType", "USB", "SerialNumber"}) {
    objects.push_back(bplist_ascii(text));
  }
  for (std::uint64_t d = 0; d < 3; ++d) {
    objects.push_back(bplist_int(static_cast<std::uint8_t>(3 + d)));
    objects.push_back(bplist_dict({{10, 11}, {6, 13 + 3 * d}, {12, 15 + 3 * d}}));
    objects.push_back(bplist_ascii("00008103-001A2B3C4D5E6F7" + std::to_string(d)));
  }
  return binary_plist(objects);
}

std::vector<CorpusRow> corpus(bool small) {
  std::vector<CorpusRow> rows{{"XML ListDevices reply, 3 devices", xml_device_list()},
                              {"XML Attached event", xml_attached_event()},
                              {"binary ListDevices reply, 3 devices", binary_device_list()}};
  if (!small) {
    for (auto& row : hostile_property_lists()) rows.push_back({row.name, std::move(row.bytes)});
    return rows;
  }
  // Every hostile shape at about a hundredth of its size: a run of seconds
  // that shows the scenario works.
  std::vector<CorpusRow> shapes{
      {"doctype subset hiding 2,000 arrays", doctype_hiding_arrays(2000)},
      {"instruction and comment hiding 2,000 arrays", instruction_hiding_arrays(2000)},
      {"spaced subset end hiding 2,000 arrays", spaced_subset_end_hiding_arrays(2000)},
      {"doctype subset hiding an Attached event for 555", doctype_hiding_attached()},
      {"doctype subset hiding a device list with 555", doctype_hiding_device_list()},
      {"string of 20,000 &amp;", entity_string(20000)},
      {"dictionary of 600 keys in one hash bucket", colliding_keys_dictionary(600)},
      {"binary DeviceList of 5,200 references to one value", shared_device_list(5200)},
      {"string split by 14,500 empty comments", comment_split_string(14500)},
      {"10 dictionaries of 251 keys", many_keyed_dictionaries(10, 251)},
      {"binary trailer declaring 100,000 objects, the value false", declared_objects_list(100000)},
      {"binary wide integer on a reference, hiding device 999", wide_integer_hiding_device()},
      {"binary wide integer on a reference, hiding a key holding U+0000", wide_integer_hiding_nul_key()},
      {"binary wide integer on a reference, hiding 1,000 nested arrays", wide_integer_hiding_nested_arrays(1000)},
      {"binary wide integer on a reference, hiding 14 levels of doubling arrays",
       wide_integer_hiding_doubling_arrays(14)},
      {"binary 10 levels of doubling arrays over 650 bytes of data", doubling_arrays_over_data(10, 650)},
      {"binary Attached event with DeviceID twice", device_id_twice()},
      {"binary ConnectionType of usb, a NUL and Network", connection_type_with_a_nul()},
      {"binary key Device, a lone surrogate, ID", key_with_a_lone_surrogate()},
      {"binary element count of 16 bytes", element_count_of_16_bytes()},
      {"binary array of 5,240 distinct integers", distinct_integers(5240)},
      {"binary 1,750 references to one UTF-16 string of 255 units", shared_utf16_string(1750)},
      {"binary dictionary of 655 UTF-16 keys alike but for their ends", keys_alike_but_their_ends(655)},
      {"binary dictionary of 100 keys shared by 25 entries", dictionary_shared_by_entries(25, 100)},
      {"comments of '<' then carriage returns, 100 KB", bracket_comments_then_returns(2500, 100000)},
      {"string of \"a\" and line feed, 100 KB", string_of_pieces("a\n", 100000)},
      {"string of &amp; and line feed, 100 KB", string_of_pieces("&amp;\n", 100000)},
      {"binary 35 references to one dictionary of 15 keys of 1 KiB alike but for their ends",
       dictionary_reached_many_times(35)},
      {"binary 10 references to one dictionary of 15 keys of 4 KiB alike but for their ends",
       dictionary_reached_many_times(10, fifteen_lengths(4096))},
      {"binary 10 references to one dictionary of 15 keys of 1 to 8 KiB alike but for their ends",
       dictionary_reached_many_times(10, lengths_from_1_to_8_kib())},
      {"binary 35 dictionaries sharing 15 keys of 1 KiB alike but for their ends", dictionaries_sharing_their_keys(35)},
      {"binary dictionary of 16 keys of 1 KiB alike but for their ends, the first again in UTF-16",
       first_key_again_in_utf16(35)},
      {"1 dictionary of 15 keys of 1 KiB alike but for their ends", xml_dictionaries_of_keys_alike(1)},
      {"dictionary of 64 keys of 1 KiB alike but for their ends", xml_dictionary_of_keys_alike(64)},
  };
  // The lists refused by their opening are as small at full size.
  for (auto& row : hostile_property_lists()) {
    if (std::string_view(row.name).starts_with("XML Attached event for 999")) shapes.push_back({row.name, std::move(row.bytes)});
  }
  for (auto& row : shapes) rows.push_back(std::move(row));
  return rows;
}

// What a row's child sends back through its pipe.
struct ChildReport {
  int final = 0;        // 0: sent before the reads, in case they never end
  int repetitions = 0;
  int refused = 0;
  double first_cpu_ms = 0.0;
  double worst_cpu_ms = 0.0;
  double worst_read_cpu_ms = 0.0;
  double worst_expat_cpu_ms = -1.0;  // below 0: not measured (a binary list)
  double peak_kib = -1.0;  // below 0: not measured
  char message[480] = {};
};

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void send(int fd, const ChildReport& report) {
  const char* at = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Runs in the child: parses the row and sends what it saw to `fd`, once
// after the first parse and at the end.
void parse_row(const std::string& bytes, const PropertyListPlan& plan, int fd) {
#ifdef __GLIBC__
  // What a parse frees stays with the child, as with a program that has
  // read lists before, rather than going back to the system to be faulted
  // in again by the next parse (on some virtual machines a page fault costs
  // 50 times what it costs elsewhere): the repetitions measure the parse.
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most glibc takes
#endif
  ChildReport report;
  // A small list of each kind first, so that the code and the allocator's
  // first pages are in place and not counted against the row.
  for (const std::string& warm : {xml_attached_event(), binary_device_list()}) {
    (void)PropertyList::parse(reinterpret_cast<const std::uint8_t*>(warm.data()), warm.size());
  }
  // Expat's own work on the same bytes, given them as the reader gives them:
  // what the reader adds is its time beyond this.
  const auto time_expat = [&] {
    if (bytes.starts_with("bplist00")) return;
    const double start = thread_cpu_ms();
    (void)parse_with_expat_alone(bytes);
    report.worst_expat_cpu_ms = std::max(report.worst_expat_cpu_ms, thread_cpu_ms() - start);
  };
  (void)test::status_kib("VmRSS");
  // The peak read afterwards is the parse's own.
  const bool peak_reset = test::reset_resident_peak();
  const auto before = test::status_kib("VmRSS");
  std::string message;
  // The first parse touches memory the child has not written yet: its page
  // faults, and the copies of pages it shares with the parent, can cost
  // more than the parse itself. It is timed apart; the repetitions after it
  // are the parse as a program that reads list after list pays it.
  for (int i = 0; i <= plan.repetitions; ++i) {
    const double start = thread_cpu_ms();
    double read_ms = 0.0;
    {
      auto parsed = PropertyList::parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      report.refused = parsed ? 0 : 1;
      message = parsed ? std::string() : parsed.error().message;
      if (i == 0) {
        ChildReport parsed_once = report;
        parsed_once.worst_cpu_ms = thread_cpu_ms() - start;
        std::snprintf(parsed_once.message, sizeof parsed_once.message, "%s", message.c_str());
        send(fd, parsed_once);
      }
      if (parsed) {
        // What the program then reads of a reply or an event.
        const double reading = thread_cpu_ms();
        volatile std::size_t seen = device_ids_in_reply(*parsed).size();
        seen = seen + usbmux_device_id(*parsed).has_value() + passes_connection_filter(*parsed) +
               connect_reply_result(*parsed).ok();
        read_ms = thread_cpu_ms() - reading;
      }
    }  // the tree's release is part of the parse's cost
    const double spent = thread_cpu_ms() - start;
    if (i == 0) report.first_cpu_ms = spent - read_ms;
    // A slow row is not run again: its first parse stands for all.
    if (i > 0 || spent > 1000.0) {
      report.worst_cpu_ms = std::max(report.worst_cpu_ms, spent - read_ms);
      report.worst_read_cpu_ms = std::max(report.worst_read_cpu_ms, read_ms);
      ++report.repetitions;
      time_expat();
    }
    if (spent > 1000.0) break;
  }
  const auto peak = test::status_kib("VmHWM");
  if (peak_reset && before && peak) report.peak_kib = std::max(0.0, static_cast<double>(*peak) - static_cast<double>(*before));
  std::snprintf(report.message, sizeof report.message, "%s", message.c_str());
  report.final = 1;
  send(fd, report);
}

PropertyListRow run_row(const CorpusRow& row, const PropertyListPlan& plan) {
  PropertyListRow result;
  result.name = row.name;
  result.bytes = row.bytes.size();
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    result.outcome = "crashed";
    result.message = "no pipe for the child";
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    const auto cap = static_cast<rlim_t>(plan.cpu_cap.count());
    const rlimit limit{cap, cap + 1};
    ::setrlimit(RLIMIT_CPU, &limit);
    parse_row(row.bytes, plan, pipe_ends[1]);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  if (pid < 0) {
    ::close(pipe_ends[0]);
    result.outcome = "crashed";
    result.message = "fork failed";
    return result;
  }
  // The CPU cap ends a busy child; a child that waits on something instead
  // is killed after a generous wall-clock limit.
  const auto deadline = std::chrono::steady_clock::now() + plan.cpu_cap * 3 + 10s;
  int status = 0;
  bool killed = false;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The last whole report the child sent.
  ChildReport report;
  bool reported = false;
  for (;;) {
    ChildReport next;
    std::size_t got = 0;
    while (got < sizeof next) {
      const ssize_t n = ::read(pipe_ends[0], reinterpret_cast<char*>(&next) + got, sizeof next - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != sizeof next) break;
    report = next;
    reported = true;
  }
  ::close(pipe_ends[0]);
  const std::string cap_text = std::to_string(plan.cpu_cap.count()) + " s";
  if (killed) {
    result.outcome = "stopped";
    result.message = "still running after the wall-clock limit";
  } else if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    result.outcome = "stopped";
    if (reported && !report.refused) {
      // Parsed once: the time went into the reads.
      result.worst_cpu_ms = report.worst_cpu_ms;
      result.message = "more than " + cap_text + " of CPU reading the parsed list";
    } else {
      result.message = "more than " + cap_text + " of CPU parsing";
    }
  } else if (WIFSIGNALED(status)) {
    result.outcome = "crashed";
    result.signal = WTERMSIG(status);
    result.message = std::string("signal ") + std::to_string(result.signal) + " (" + ::strsignal(result.signal) + ")";
  } else if (!reported || !report.final) {
    result.outcome = "crashed";
    result.message = "the child exited with status " + std::to_string(WEXITSTATUS(status)) + " and no report";
  } else {
    result.outcome = report.refused ? "refused" : "read";
    result.message = report.message;
    result.repetitions = report.repetitions;
    result.first_cpu_ms = report.first_cpu_ms;
    result.worst_cpu_ms = report.worst_cpu_ms;
    if (report.refused == 0) result.worst_read_cpu_ms = report.worst_read_cpu_ms;
    if (report.worst_expat_cpu_ms >= 0) result.worst_expat_cpu_ms = report.worst_expat_cpu_ms;
    if (report.peak_kib >= 0) result.peak_kib = report.peak_kib;
  }
  return result;
}

std::string figure(std::optional<double> value, int decimals) {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

// The parse's time as a multiple of expat's own on the same bytes.
std::optional<double> over_expat(const PropertyListRow& row) {
  if (!row.worst_cpu_ms || !row.worst_expat_cpu_ms || *row.worst_expat_cpu_ms <= 0) return std::nullopt;
  return *row.worst_cpu_ms / *row.worst_expat_cpu_ms;
}

}  // namespace

std::vector<PropertyListRow> measure_property_lists(const PropertyListPlan& plan) {
  std::fprintf(stderr, "generating the property lists...\n");
  const std::vector<CorpusRow> rows = corpus(plan.small);
  std::vector<PropertyListRow> results;
  for (const auto& row : rows) {
    std::fprintf(stderr, "parsing: %s\n", row.name.c_str());
    results.push_back(run_row(row, plan));
  }
  return results;
}

int report_property_lists(const std::vector<PropertyListRow>& rows, const PropertyListPlan& plan) {
  int width = 58;
  for (const auto& row : rows) width = std::max(width, static_cast<int>(row.name.size()));
  std::printf("\n%-*s %10s %8s %9s %12s %12s %9s %9s %9s  %s\n", width, "property list", "bytes", "result", "first ms",
              "parse CPU ms", "reads CPU ms", "peak MiB", "expat ms", "x expat", "message");
  for (const auto& row : rows) {
    std::string cpu = figure(row.worst_cpu_ms, 2);
    std::string reads = figure(row.worst_read_cpu_ms, 2);
    if (row.outcome == "stopped") {
      const std::string over = ">" + std::to_string(plan.cpu_cap.count() * 1000);
      (row.worst_cpu_ms ? reads : cpu) = over;
    }
    const std::optional<double> peak_mib = row.peak_kib ? std::optional<double>(*row.peak_kib / 1024) : std::nullopt;
    std::printf("%-*s %10zu %8s %9s %12s %12s %9s %9s %9s  %s\n", width, row.name.c_str(), row.bytes,
                row.outcome.c_str(), figure(row.first_cpu_ms, 2).c_str(), cpu.c_str(), reads.c_str(),
                figure(peak_mib, 1).c_str(), figure(row.worst_expat_cpu_ms, 2).c_str(),
                figure(over_expat(row), 2).c_str(), row.message.c_str());
  }
  ordered_json list = ordered_json::array();
  for (const auto& row : rows) {
    ordered_json entry{{"name", row.name}, {"bytes", row.bytes}, {"outcome", row.outcome}, {"message", row.message}};
    entry["repetitions"] = row.repetitions;
    entry["first_cpu_ms"] = row.first_cpu_ms ? ordered_json(*row.first_cpu_ms) : ordered_json(nullptr);
    entry["worst_cpu_ms"] = row.worst_cpu_ms ? ordered_json(*row.worst_cpu_ms) : ordered_json(nullptr);
    entry["worst_read_cpu_ms"] = row.worst_read_cpu_ms ? ordered_json(*row.worst_read_cpu_ms) : ordered_json(nullptr);
    entry["peak_kib"] = row.peak_kib ? ordered_json(*row.peak_kib) : ordered_json(nullptr);
    entry["worst_expat_cpu_ms"] =
        row.worst_expat_cpu_ms ? ordered_json(*row.worst_expat_cpu_ms) : ordered_json(nullptr);
    const auto ratio = over_expat(row);
    entry["parse_over_expat"] = ratio ? ordered_json(*ratio) : ordered_json(nullptr);
    if (row.signal) entry["signal"] = row.signal;
    list.push_back(std::move(entry));
  }
  ordered_json report{{"scenario", "property_lists"},
                      {"mode", plan.small ? "short" : "full"},
                      {"repetitions", plan.repetitions},
                      {"cpu_cap_s", plan.cpu_cap.count()},
                      {"rows", std::move(list)}};
  std::printf("\n%s\n", report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace zorvik::bench
