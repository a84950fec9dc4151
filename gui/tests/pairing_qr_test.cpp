/*
 * Tests the pairing card: which address the pairing URL uses, the QR image built from it, and the
 * segment split that picks the smallest QR version. It also covers the card's texture caching and
 * copy button. The split is checked against brute_force_bits, which tries every assignment of
 * numeric, alphanumeric or byte mode to each character. The card tests draw frames in an in-memory
 * toolkit context with the recording texture loader, so each texture load and the clipboard text
 * can be inspected.
 */
#include <climits>
#include <random>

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
  // Wi-Fi wins when present, then USB, then loopback; the port follows after a colon.
  for (const Case& c : cases) EXPECT_EQ(pairing_url(LanAddresses{c.wifi, c.usb}, 8765), c.url);
}

// A pixel counts as dark when its red byte is 0; the image test checks that the other channels
// match it.
bool dark(const RgbaImage& image, int x, int y) {
  const std::uint8_t* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 4)];
  return p[0] == 0;
}

TEST(QrImage, ALanUrlIsVersionTwoWithOnePixelPerModuleInsideAQuietZone) {
  std::optional<RgbaImage> image = qr_image("http://192.168.1.20:8765");
  ASSERT_TRUE(image);
  constexpr int q = kQrQuietZone;
  EXPECT_EQ(q, 4);
  EXPECT_EQ(image->width, 25 + 2 * q);  // version 2: 17 + 4 × 2 modules
  EXPECT_EQ(image->height, 25 + 2 * q);
  // 33 × 33 pixels at four bytes each.
  ASSERT_EQ(image->pixels.size(), 33u * 33u * 4u);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    const std::uint8_t shade = image->pixels[i];
    EXPECT_TRUE(shade == 0 || shade == 255);
    EXPECT_EQ(image->pixels[i + 1], shade);
    EXPECT_EQ(image->pixels[i + 2], shade);
    EXPECT_EQ(image->pixels[i + 3], 255);
  }
  // The quiet zone is light all round.
  for (int i = 0; i < image->width; ++i) {
    for (int d = 0; d < q; ++d) {
      EXPECT_FALSE(dark(*image, i, d));
      EXPECT_FALSE(dark(*image, i, image->height - 1 - d));
      EXPECT_FALSE(dark(*image, d, i));
      EXPECT_FALSE(dark(*image, image->width - 1 - d, i));
    }
  }
  // The finder patterns start right inside it.
  for (auto [ox, oy] : {std::pair{q, q}, std::pair{q + 18, q}, std::pair{q, q + 18}}) {
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(dark(*image, ox + i, oy));
      EXPECT_TRUE(dark(*image, ox + i, oy + 6));
      EXPECT_TRUE(dark(*image, ox, oy + i));
    }
    // Inside each finder, the light ring at (1, 1) and the dark centre at (3, 3).
    EXPECT_FALSE(dark(*image, ox + 1, oy + 1));
    EXPECT_TRUE(dark(*image, ox + 3, oy + 3));
  }
  // Timing pattern between the top finders.
  for (int x = 8; x <= 16; ++x) EXPECT_EQ(dark(*image, q + x, q + 6), x % 2 == 0) << x;
}

TEST(QrEncode, TheShortestSplitChoosesTheVersion) {
  struct Case {
    std::string text;
    int version;
  };
  const Case cases[] = {
      // Bytes alone would take 228 bits, over version 2's 224: the digits,
      // dots and colon as one alphanumeric segment after "http://" take 191.
      {"http://192.168.178.100:8765", 2},
      {"http://192.168.1.20:8765", 2},
      {"http://172.20.10.2:8765", 2},
      {"http://127.0.0.1:8765", 2},
      {"http://10.0.0.5:65535", 2},
      // 34 digits: exactly version 1's 128 bits.
      {"1234567890123456789012345678901234", 1},
      // All alphanumeric: 162 bits, over version 1's 128.
      {"HTTP://192.168.178.100:8765", 2},
      {"HTTP://10.0.0.5:80", 1},
  };
  for (const Case& c : cases) {
    // Every case also uses medium error correction.
    const std::optional<qrcodegen::QrCode> code = qr_encode(c.text);
    ASSERT_TRUE(code) << c.text;
    EXPECT_EQ(code->getVersion(), c.version) << c.text;
    EXPECT_EQ(code->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
  }
  // The 25 × 25 code of the common case, on screen 33 × 33 with its margin.
  EXPECT_EQ(qr_encode("http://192.168.178.100:8765")->getSize(), 25);

  // Long texts, in the version ranges with wider character counts: a byte
  // head and a long numeric tail, and bytes alone.
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  const std::string digits(600, '7');
  // The reference is the library's own fit of a 9-byte head and 600 digits, with versions 1 to 40,
  // the mask chosen automatically and no boost of the correction level. qr_encode must land on the
  // same version.
  const int two_segments =
      QrCode::encodeSegments({QrSegment::makeBytes({'h', 't', 't', 'p', ':', '/', '/', 'x', '/'}),
                              QrSegment::makeNumeric(digits.c_str())},
                             QrCode::Ecc::MEDIUM, 1, 40, -1, false)
          .getVersion();
  // This reaches at least version 10, where the character count fields are wider.
  EXPECT_GE(two_segments, 10);
  EXPECT_EQ(qr_encode("http://x/" + digits)->getVersion(), two_segments);
  const std::string letters(1200, 'a');
  // 1200 lowercase letters fit only byte mode, so the library's own segmenting gives the reference
  // version.
  EXPECT_EQ(qr_encode(letters)->getVersion(),
            QrCode::encodeSegments(QrSegment::makeSegments(letters.c_str()), QrCode::Ecc::MEDIUM, 1, 40, -1, false)
                .getVersion());
}

// The fewest bits over every way of giving each character a mode, by
// trying them all (3^n for short texts).
int brute_force_bits(const std::string& text, int version) {
  const int n = static_cast<int>(text.size());
  int best = INT32_MAX;
  // modes holds one base-3 digit per character: 0 numeric, 1 alphanumeric, 2 byte. All zeros is
  // the first assignment tried.
  std::vector<int> modes(static_cast<std::size_t>(n), 0);
  for (;;) {
    std::vector<qrcodegen::QrSegment> segments;
    bool possible = true;
    // The text is split into runs of equal mode; a run its mode cannot encode rules out the whole
    // assignment.
    for (int start = 0; start < n && possible;) {
      int end = start;
      while (end < n && modes[static_cast<std::size_t>(end)] == modes[static_cast<std::size_t>(start)]) ++end;
      const std::string run = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
      const int mode = modes[static_cast<std::size_t>(start)];
      if (mode == 0 && qrcodegen::QrSegment::isNumeric(run.c_str())) {
        segments.push_back(qrcodegen::QrSegment::makeNumeric(run.c_str()));
      } else if (mode == 1 && qrcodegen::QrSegment::isAlphanumeric(run.c_str())) {
        segments.push_back(qrcodegen::QrSegment::makeAlphanumeric(run.c_str()));
      } else if (mode == 2) {
        segments.push_back(qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(run.begin(), run.end())));
      } else {
        possible = false;
      }
      start = end;
    }
    if (possible) best = std::min(best, qrcodegen::QrSegment::getTotalBits(segments, version));
    int i = 0;
    while (i < n && ++modes[static_cast<std::size_t>(i)] == 3) modes[static_cast<std::size_t>(i++)] = 0;
    if (i == n) break;
  }
  return best;
}

