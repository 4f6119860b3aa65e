// The built-in operations that need no window: events back to the page, images, the menu and
// tray records with their clicks, resources, and the folders and path work.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/shell/app_context.hpp"
#include "app/shell/builtins.hpp"
#include "app/shell/page_queue.hpp"
#include "core/encoding.hpp"
#include "core/json/reader.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

// Runs operations by name with JSON arguments, as the page would, but with no window. Tests call
// ok() or fails() depending on the outcome they expect, then read what reached the page through
// events().
class BuiltinsTest : public ::testing::Test {
 protected:
  // Returns the result, or null after recording a failure, so the test runs on. A test that
  // expects null is still sound, because a failed operation has already been reported here.
  json::Value ok(std::string_view op, json::Value args = json::Value::object()) {
    OpResult r = builtins_.run(op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : json::Value(nullptr);
  }
  // Returns the error message for the caller to compare. If the operation wrongly succeeds, the
  // result is empty and the comparison normally fails as well.
  std::string fails(std::string_view op, json::Value args = json::Value::object()) {
    OpResult r = builtins_.run(op, args);
    EXPECT_FALSE(r.ok()) << op;
    return r.ok() ? std::string() : r.error();
  }
  // The events the page was sent, as [name, payload] pairs.
  std::vector<std::pair<std::string, json::Value>> events() {
    // Empties the queue: an empty batch means nothing is left, so a second call returns only
    // events queued since the first. Each batch is a JSON array of objects with an event and a
    // payload.
    std::vector<std::pair<std::string, json::Value>> out;
    for (std::string b = queue_.take_batch(); !b.empty(); b = queue_.take_batch()) {
      auto batch = json::parse(b);
      for (const json::Value& item : *batch->as_array())
        out.emplace_back(*item.get_string("event"), *item.find("payload"));
    }
    return out;
  }
  // Reads the handle from an object holding "rid", as menu.new and tray.new return. The optional
  // is not checked, so the value must have that member.
  std::uint64_t rid(const json::Value& made) { return *made.get_u64("rid"); }

  // Members are built in the order of declaration, so the context and the queue must stay above
  // builtins_, which is constructed from them.
  AppContext context_ = build_app_context(embedded_page_files()).value();
  PageQueue queue_;
  Builtins builtins_{context_, queue_};
};

TEST_F(BuiltinsTest, EventsGoBackToThePageOnlyForItsOwnLabel) {
  EXPECT_EQ(ok("event.listen", json::Value::object({{"event", "a/b:c-d_e"}})), json::Value(1));
  EXPECT_EQ(fails("event.listen", json::Value::object({{"event", "bad name"}})),
            "invalid event name bad name");
  ok("event.emit", json::Value::object({{"event", "x"}, {"payload", 5}}));
  ok("event.emit_to", json::Value::object({{"event", "x"}, {"target", "main"}, {"payload", 6}}));
  // An event for another label is accepted without an error but dropped, so of the payloads 5, 6
  // and 7 only the first two arrive, in order. Nothing listens for x here, so queueing does not
  // depend on a listener.
  ok("event.emit_to", json::Value::object({{"event", "x"}, {"target", "other"}, {"payload", 7}}));
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, json::Value(5));
  EXPECT_EQ(got[1].second, json::Value(6));
}

TEST_F(BuiltinsTest, ImagesDecodeAndKeepTheirPixels) {
  // Eight bytes are two RGBA pixels: 2 x 1 x 4 = 8 fits, while 3 x 1 x 4 = 12 is refused.
  const std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    json::Value args;
    std::string error;  // empty: made
  } cases[] = {
      {"two pixels", json::Value::object({{"rgba", base64_encode(pixels)}, {"width", 2}, {"height", 1}}), ""},
      {"too few bytes", json::Value::object({{"rgba", base64_encode(pixels)}, {"width", 3}, {"height", 1}}),
       "the pixels do not fill width x height x 4 bytes"},
      {"no pixels", json::Value::object({{"width", 1}, {"height", 1}}), "missing text argument \"rgba\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      // image.new returns the bare handle, not an object, so it is wrapped here before it can
      // serve as an argument.
      json::Value made = ok("image.new", c.args);
      json::Value ref = json::Value::object({{"rid", made}});
      EXPECT_EQ(ok("image.rgba", ref), json::Value(base64_encode(pixels)));
      EXPECT_EQ(ok("image.size", ref), json::Value::object({{"height", 1}, {"width", 2}}));
    } else {
      EXPECT_EQ(fails("image.new", c.args), c.error);
    }
  }
  // The program's own icon, as encoded bytes.
  auto png = program_icon_files()[0].png;
  json::Value icon = ok("image.from_bytes",
                        json::Value::object({{"bytes", base64_encode(png.data(), png.size())}}));
  // The first of the program's icon files is the 16-pixel one; reordering that list would break
  // this check.
  EXPECT_EQ(ok("image.size", json::Value::object({{"rid", icon}})),
            json::Value::object({{"height", 16}, {"width", 16}}));
  // Only the presence of a message is checked for these two, not its wording.
  EXPECT_FALSE(fails("image.from_bytes", json::Value::object({{"bytes", "AAAA"}})).empty());
  EXPECT_FALSE(fails("image.from_path", json::Value::object({{"path", "/no/such.png"}})).empty());
}

