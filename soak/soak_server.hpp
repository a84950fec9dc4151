#pragma once
// The server side of the soak: the real HTTP server, router and shared state
// on a loopback port, run in a process of its own so that its memory and
// descriptors can be measured from outside.
#include <cstdint>
#include <filesystem>

namespace zorvik::soak {

// Serves on 127.0.0.1 with an ephemeral port and the injector that posts
// nothing; writes "port N" on standard output once listening. Each line
// "report" on standard input is answered, once no connection is left (or
// after 15 s), with one line:
//   report pen_owner=N connections=N pen_down=0|1 release_rows=N
// With a `usbmuxd_port`, it also watches the test usbmuxd on that loopback
// port for devices, as the program does with the real one.
// End of standard input ends the process. Returns the exit status.
int run_soak_server(const std::filesystem::path& log_dir, std::uint16_t usbmuxd_port);

}  // namespace zorvik::soak
