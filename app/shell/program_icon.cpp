#include "app/shell/program_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace qv::shell {
namespace {

// Every decoded image is turned into 8-bit RGBA, whatever its channels and row padding.
Image from_pixbuf(GdkPixbuf* source) {
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(source) ? g_object_ref(source)
                                                        : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  Image image;
  image.width = static_cast<unsigned>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<unsigned>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const std::size_t row = std::size_t(image.width) * 4;
  image.rgba.resize(row * image.height);
  for (unsigned y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + y * row, pixels + y * stride, row);
  g_object_unref(pixbuf);
  return image;
}

std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<Image, std::string> decode_image(std::span<const std::uint8_t> encoded) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool fed = gdk_pixbuf_loader_write(loader, encoded.data(), encoded.size(), &error) &&
                   gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = fed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    if (!fed) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return err(error_text(error, "the bytes are no image"));
  }
  Image image = from_pixbuf(pixbuf);
  g_object_unref(loader);
  return image;
}

Result<Image, std::string> read_image_file(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) return err(error_text(error, "the file is no image"));
  Image image = from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

std::optional<Image> program_icon(int size) {
  if (size <= 0) size = 32;
  const auto want = static_cast<unsigned>(size);
  auto files = program_icon_files();
  const IconFile* pick = &files.back();
  for (const IconFile& f : files)
    if (f.size >= want) {
      pick = &f;
      break;
    }
  auto decoded = decode_image(pick->png);
  if (!decoded) return std::nullopt;
  if (decoded->width == want && decoded->height == want) return std::move(decoded).value();
  GdkPixbuf* source = gdk_pixbuf_new_from_data(decoded->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(decoded->width),
                                               static_cast<int>(decoded->height),
                                               static_cast<int>(decoded->width * 4), nullptr, nullptr);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
  g_object_unref(source);
  if (!scaled) return std::nullopt;
  Image image = from_pixbuf(scaled);
  g_object_unref(scaled);
  return image;
}

}  // namespace qv::shell