// An image without an alpha channel comes out fully opaque, whatever its row padding.
TEST(DecodeImage, ImagesWithoutAlphaBecomeOpaque) {
  // Three RGB pixels take 9 bytes, but GdkPixbuf starts rows on 4-byte boundaries, leaving 3 bytes
  // of padding. A decoder that took the rows as packed would get the second row wrong.
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  // The colour is given as RGBA; its last byte, 00, has no effect on a pixbuf without alpha, so
  // the 255 expected below must come from the decoder.
  gdk_pixbuf_fill(rgb, 0x10203000);
  gchar* png = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(rgb, &png, &size, "png", nullptr, nullptr));
  g_object_unref(rgb);
  auto image = decode_image({reinterpret_cast<const std::uint8_t*>(png), size});
  g_free(png);
  ASSERT_TRUE(image.ok()) << image.error();
  // Tightly packed output: 3 x 2 pixels of 4 bytes make 24, with no row padding left.
  ASSERT_EQ(image->rgba.size(), 3u * 2u * 4u);
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    SCOPED_TRACE(i);
    EXPECT_EQ(image->rgba[i], 0x10);
    EXPECT_EQ(image->rgba[i + 1], 0x20);
    EXPECT_EQ(image->rgba[i + 2], 0x30);
    EXPECT_EQ(image->rgba[i + 3], 255);
  }
}

// A size of zero or less falls back to 32, the default icon's size. Any other size asked for here
// is met exactly, including 20.
TEST_F(BuiltinsTest, TheDefaultIconIsTheProgramsAtItsSize) {
  ASSERT_TRUE(context_.default_icon);
  EXPECT_EQ(context_.default_icon->width, 32u);
  EXPECT_EQ(context_.default_icon->rgba.size(), 32u * 32u * 4u);
  struct Case {
    int asked;
    unsigned got;
  } cases[] = {{0, 32}, {-4, 32}, {16, 16}, {20, 20}, {256, 256}, {512, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto icon = program_icon(c.asked);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, c.got);
    EXPECT_EQ(icon->height, c.got);
    // The tile's centre is the violet of the page's brand mark, fully opaque; a corner is clear.
    const std::size_t centre = (std::size_t(c.got / 2) * c.got + c.got / 4) * 4;
    // The pixel read lies in the middle row, a quarter of the width in: at 32 that is (16 * 32 +
    // 8) * 4 = byte 2080. Adding 3 gives its alpha.
    EXPECT_EQ(icon->rgba[centre + 3], 255);
    // Compares blue with green instead of fixing a shade, so the check holds at every size.
    EXPECT_GT(icon->rgba[centre + 2], icon->rgba[centre + 1]);
    // Byte 3 is the alpha of the top left pixel.
    EXPECT_EQ(icon->rgba[3], 0);
  }
}

