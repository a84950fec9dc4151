#include "zorvik/cli/startup.hpp"

int main(int argc, char** argv) {
  zorvik::prepare_process();
  return zorvik::run_zorvik(argc, argv);
}