TEST(QrEncode, TheSplitHasTheFewestBitsAndKeepsTheBytes) {
  // A fixed seed gives the same 150 texts on every run.
  std::mt19937 random(21);
  // Digits, capitals and punctuation that alphanumeric mode accepts, lowercase letters that only
  // byte mode takes, and two non-ASCII bytes, each picked on its own.
  const std::string alphabet = "0123456789ABCZ:./ -abz\xC3\xBC";
  for (int round = 0; round < 150; ++round) {
    // At most 8 characters keeps the brute force to at most 3^8 = 6561 assignments.
    const std::size_t length = 1 + random() % 8;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    // One version from each of the three ranges of character count widths.
    for (int version : {1, 10, 27}) {
      const std::vector<qrcodegen::QrSegment> segments = qr_segments(text, version);
      EXPECT_EQ(qrcodegen::QrSegment::getTotalBits(segments, version), brute_force_bits(text, version))
          << text << " version " << version;
      int characters = 0;
      // The segments' characters must add up to the text's length, so no byte is dropped or
      // repeated.
      for (const auto& segment : segments) characters += segment.getNumChars();
      EXPECT_EQ(characters, static_cast<int>(text.size())) << text;
    }
  }
}

TEST(QrImage, TooLongForVersion40IsNothing) {
  // 3000 bytes that fit only byte mode exceed version 40's capacity, so no image is made.
  EXPECT_FALSE(qr_image(std::string(3000, '\x7f')));
}

TEST(PairingCard, TheTextureIsMadeOnceForTheSameUrl) {
  testing::ImGuiFrames frames;
  testing::RecordingTextures textures;
  GuiContext gui;
  textures.install(gui);
  std::string qr_url;
  TextureHandle qr_texture;
  // Three frames with the same port must load the texture only once.
  for (int i = 0; i < 3; ++i) {
    frames.frame([&] {
      ImGui::Begin("card");
      show_pairing_qr(gui, ImVec2(600, 100), ImVec2(900, 400), 8765, qr_url, qr_texture);
      ImGui::End();
    });
  }
  ASSERT_EQ(textures.loads.size(), 1u);
  EXPECT_EQ(textures.loads[0].name, "qr_code");
  // Nearest filtering keeps the one-pixel modules sharp when scaled up.
  EXPECT_TRUE(textures.loads[0].options.nearest);
  // The URL comes from the machine's current addresses, so the expectation calls the same picker.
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
    // The copy button spans the card's 300-pixel width less 16, and is 28 tall.
    EXPECT_FLOAT_EQ(max.x - min.x, 300.0f - 16.0f);
    EXPECT_FLOAT_EQ(max.y - min.y, 28.0f);
    button_centre = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    ImGui::End();
  };
  // The first frame only lays out the button to find its centre. The mouse then moves there,
  // presses and releases in separate frames, because the toolkit sees a click from the change in
  // button state between frames.
  frames.frame(draw);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = button_centre;
  frames.frame(draw);
  io.MouseDown[0] = true;
  frames.frame(draw);
  io.MouseDown[0] = false;
  frames.frame(draw);
  // The clipboard hook that ImGuiFrames installs catches the copied text.
  EXPECT_EQ(frames.clipboard, pairing_url(pick_lan_addresses(), 8765));
}

}  // namespace
}  // namespace zorvik
