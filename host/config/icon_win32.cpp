// The default window icon on Windows: icon resource 32512 drawn into a 32-bit DIB.
#include <windows.h>

#include <memory>
#include <string>

#include "config/icon.h"

namespace studora::config {
namespace {

std::string system_message(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // hence the cast of the pointer's own address below. LocalFree must release it.
  wchar_t* buffer = nullptr;
  const DWORD size =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (size != 0 && buffer != nullptr) {
    // This first call only measures. The explicit length leaves out a terminating zero, so `bytes`
    // is exactly the UTF-8 length.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0)
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), text.data(), bytes, nullptr, nullptr);
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Keeps the message from being empty when the system has no text for the code: 70000 would give
  // "system error 70000".
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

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

}  // namespace

Result<RgbaImage> load_resource_icon(void* module, int width, int height) {
  HMODULE owner = module != nullptr ? static_cast<HMODULE>(module) : GetModuleHandleW(nullptr);
  // Clears the thread's old error, so that zero after a failed load means no reason was recorded
  // and the resource-not-found code is used instead.
  SetLastError(0);
  IconPtr icon(
      static_cast<HICON>(LoadImageW(owner, MAKEINTRESOURCEW(32512), IMAGE_ICON, width, height, LR_DEFAULTCOLOR)));
  if (!icon) {
    const DWORD code = GetLastError();
    return fail(system_message(code != 0 ? code : ERROR_RESOURCE_NAME_NOT_FOUND));
  }

  // Draw the icon with its own alpha onto a transparent top-down 32-bit DIB.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height makes the rows run top down, the order RgbaImage keeps.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  // At 32 bits per pixel the rows need no padding, so pixel i starts at byte i * 4.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  DcPtr dc(CreateCompatibleDC(nullptr));
  if (!dc) return fail(system_message(GetLastError()));
  BitmapPtr bitmap(CreateDIBSection(dc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || bits == nullptr) return fail(system_message(GetLastError()));
  const HGDIOBJ previous = SelectObject(dc.get(), bitmap.get());
  const BOOL drawn = DrawIconEx(dc.get(), 0, 0, icon.get(), width, height, 0, nullptr, DI_NORMAL);
  // Taken before the calls below, which could replace the drawing's error code.
  const DWORD draw_error = GetLastError();
  // GDI may batch drawing; the flush completes it before `bits` is read directly.
  GdiFlush();
  // `bitmap` is destroyed before `dc`, and DeleteObject fails on a bitmap still selected into a
  // DC, so the old one goes back before any return below.
  SelectObject(dc.get(), previous);
  if (!drawn) return fail(system_message(draw_error));

  RgbaImage image;
  image.width = width;
  image.height = height;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  image.pixels.resize(count * 4);
  const auto* bgra = static_cast<const std::uint8_t*>(bits);
  bool any_alpha = false;
  for (std::size_t i = 0; i < count; ++i) {
    // The DIB stores B G R A: an opaque blue pixel 255 0 0 255 becomes 0 0 255 255.
    image.pixels[i * 4 + 0] = bgra[i * 4 + 2];
    image.pixels[i * 4 + 1] = bgra[i * 4 + 1];
    image.pixels[i * 4 + 2] = bgra[i * 4 + 0];
    image.pixels[i * 4 + 3] = bgra[i * 4 + 3];
    any_alpha = any_alpha || bgra[i * 4 + 3] != 0;
  }
  if (!any_alpha) {
    // An icon without an alpha channel: its mask tells the opaque pixels.
    ICONINFO parts{};
    if (GetIconInfo(icon.get(), &parts)) {
      // GetIconInfo creates both bitmaps for the caller to delete; the colour one is held only for
      // that.
      BitmapPtr mask(parts.hbmMask);
      BitmapPtr colour(parts.hbmColor);
      std::vector<std::uint8_t> and_bits(count * 4);
      // Reusing the header expands the 1-bit mask to 32 bits per pixel, top down. The colour bytes
      // of a mask pixel are equal, so testing the first is enough: 0 means opaque and gives alpha
      // 255.
      BITMAPINFO mask_info = info;
      if (GetDIBits(dc.get(), mask.get(), 0, static_cast<UINT>(height), and_bits.data(), &mask_info,
                    DIB_RGB_COLORS) != 0) {
        for (std::size_t i = 0; i < count; ++i) image.pixels[i * 4 + 3] = and_bits[i * 4] == 0 ? 255 : 0;
      } else {
        for (std::size_t i = 0; i < count; ++i) image.pixels[i * 4 + 3] = 255;
      }
    }
  }
  return image;
}

std::pair<int, int> system_icon_size() {
  int width = GetSystemMetrics(SM_CXICON);
  int height = GetSystemMetrics(SM_CYICON);
  return {width > 0 ? width : 32, height > 0 ? height : 32};
}

}  // namespace studora::config
