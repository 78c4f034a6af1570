// PNG decoding through gdk-pixbuf, which needs no display.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop {

// The pixels come back as RGBA, four bytes each, rows from top to bottom without padding.
Result<Image> decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    std::string message = error ? error->message : "no PNG loader";
    g_clear_error(&error);
    return Error("cannot decode PNG: " + message);
  }
  // Closing is part of decoding: data that ends too early may only be reported there.
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Error("cannot decode PNG: " + message);
  }
  // Borrowed from the loader, so it is not released here and the loader must live until the copy
  // below is made.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return Error("cannot decode PNG: no image");
  }
  // Gives a new pixbuf we own, with opaque alpha if the image had none.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // Multiplied as size_t, since 70000 by 70000 pixels would overflow 32 bits.
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    // Source rows may be padded, hence one copy per row. At width 3, row 2 starts at byte 24.
    std::copy_n(pixels + static_cast<std::size_t>(row) * stride, std::size_t{image.width} * 4,
                image.rgba.begin() + static_cast<std::ptrdiff_t>(row) * image.width * 4);
  }
  g_object_unref(rgba);
  g_object_unref(loader);
  return image;
}

}  // namespace quenda::desktop
