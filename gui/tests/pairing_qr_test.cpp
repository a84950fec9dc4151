#include <gtest/gtest.h>

#include "imgui_frame.hpp"
#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/qr_image.hpp"

namespace zorvik {
namespace {

TEST(PairingUrl, PrefersWifiThenUsbThenLoopback) {
  struct Case {
    std::optional<std::string> wifi;
    std::optional<std::string> usb;
    std::string url;
  };
  const Case cases[] = {
      {"192.168.1.20", "172.20.10.2", "http://192.168.1.20:8765"},
      {std::nullopt, "172.20.10.2", "http://172.20.10.2:8765"},
      {std::nullopt, std::nullopt, "http://127.0.0.1:8765"},
  };
  for (const Case& c : cases) EXPECT_EQ(pairing_url(LanAddresses{c.wifi, c.usb}, 8765), c.url);
}

bool dark(const RgbaImage& image, int x, int y) {
  const std::uint8_t* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 4)];
  return p[0] == 0;
}

TEST(QrImage, ALanUrlIsVersionTwoWithOnePixelPerModule) {
  std::optional<RgbaImage> image = qr_image("http://192.168.1.20:8765");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 25);  // version 2: 17 + 4 × 2 modules
  EXPECT_EQ(image->height, 25);
  ASSERT_EQ(image->pixels.size(), 25u * 25u * 4u);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    const std::uint8_t shade = image->pixels[i];
    EXPECT_TRUE(shade == 0 || shade == 255);
    EXPECT_EQ(image->pixels[i + 1], shade);
    EXPECT_EQ(image->pixels[i + 2], shade);
    EXPECT_EQ(image->pixels[i + 3], 255);
  }
  // No quiet zone: the finder patterns start at the image's corners.
  for (auto [ox, oy] : {std::pair{0, 0}, std::pair{18, 0}, std::pair{0, 18}}) {
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(dark(*image, ox + i, oy));
      EXPECT_TRUE(dark(*image, ox + i, oy + 6));
      EXPECT_TRUE(dark(*image, ox, oy + i));
    }
    EXPECT_FALSE(dark(*image, ox + 1, oy + 1));
    EXPECT_TRUE(dark(*image, ox + 3, oy + 3));
  }
  // Timing pattern between the top finders.
  for (int x = 8; x <= 16; ++x) EXPECT_EQ(dark(*image, x, 6), x % 2 == 0) << x;
}

TEST(QrImage, TooLongForVersion40IsNothing) {
  EXPECT_FALSE(qr_image(std::string(3000, '\x7f')));
}

TEST(PairingCard, TheTextureIsMadeOnceForTheSameUrl) {
  testing::ImGuiFrames frames;
  testing::RecordingTextures textures;
  GuiContext gui;
  textures.install(gui);
  std::string qr_url;
  TextureHandle qr_texture;
  for (int i = 0; i < 3; ++i) {
    frames.frame([&] {
      ImGui::Begin("card");
      show_pairing_qr(gui, ImVec2(600, 100), ImVec2(900, 400), 8765, qr_url, qr_texture);
      ImGui::End();
    });
  }
  ASSERT_EQ(textures.loads.size(), 1u);
  EXPECT_EQ(textures.loads[0].name, "qr_code");
  EXPECT_TRUE(textures.loads[0].options.nearest);
  EXPECT_EQ(qr_url, pairing_url(pick_lan_addresses(), 8765));
  ASSERT_TRUE(qr_texture);

  // Another port is another URL: the next frame replaces the texture.
  frames.frame([&] {
    ImGui::Begin("card");
    show_pairing_qr(gui, ImVec2(600, 100), ImVec2(900, 400), 9000, qr_url, qr_texture);
    ImGui::End();
  });
  EXPECT_EQ(textures.loads.size(), 2u);
  EXPECT_TRUE(qr_url.ends_with(":9000"));
}

TEST(PairingCard, CopyPutsTheUrlOnTheClipboardExactly) {
  testing::ImGuiFrames frames;
  testing::RecordingTextures textures;
  GuiContext gui;
  textures.install(gui);
  std::string qr_url;
  TextureHandle qr_texture;
  ImVec2 button_centre;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(960, 540));
    ImGui::Begin("card", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(ImVec2(600, 100));
    show_pairing_qr(gui, ImVec2(600, 100), ImVec2(900, 440), 8765, qr_url, qr_texture);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    EXPECT_FLOAT_EQ(max.x - min.x, 300.0f - 16.0f);
    EXPECT_FLOAT_EQ(max.y - min.y, 28.0f);
    button_centre = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    ImGui::End();
  };
  frames.frame(draw);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = button_centre;
  frames.frame(draw);
  io.MouseDown[0] = true;
  frames.frame(draw);
  io.MouseDown[0] = false;
  frames.frame(draw);
  EXPECT_EQ(frames.clipboard, pairing_url(pick_lan_addresses(), 8765));
}

}  // namespace
}  // namespace zorvik
