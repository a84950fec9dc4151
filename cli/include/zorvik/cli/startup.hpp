#pragma once
// The program's road from process entry to exit status.
#include "zorvik/core/injector.hpp"
#include "zorvik/core/latency_recorder.hpp"

namespace zorvik {

// Reopens closed standard streams on /dev/null and ignores SIGPIPE, so that
// writes to a closed socket or stream return errors instead of ending the
// process; raises the soft limit of open files to the hard limit, since
// every connection holds one (macOS starts programs with only 256).
void prepare_process();

// A pen still down when the program stops would leave the Mac with a held
// button: post an up of the button that began the stroke, at its last
// position.
void lift_pen_if_down(Injector& injector);

// The last steps before the served tasks' state is destroyed, which ends
// sessions without their own end steps: lift a pen left down and write the
// benchmark rows still pending.
void finish_serving(Injector& injector, LatencyRecorder& recorder);

// Parses the command line and runs the program; returns the exit status.
int run_zorvik(int argc, char** argv);

}  // namespace zorvik
