// The application icon compiled into the executable as straight RGBA pictures, for
// systems whose executables carry no icon resource. The pictures are drawn at build
// time from the same source as the Windows icon group, at the same seven sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace studora::config {

struct IconPicture {
  int size;                    // width and height in pixels
  const std::uint8_t* pixels;  // size * size * 4 bytes, rows top down, R G B A
};

// Smallest first.
extern const IconPicture icon_pictures[];
extern const std::size_t icon_picture_count;

}  // namespace studora::config