TEST_F(BuiltinsTest, MenusHoldTheirEntriesAndReportClicks) {
  const std::uint64_t menu = rid(ok("menu.new", json::Value::object({{"kind", "menu"}})));
  // Without a kind the entry is an ordinary one, which is why appending to it is refused below.
  const std::uint64_t a = rid(ok("menu.new", json::Value::object({{"id", "a"}, {"text", "A"}})));
  const std::uint64_t c = rid(ok("menu.new", json::Value::object({{"kind", "check"}, {"id", "c"}})));
  // The order matters: c comes second, and the check on the items at the end reads index 1.
  ok("menu.append", json::Value::object({{"rid", menu}, {"items", json::Value::array({a, c})}}));
  EXPECT_EQ(fails("menu.append", json::Value::object({{"rid", a}, {"items", json::Value::array({c})}})),
            "only a menu or a submenu holds entries");
  EXPECT_EQ(fails("menu.append", json::Value::object({{"rid", menu}, {"items", json::Value::array({menu})}})),
            "a menu cannot hold itself");
  EXPECT_EQ(fails("menu.new", json::Value::object({{"kind", "wheel"}})), "unknown menu entry kind wheel");

  // Closing an entry's resource leaves it in its menu, where a click still reports it.
  ok("resource.close", json::Value::object({{"rid", c}}));
  EXPECT_EQ(fails("menu.is_checked", json::Value::object({{"rid", c}})),
            "resource " + std::to_string(c) + " does not exist");
  // Clicks arrive with the entry's handle as a 32-bit number, while the event sent to the page
  // carries the entry's text id.
  builtins_.menu_activated(static_cast<std::uint32_t>(c));
  builtins_.menu_activated(static_cast<std::uint32_t>(a));
  // A number that belongs to no entry is ignored, so only two events follow.
  builtins_.menu_activated(9999);
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, json::Value>("menu", json::Value("c"))));
  EXPECT_EQ(got[1], (std::pair<std::string, json::Value>("menu", json::Value("a"))));
  json::Value items = ok("menu.items", json::Value::object({{"rid", menu}}));
  // The entry was made without a checked state and starts unchecked, so one click turns it on. It
  // is read through the menu because its own handle is already closed.
  EXPECT_EQ((*items.as_array())[1].get_bool("checked"), true) << "a click flips a check entry";

  // Without a window the menus cannot be shown.
  EXPECT_EQ(fails("menu.popup", json::Value::object({{"rid", menu}})), "no window is open");
  EXPECT_EQ(fails("window.is_maximized"), "no window is open");
}

// Follows one tray icon from creation to removal. Its id is unique while it exists, and lookups by
// id return the same handle that tray.new gave.
TEST_F(BuiltinsTest, TrayIconsAreFoundByIdAndClicksReachThePage) {
  json::Value made = ok("tray.new", json::Value::object({{"id", "t"}}));
  EXPECT_EQ(fails("tray.new", json::Value::object({{"id", "t"}})), "a tray icon with the id t exists");
  EXPECT_EQ(ok("tray.get_by_id", json::Value::object({{"id", "t"}})), json::Value(rid(made)));
  EXPECT_EQ(fails("tray.set_temp_dir_path", json::Value::object({{"rid", rid(made)}, {"path", "rel"}})),
            "not an absolute path: rel");
  builtins_.tray_clicked(static_cast<std::uint32_t>(rid(made)), "left");
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, json::Value::object({{"click", "left"}, {"id", "t"}}));
  // Removing an icon that is already gone is not an error: the first call returns true, the second
  // false, and a lookup then returns null.
  EXPECT_EQ(ok("tray.remove_by_id", json::Value::object({{"id", "t"}})), json::Value(true));
  EXPECT_EQ(ok("tray.remove_by_id", json::Value::object({{"id", "t"}})), json::Value(false));
  EXPECT_EQ(ok("tray.get_by_id", json::Value::object({{"id", "t"}})), json::Value(nullptr));
}

TEST_F(BuiltinsTest, WhatLinuxHasNoFormOfSaysSo) {
  // Each operation is called without arguments, so the refusal must come before any complaint
  // about a missing one. The reason after the colon differs between operations and is not
  // compared.
  for (std::string_view op : {"menu.set_as_windows_menu_for_macos", "menu.set_as_help_menu_for_macos",
                              "tray.set_icon_as_template", "tray.set_icon_as_template_with_size",
                              "tray.set_icon_as_template_from_path", "window.activity_name",
                              "window.scene_identifier"}) {
    SCOPED_TRACE(std::string(op));
    std::string e = fails(op);
    EXPECT_TRUE(e.starts_with("operation " + std::string(op) + " is not available on Linux: ")) << e;
  }
  // This literal has to change together with the program's version.
  EXPECT_EQ(ok("application.version"), json::Value("0.4.1"));
}

