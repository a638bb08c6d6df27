// The default window icon on Windows: icon resource 32512 drawn into a 32-bit DIB.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/icon.h"
#include "platform/win32.h"

namespace studora::config {
namespace {

using platform::win32::error_text;

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
struct ObjectDeleter {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
struct DcDeleter {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
using IconPtr = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;
using BitmapPtr = std::unique_ptr<std::remove_pointer_t<HBITMAP>, ObjectDeleter>;
using DcPtr = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;

// A top-down 32-bit DIB's BGRA pixels as RGBA.
RgbaImage rgba_from_bgra(const std::uint8_t* bgra, int width, int height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  image.pixels.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    image.pixels[i * 4 + 0] = bgra[i * 4 + 2];
    image.pixels[i * 4 + 1] = bgra[i * 4 + 1];
    image.pixels[i * 4 + 2] = bgra[i * 4 + 0];
    image.pixels[i * 4 + 3] = bgra[i * 4 + 3];
  }
  return image;
}

bool any_alpha(const RgbaImage& image) {
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 0) return true;
  }
  return false;
}

// For an icon without an alpha channel: its mask, read through `dc` in the layout of
// `info`, tells the opaque pixels; every pixel is opaque when the mask cannot be read.
void alpha_from_mask(HICON icon, HDC dc, const BITMAPINFO& info, RgbaImage& image) {
  ICONINFO parts{};
  if (!GetIconInfo(icon, &parts)) return;
  BitmapPtr mask(parts.hbmMask);
  BitmapPtr colour(parts.hbmColor);
  const std::size_t count = image.pixels.size() / 4;
  std::vector<std::uint8_t> and_bits(count * 4);
  BITMAPINFO mask_info = info;
  if (GetDIBits(dc, mask.get(), 0, static_cast<UINT>(image.height), and_bits.data(), &mask_info, DIB_RGB_COLORS) !=
      0) {
    for (std::size_t i = 0; i < count; ++i) image.pixels[i * 4 + 3] = and_bits[i * 4] == 0 ? 255 : 0;
  } else {
    for (std::size_t i = 0; i < count; ++i) image.pixels[i * 4 + 3] = 255;
  }
}

}  // namespace

Result<RgbaImage> load_resource_icon(void* module, int width, int height) {
  HMODULE owner = module != nullptr ? static_cast<HMODULE>(module) : GetModuleHandleW(nullptr);
  SetLastError(0);
  IconPtr icon(
      static_cast<HICON>(LoadImageW(owner, MAKEINTRESOURCEW(32512), IMAGE_ICON, width, height, LR_DEFAULTCOLOR)));
  if (!icon) {
    const DWORD code = GetLastError();
    return fail(error_text(code != 0 ? code : ERROR_RESOURCE_NAME_NOT_FOUND));
  }

  // Draw the icon with its own alpha onto a transparent top-down 32-bit DIB.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  DcPtr dc(CreateCompatibleDC(nullptr));
  if (!dc) return fail(error_text(GetLastError()));
  BitmapPtr bitmap(CreateDIBSection(dc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || bits == nullptr) return fail(error_text(GetLastError()));
  const HGDIOBJ previous = SelectObject(dc.get(), bitmap.get());
  const BOOL drawn = DrawIconEx(dc.get(), 0, 0, icon.get(), width, height, 0, nullptr, DI_NORMAL);
  const DWORD draw_error = GetLastError();
  GdiFlush();
  SelectObject(dc.get(), previous);
  if (!drawn) return fail(error_text(draw_error));

  RgbaImage image = rgba_from_bgra(static_cast<const std::uint8_t*>(bits), width, height);
  if (!any_alpha(image)) alpha_from_mask(icon.get(), dc.get(), info, image);
  return image;
}

std::pair<int, int> system_icon_size() {
  int width = GetSystemMetrics(SM_CXICON);
  int height = GetSystemMetrics(SM_CYICON);
  return {width > 0 ? width : 32, height > 0 ? height : 32};
}

}  // namespace studora::config
