// The two colour palettes of the window, one colour per role.
//
// No view holds a colour of its own: it asks for the palette of the style it
// draws with and picks a role.
//
//   const theme::Palette& p = theme::current_palette();
//   ImGui::GetWindowDrawList()->AddRectFilled(a, b, theme::col(p.surface), 4.0f);
#pragma once

#include <imgui.h>

#include <cstdint>

namespace brindlemark {

// Colours are packed the toolkit's way (IM_COL32: R in the low byte) with
// straight alpha, which is what the toolkit blends with.
struct Palette {
  ImU32 page, surface, inset, hover, pressed, hairline, border;
  ImU32 text, text_muted, text_weak;
  ImU32 accent, accent_hover, accent_pressed, accent_soft, on_accent;
  ImU32 danger, danger_hover, danger_soft, on_danger;
  ImU32 info, info_soft, warning, warning_soft;
  ImU32 scrim;

  static const Palette LIGHT;
  static const Palette DARK;
};

namespace theme {

constexpr ImU32 rgb(uint32_t hex, uint8_t alpha = 255) {
  return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, alpha);
}

}  // namespace theme

inline constexpr Palette Palette::LIGHT{
    theme::rgb(0xF6F6F3), theme::rgb(0xFFFFFF), theme::rgb(0xEFEFEB), theme::rgb(0xEBEAE5),      theme::rgb(0xE2E1DA),
    theme::rgb(0xDDDCD5), theme::rgb(0xC3C2BA), theme::rgb(0x17191C), theme::rgb(0x50555B),      theme::rgb(0x62676D),
    theme::rgb(0x1E6B50), theme::rgb(0x185A43), theme::rgb(0x134734), theme::rgb(0xE3EFE9),      theme::rgb(0xFFFFFF),
    theme::rgb(0xB42318), theme::rgb(0x962018), theme::rgb(0xFBE9E7), theme::rgb(0xFFFFFF),      theme::rgb(0x2B5E8C),
    theme::rgb(0xE6EEF6), theme::rgb(0x8A5300), theme::rgb(0xFBF0DC), theme::rgb(0xF5F5F2, 179),
};

inline constexpr Palette Palette::DARK{
    theme::rgb(0x111315), theme::rgb(0x181B1E), theme::rgb(0x0C0E10), theme::rgb(0x22262A),      theme::rgb(0x2A2F34),
    theme::rgb(0x2A2E33), theme::rgb(0x3B4046), theme::rgb(0xEAECEE), theme::rgb(0xA6ACB2),      theme::rgb(0x8E949B),
    theme::rgb(0x6CCBA3), theme::rgb(0x84D8B4), theme::rgb(0x5AB892), theme::rgb(0x183129),      theme::rgb(0x0B1F17),
    theme::rgb(0xF08A80), theme::rgb(0xF5A39B), theme::rgb(0x3A1D1A), theme::rgb(0x2A0F0C),      theme::rgb(0x8DB8E2),
    theme::rgb(0x16263A), theme::rgb(0xE8B460), theme::rgb(0x33280F), theme::rgb(0x111315, 191),
};

namespace theme {

inline const Palette& palette(bool dark) { return dark ? Palette::DARK : Palette::LIGHT; }

// The scrim as premultiplied bytes, for painters that blend premultiplied.
constexpr ImU32 premultiplied(ImU32 c) {
  uint32_t a = (c >> IM_COL32_A_SHIFT) & 0xFF;
  auto ch = [&](int shift) { return (((c >> shift) & 0xFF) * a + 127) / 255; };
  return IM_COL32(ch(IM_COL32_R_SHIFT), ch(IM_COL32_G_SHIFT), ch(IM_COL32_B_SHIFT), a);
}

}  // namespace theme
}  // namespace brindlemark
