// The status-bar icon on Linux desktops: a StatusNotifierItem on the session
// bus through libayatana-appindicator, with its menu exported over D-Bus.
// GTK's main context is iterated from the window's event loop, on the main
// thread, so menu activations reach the channels there. The indicator
// reports no left click on the icon itself (a click opens the menu), so the
// icon channel stays quiet on this platform.
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zorvik/gui/status_bar.hpp"

namespace zorvik {

namespace {

constexpr const char* kIndicatorId = "com.zorvik.server";
constexpr const char* kIconName = "zorvik-status";

bool gtk_ready = false;

void on_item_activated(GtkMenuItem*, gpointer id) {
  post_menu_event(MenuEvent{static_cast<const char*>(id)});
}

class IndicatorIcon final : public StatusIcon {
 public:
  IndicatorIcon(RgbaImage image, std::string tooltip, StatusMenu menu)
      : image_(std::move(image)), tooltip_(std::move(tooltip)), menu_(std::move(menu)) {}

  ~IndicatorIcon() override {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (gtk_menu_) gtk_widget_destroy(gtk_menu_);
    if (!icon_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(icon_dir_, ignored);
    }
  }

  Result<std::monostate> create() {
    // The indicator takes its image from a file: a private folder of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-status-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return Error{"no folder for the icon image"};
    icon_dir_ = pattern;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image_.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image_.width,
                                                 image_.height, image_.width * 4, nullptr, nullptr);
    if (!pixbuf) return Error{"the icon image could not be made"};
    const std::string file = icon_dir_ + "/" + kIconName + ".png";
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return Error{"the icon image could not be written: " + message};
    }

    gtk_menu_ = gtk_menu_new();
    g_object_ref_sink(gtk_menu_);
    for (const StatusMenuItem& item : menu_.items()) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activated), g_strdup(item.id.c_str()),
                            [](gpointer id, GClosure*) { g_free(id); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu_), widget);
    }
    gtk_widget_show_all(gtk_menu_);

    indicator_ = app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    if (!indicator_) return Error{"the status-bar icon could not be made"};
    app_indicator_set_title(indicator_, tooltip_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return std::monostate{};
  }

  const RgbaImage& image() const override { return image_; }
  const std::string& tooltip() const override { return tooltip_; }
  const StatusMenu& menu() const override { return menu_; }

 private:
  RgbaImage image_;
  std::string tooltip_;
  StatusMenu menu_;
  std::string icon_dir_;
  GtkWidget* gtk_menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

bool session_bus_reachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

}  // namespace

Result<std::shared_ptr<StatusIcon>> create_status_icon(RgbaImage image, std::string tooltip, StatusMenu menu) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return Error{"the icon image is not width x height RGBA"};
  }
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address || !session_bus_reachable()) return Error{"no desktop session bus"};
  if (!gtk_ready) {
    // GTK would switch the process to the user's locale, and with it the
    // decimal separator of every number the server writes.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) return Error{"GTK could not start"};
    gtk_ready = true;
  }
  auto icon = std::make_shared<IndicatorIcon>(std::move(image), std::move(tooltip), std::move(menu));
  if (auto created = icon->create(); !created) return created.error();
  register_status_icon(icon);
  return std::shared_ptr<StatusIcon>(icon);
}

void pump_status_bar_events() {
  if (!gtk_ready) return;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace zorvik