// Changes environment variables for the length of a test and puts them back on destruction. The
// environment belongs to the whole process, so other threads would see the changes too.
class Env {
 public:
  void set(const char* name, const std::string& value) {
    // The old value is copied into saved_ before setenv, which may invalidate the pointer from
    // getenv. A variable that was not set is saved as nullopt, so that it can be told from one set
    // to an empty value.
    if (const char* old = getenv(name)) saved_.emplace_back(name, old);
    else saved_.emplace_back(name, std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    if (const char* old = getenv(name)) saved_.emplace_back(name, old);
    else saved_.emplace_back(name, std::nullopt);
    unsetenv(name);
  }
  ~Env() {
    // Restores in reverse, so a variable changed twice ends at its first value. XDG_CACHE_HOME
    // below is unset and then set, which saves the original and then nullopt; going forwards would
    // leave it unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(BuiltinPaths, FoldersFollowTheDesktopConventions) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path home = fs::temp_directory_path() / ("qv-paths-" + std::to_string(getpid()));
  fs::create_directories(home / ".config");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // any folder is looked up.
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  Env env;
  env.set("HOME", home.string());
  // Clears what the machine running the test may have set, so that the defaults below apply.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_BIN_HOME", "TMPDIR"})
    env.unset(v);
  // Must come after the loop, which unsets this name too.
  env.set("XDG_CACHE_HOME", "/var/cache/u");
  env.unset("XDG_RUNTIME_DIR");
  const std::string h = home.string();
  // Audio and download come from the user-dirs file, one relative to $HOME and one absolute.
  // Document is not listed there and fails, while desktop, equally unlisted, falls back to a
  // folder in the home. Runtime has no fallback once its variable is unset.
  struct Case {
    const char* name;
    std::string path;  // empty: no such folder here
  } cases[] = {
      {"home", h},
      {"audio", h + "/Musik"},
      {"download", "/srv/dl"},
      {"document", ""},
      {"desktop", h + "/Desktop"},
      {"config", h + "/.config"},
      {"data", h + "/.local/share"},
      {"cache", "/var/cache/u"},
      {"font", h + "/.local/share/fonts"},
      {"temp", "/tmp"},
      {"runtime", ""},
      {"appData", "/data/quorvel"},
      {"appLog", "/data/quorvel/logs"},
      {"appConfig", h + "/.config/app.quorvel.desktop"},
      {"appCache", "/var/cache/u/app.quorvel.desktop"},
      {"nowhere", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder is passed with a trailing slash, which must not show in the results: appData
    // is "/data/quorvel" and appLog adds "/logs" to it. The identifier becomes the last part of
    // appConfig and appCache.
    auto got = paths::directory(c.name, "/data/quorvel/", "app.quorvel.desktop");
    if (c.path.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.path);
    }
  }
  // With an error code, a failed clean-up does not throw and so cannot fail the test.
  std::error_code ec;
  fs::remove_all(home, ec);
}

TEST(BuiltinPaths, LexicalWork) {
  auto list = [](std::initializer_list<const char*> parts) {
    json::Value v = json::Value::array();
    for (const char* p : parts) v.push(json::Value(p));
    return v;
  };
  // The paths are worked out as text and need not exist. In normalize, ".." takes away c, so
  // "a//b/./c/../" gives "a/b". Join glues absolute parts on, giving "/a/b/c", whereas resolve
  // starts again at each absolute part, so "/z" discards "/x/y". A leading dot does not begin an
  // extension: ".bashrc" has none, and basename keeps ".txt" whole.
  struct Case {
    const char* op;
    json::Value args;
    json::Value want;  // null: fails
  } cases[] = {
      {"normalize", json::Value::object({{"path", "a//b/./c/../"}}), json::Value("a/b")},
      {"normalize", json::Value::object({{"path", ""}}), json::Value(".")},
      {"join", json::Value::object({{"paths", list({"/a", "/b", "c"})}}), json::Value("/a/b/c")},
      {"resolve", json::Value::object({{"paths", list({"/x", "y", "/z", "w"})}}), json::Value("/z/w")},
      {"dirname", json::Value::object({{"path", "/a/b/"}}), json::Value("/a")},
      {"dirname", json::Value::object({{"path", "/"}}), json::Value(nullptr)},
      {"dirname", json::Value::object({{"path", "file"}}), json::Value(nullptr)},
      {"extname", json::Value::object({{"path", "a.tar.gz"}}), json::Value("gz")},
      {"extname", json::Value::object({{"path", ".bashrc"}}), json::Value(nullptr)},
      {"basename", json::Value::object({{"path", "/a/b.txt"}}), json::Value("b.txt")},
      {"basename", json::Value::object({{"path", "/a/.txt"}, {"ext", ".txt"}}), json::Value(".txt")},
      {"is_absolute", json::Value::object({{"path", "a/b"}}), json::Value(false)},
      {"resolve_resource", json::Value::object({{"path", "../etc/passwd"}}), json::Value(nullptr)},
      {"resolve_resource", json::Value::object({{"path", "/etc/passwd"}}), json::Value(nullptr)},
      {"resolve_directory", json::Value::object({{"directory", "appData"}, {"path", "/abs"}}),
       json::Value(nullptr)},
      {"resolve_directory", json::Value::object({{"directory", "appData"}, {"path", "x/y"}}),
       json::Value("/d/x/y")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.to_json());
    // "/d" stands in for the data folder, so appData with "x/y" gives "/d/x/y". An absolute path
    // is refused there, and a resource path may be neither absolute nor climb out with "..".
    OpResult got = paths::run(c.op, c.args, "/d", "id");
    // Null marks an expected failure, so this table cannot express an operation that succeeds with
    // null.
    if (c.want.is_null()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace qv::shell
