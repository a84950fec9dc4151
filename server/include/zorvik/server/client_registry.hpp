#pragma once
// The connected clients by connection id, and the choice of the one the window shows.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zorvik {

struct AppState;

struct ClientEntry {
  std::string device;
  std::string label;
  std::uint64_t connection_id = 0;
  bool is_usb = false;
};

// Only ever locked for writing: registrations and removals are serialised,
// and the lock is held across the recorder call and the UI event so that
// events reach the window in the order of the changes. Nothing awaits while
// holding it, so a plain mutex serves.
struct ClientRegistry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, ClientEntry> entries;
};

void register_client(std::string device, std::string label, const AppState& state,
                     std::uint64_t connection_id, bool is_usb);
void unregister_client(const AppState& state, std::uint64_t connection_id);
std::string wifi_label(const std::string& host);

}  // namespace zorvik
