// Which client the window shows, what the recorder is told, and the labels.
#include "zorvik/server/client_registry.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/core/mock_injector.hpp"
#include "zorvik/server/app_state.hpp"

namespace zorvik {
namespace {

// Each test gets a fresh directory under the system temp path, named with two random_device draws
// so parallel runs do not collide. It also gets a recorder writing latency_benchmark.csv there, a
// MockInjector, and an AppState whose UI events arrive on ui_rx_.
class ClientRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("zorvik-registry-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    auto recorder = std::make_shared<LatencyRecorder>(create_benchmark_csv(dir_));
    csv_ = dir_ / "latency_benchmark.csv";
    state_ = make_app_state(std::make_shared<MockInjector>(), recorder, 8765, ui_rx_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // The next event, which must be there already.
  UiEvent next_event() {
    auto event = ui_rx_->try_receive();
    EXPECT_TRUE(event.has_value());
    // When no event is queued, the EXPECT records the failure and a ShowWindow placeholder is
    // returned so the test can go on.
    return event ? std::move(*event) : UiEvent{UiEvent::ShowWindow{}};
  }
  UiEvent::ClientConnected next_connected() {
    UiEvent event = next_event();
    auto* connected = std::get_if<UiEvent::ClientConnected>(&event.value);
    EXPECT_NE(connected, nullptr) << "variant " << event.value.index();
    return connected ? *connected : UiEvent::ClientConnected{};
  }
  bool no_more_events() { return !ui_rx_->try_receive().has_value(); }

  // Connection type, client text and device of the benchmark row the
  // recorder writes now: what it was last told about the shown client.
  std::vector<std::string> recorder_client() {
    // Recording one event and flushing forces a fresh row carrying whatever client details the
    // recorder holds now; the last line of the file is that row.
    state_.recorder->record_event("down", 0.5f, 1.0);
    state_.recorder->flush_csv();
    std::ifstream in(csv_);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Splits off the first four comma-separated fields and keeps fields 1 to 3, for example "Wi-Fi
    // LAN", "Wi-Fi", "Apple iPad (Wi-Fi)".
    for (int i = 0; i < 4; ++i) {
      const auto comma = last.find(',', start);
      fields.push_back(last.substr(start, comma - start));
      start = comma + 1;
    }
    return {fields[1], fields[2], fields[3]};
  }

  std::filesystem::path dir_;
  std::filesystem::path csv_;
  std::optional<UiEventReceiver> ui_rx_;
  AppState state_;
};

using Strings = std::vector<std::string>;

TEST_F(ClientRegistryTest, OneWifiClientIsShownAsItself) {
  register_client("Apple iPad (Wi-Fi)", "192.168.1.30", state_, 1, false);
  auto shown = next_connected();
  EXPECT_EQ(shown.device, "Apple iPad (Wi-Fi)");
  EXPECT_EQ(shown.label, "192.168.1.30");
  EXPECT_FALSE(shown.is_usb);
  // The recorder gets the generic "Wi-Fi LAN" and "Wi-Fi" texts, not the label with the address.
  EXPECT_EQ(recorder_client(), (Strings{"Wi-Fi LAN", "Wi-Fi", "Apple iPad (Wi-Fi)"}));
  EXPECT_TRUE(no_more_events());
}

TEST_F(ClientRegistryTest, UsbClientWinsOverLaterWifiRegistrations) {
  register_client("iPad", "⚡ Direct USB Cable", state_, 1, true);
  next_connected();
  // A later Wi-Fi registration still sends an event, but that event keeps showing the USB client.
  register_client("Tab", "Wi-Fi (192.168.1.20:8765)", state_, 2, false);
  auto shown = next_connected();
  EXPECT_EQ(shown.device, "iPad");
  EXPECT_EQ(shown.label, "⚡ Direct USB Cable");
  EXPECT_TRUE(shown.is_usb);
  EXPECT_EQ(recorder_client(), (Strings{"Wired USB", "127.0.0.1 (USB)", "iPad"}));
}

TEST_F(ClientRegistryTest, FailoverSuffixIsAnnouncedButNeverStored) {
  register_client("A", "Wi-Fi (a)", state_, 1, false);
  register_client("B", "Wi-Fi (b)", state_, 2, false);
  // Three events are queued: A's, B's, and the one sent after A leaves, which shows B with "
  // (Failover)" appended.
  unregister_client(state_, 1);
  next_connected();
  next_connected();
  auto shown = next_connected();
  EXPECT_EQ(shown.device, "B");
  EXPECT_EQ(shown.label, "Wi-Fi (b) (Failover)");
  EXPECT_FALSE(shown.is_usb);
  EXPECT_EQ(recorder_client(), (Strings{"Wi-Fi LAN", "Wi-Fi", "B"}));

  register_client("C", "Wi-Fi (c)", state_, 3, false);
  EXPECT_EQ(next_connected().device, "C");
  unregister_client(state_, 3);
  shown = next_connected();
  EXPECT_EQ(shown.label, "Wi-Fi (b) (Failover)");
  // The suffix exists only in the announcement; the stored label stays bare, so a second failover
  // to B appends it once, not twice.
  EXPECT_EQ(state_.clients->entries.at(2).label, "Wi-Fi (b)");
}

TEST_F(ClientRegistryTest, MarkedLabelsAreAnnouncedUnchanged) {
  struct Case {
    const char* label;
    const char* announced;
  };
  std::uint64_t id = 10;
  // Matching is case-sensitive: labels containing "Standby" or "Failover" are announced as they
  // are, while "failover-2" and "standby" still get the suffix.
  for (const Case& c : {Case{"Standby link", "Standby link"}, Case{"x Failover y", "x Failover y"},
                        Case{"Wi-Fi (failover-2)", "Wi-Fi (failover-2) (Failover)"},
                        Case{"standby", "standby (Failover)"}}) {
    register_client("R", c.label, state_, id, false);
    // Registering and removing a second client forces a failover announcement for R. Removing R
    // then yields NoClient, and ids step by 2 so no round reuses one.
    register_client("L", "leaving", state_, id + 1, false);
    unregister_client(state_, id + 1);
    next_connected();
    next_connected();
    EXPECT_EQ(next_connected().label, c.announced);
    unregister_client(state_, id);
    EXPECT_TRUE(std::holds_alternative<UiEvent::NoClient>(next_event().value));
    id += 2;
  }
}

TEST_F(ClientRegistryTest, UsbClientRemainingKeepsItsLabel) {
  register_client("iPad", "Wired USB (127.0.0.1)", state_, 1, true);
  register_client("W", "Wi-Fi LAN", state_, 2, false);
  unregister_client(state_, 2);
  next_connected();
  next_connected();
  auto shown = next_connected();
  // A remaining USB client is announced with its own label, without the failover suffix.
  EXPECT_EQ(shown.label, "Wired USB (127.0.0.1)");
  EXPECT_TRUE(shown.is_usb);
}

TEST_F(ClientRegistryTest, LastClientLeavingSendsNoClientAndLeavesTheRecorderAlone) {
  register_client("Solo", "Wi-Fi LAN", state_, 1, false);
  next_connected();
  unregister_client(state_, 1);
  EXPECT_TRUE(std::holds_alternative<UiEvent::NoClient>(next_event().value));
  // NoClient does not clear the recorder; its rows still carry the last client's details.
  EXPECT_EQ(recorder_client(), (Strings{"Wi-Fi LAN", "Wi-Fi", "Solo"}));
  EXPECT_TRUE(state_.clients->entries.empty());
  // Removing what is not there changes nothing but still reports the state.
  unregister_client(state_, 42);
  EXPECT_TRUE(std::holds_alternative<UiEvent::NoClient>(next_event().value));
}

// Three registrations under id 5 leave one entry, holding the last call's device, label and USB
// flag.
TEST_F(ClientRegistryTest, ReRegistrationReplacesTheEntry) {
  register_client("Apple iPad (Wi-Fi)", "192.168.1.30", state_, 5, false);
  register_client("iPad", "Wi-Fi LAN", state_, 5, false);
  register_client("Pro", "Wired USB (127.0.0.1)", state_, 5, true);
  ASSERT_EQ(state_.clients->entries.size(), 1u);
  const auto& entry = state_.clients->entries.at(5);
  EXPECT_EQ(entry.device, "Pro");
  EXPECT_EQ(entry.label, "Wired USB (127.0.0.1)");
  EXPECT_EQ(entry.connection_id, 5u);
  EXPECT_TRUE(entry.is_usb);
}

TEST_F(ClientRegistryTest, WithoutUiQueueOnlyTheRegistryAndRecorderChange) {
  // With ui_tx cleared, register and unregister send no events but still update the registry and
  // the recorder.
  state_.ui_tx.reset();
  register_client("Quiet", "Wi-Fi LAN", state_, 1, false);
  unregister_client(state_, 1);
  EXPECT_TRUE(no_more_events());
  EXPECT_EQ(recorder_client(), (Strings{"Wi-Fi LAN", "Wi-Fi", "Quiet"}));
}

TEST_F(ClientRegistryTest, ConcurrentChangesLeaveTheRegistryEmpty) {
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (std::uint64_t i = 0; i < 200; ++i) {
        // Ids come from disjoint ranges per thread, for example t=7, i=199 gives 7200, with every
        // third one USB. Each id is registered and then removed, so an empty registry at the end
        // shows no change was lost.
        const std::uint64_t id = 1 + t * 1000 + i;
        register_client("D", "L", state_, id, (i % 3) == 0);
        unregister_client(state_, id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(state_.clients->entries.empty());
}

TEST(WifiLabel, PlacesTheHostAsGiven) {
  EXPECT_EQ(wifi_label("192.168.1.20:8765"), "Wi-Fi (192.168.1.20:8765)");
  // The host is wrapped as given, with no check, even when it is empty.
  EXPECT_EQ(wifi_label(""), "Wi-Fi ()");
}

}  // namespace
}  // namespace zorvik
