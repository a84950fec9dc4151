#pragma once
// The property-list scenario: PropertyList::parse timed on the lists a
// hostile usbmuxd sent and on a few ordinary ones, each row in a child
// process of its own, so that a row that crashes or runs for minutes is
// reported and the run goes on.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::bench {

struct PropertyListPlan {
  int repetitions = 3;             // after a first parse, the worst of these is reported
  std::chrono::seconds cpu_cap{20};  // a row's child is stopped past this much CPU
  bool small = false;              // every hostile shape at a small size (seconds in all)
};

struct PropertyListRow {
  std::string name;
  std::size_t bytes = 0;
  // "read", "refused", "stopped" (past the CPU cap) or "crashed".
  std::string outcome;
  std::string message;                  // a refusal's reason, or what stopped the child
  int signal = 0;                       // the signal that ended a crashed child
  int repetitions = 0;                  // parses timed after the first
  // Thread CPU time of the first parse (and the tree's release), with the
  // child's first touches of memory, and of the slowest one after it.
  std::optional<double> first_cpu_ms;
  std::optional<double> worst_cpu_ms;
  std::optional<double> worst_read_cpu_ms;  // of the slowest reads the program makes of a parsed list
  // An XML list's: expat's own thread CPU time on the same bytes with no
  // handler, the slowest of as many runs as the parse.
  std::optional<double> worst_expat_cpu_ms;
  std::optional<double> peak_kib;       // resident peak above the child's size before parsing
};

std::vector<PropertyListRow> measure_property_lists(const PropertyListPlan& plan);

// Prints the table and, last, the JSON line; returns 0.
int report_property_lists(const std::vector<PropertyListRow>& rows, const PropertyListPlan& plan);

}  // namespace zorvik::bench
