#include "zorvik/server/client_registry.hpp"

#include "zorvik/server/app_state.hpp"

namespace zorvik {

namespace {

constexpr const char* kUsbConnectionText = "127.0.0.1 (USB)";
constexpr const char* kWifiConnectionText = "Wi-Fi";

// The first USB entry found, if any: a wired client always wins the window.
const ClientEntry* first_usb_entry(const ClientRegistry& registry) {
  for (const auto& [id, entry] : registry.entries) {
    if (entry.is_usb) return &entry;
  }
  return nullptr;
}

void announce(const AppState& state, const ClientEntry& shown, std::string label) {
  if (state.recorder) {
    state.recorder->set_client_info(shown.is_usb ? kUsbConnectionText : kWifiConnectionText, shown.device,
                                    shown.is_usb);
  }
  state.send_ui(UiEvent{UiEvent::ClientConnected{shown.device, std::move(label), shown.is_usb}});
}

}  // namespace

void register_client(std::string device, std::string label, const AppState& state,
                     std::uint64_t connection_id, bool is_usb) {
  ClientRegistry& registry = *state.clients;
  std::lock_guard lock(registry.mutex);
  auto& entry = registry.entries[connection_id];
  entry = ClientEntry{std::move(device), std::move(label), connection_id, is_usb};
  const ClientEntry* usb = first_usb_entry(registry);
  const ClientEntry& shown = usb ? *usb : entry;
  announce(state, shown, shown.label);
}

void unregister_client(const AppState& state, std::uint64_t connection_id) {
  ClientRegistry& registry = *state.clients;
  std::lock_guard lock(registry.mutex);
  registry.entries.erase(connection_id);
  if (registry.entries.empty()) {
    state.send_ui(UiEvent{UiEvent::NoClient{}});
    return;
  }
  const ClientEntry* usb = first_usb_entry(registry);
  const ClientEntry& next = usb ? *usb : registry.entries.begin()->second;
  // A Wi-Fi client that takes over is marked as such; the stored label stays
  // plain so that a later takeover does not stack the suffix.
  std::string label = next.label;
  const bool marked =
      label.find("Failover") != std::string::npos || label.find("Standby") != std::string::npos;
  if (!next.is_usb && !marked) label += " (Failover)";
  announce(state, next, std::move(label));
}

std::string wifi_label(const std::string& host) { return "Wi-Fi (" + host + ")"; }

}  // namespace zorvik
