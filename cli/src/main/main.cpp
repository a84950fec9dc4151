#include "zorvik/cli/startup.hpp"
#include "zorvik/core/service_advertiser.hpp"

int main(int argc, char** argv) {
  zorvik::prepare_process();
  const int status = zorvik::run_zorvik(argc, argv);
  // Whatever way run_zorvik ended, a withdrawn DNS-SD registration's
  // goodbyes must leave before the exit ends the responder's thread; else
  // tablets keep showing a server that is gone.
  zorvik::wait_for_goodbyes();
  return status;
}
