// The path module: well-known folders by the freedesktop conventions, and lexical path work.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/shell/builtins.hpp"
#include "app/shell/page_bridge.hpp"

namespace qv::shell::paths {
namespace {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset, so callers may read front() of the result
// without a test.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An XDG base folder: the variable when it holds an absolute path, else the default under home.
Result<fs::path, std::string> base(const char* variable, const char* under_home) {
  // A relative value is ignored as if unset: XDG_CACHE_HOME=cache gives $HOME/.cache. With an
  // absolute value HOME is not needed at all.
  if (auto v = env(variable); v && v->front() == '/') return fs::path(*v);
  auto home = env("HOME");
  if (!home) return err(std::string("the home folder is not set"));
  return fs::path(*home) / under_home;
}

// A folder of user-dirs.dirs ("XDG_MUSIC_DIR"), with no fallback: an unset one is unnamed.
Result<fs::path, std::string> user_dir(const char* key, const char* what) {
  auto home = env("HOME");
  if (!home) return err(std::string("the home folder is not set"));
  // Resolved before the file is opened, so the early return inside TRY cannot leave it open.
  fs::path config = TRY(base("XDG_CONFIG_HOME", ".config"));
  std::FILE* f = std::fopen((config / "user-dirs.dirs").c_str(), "r");
  std::optional<std::string> found;
  if (f) {
    char line[4096];
    const std::string prefix = std::string(key) + "=";
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      // The prefix includes the equals sign, so a longer key that begins with this one does not
      // match; comment lines fail the test too.
      if (!l.starts_with(prefix)) continue;
      std::string v = l.substr(prefix.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // With HOME=/home/u the line XDG_MUSIC_DIR="$HOME/Music" has lost its quotes by now and
      // becomes /home/u/Music. No other variable is expanded.
      if (v.starts_with("$HOME")) v = *home + v.substr(5);
      // A relative value is skipped, and when the key occurs twice the later usable line wins, as
      // it would in a shell.
      if (!v.empty() && v.front() == '/') found = v;
    }
    std::fclose(f);
  }
  // A missing file and a missing key end in the same error.
  if (!found) return err("the " + std::string(what) + " folder is not named on this system");
  return fs::path(*found);
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the current folder stands in for the program's.
  return ec ? fs::current_path(ec) : exe.parent_path();
}

// Lexically normal, without a trailing separator (except the root itself).
std::string normal(const fs::path& p) {
  // "a/./b/../c/" becomes "a/c". Normalising keeps a final separator, so the loop below strips it
  // but stops at a single "/". An empty path comes back as ".".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

Result<std::vector<std::string>, std::string> path_list(const json::Value& args) {
  const json::Value* list = args.find("paths");
  if (!list || !list->as_array()) return err(std::string("missing list argument \"paths\""));
  std::vector<std::string> out;
  for (const json::Value& p : *list->as_array()) {
    // One element that is not a text fails the whole list; nothing is skipped.
    if (!p.as_string()) return err(std::string("every path is a text"));
    out.push_back(*p.as_string());
  }
  return out;
}

Result<std::string, std::string> path_arg(const json::Value& args) {
  if (auto p = args.get_string("path")) return *p;
  return err(std::string("missing text argument \"path\""));
}

}  // namespace

// Names fall into three groups: user folders that may be unnamed, XDG bases with a default under
// home, and the program's own. With XDG_CONFIG_HOME unset and the identifier "x.y", appConfig is
// $HOME/.config/x.y.
Result<std::string, std::string> directory(std::string_view name, const std::string& app_data,
                                           const std::string& identifier) {
  fs::path p;
  if (name == "download") {
    auto d = user_downloads_dir();
    if (!d) return err(std::string("the downloads folder cannot be named"));
    p = *d;
  } else if (name == "home") {
    auto home = env("HOME");
    if (!home) return err(std::string("the home folder is not set"));
    p = *home;
  } else if (name == "audio") {
    p = TRY(user_dir("XDG_MUSIC_DIR", "music"));
  } else if (name == "desktop") {
    auto d = user_dir("XDG_DESKTOP_DIR", "desktop");
    // The desktop is the one user folder with a fallback here. The empty variable name matches
    // nothing in the environment, so base() goes straight to $HOME/Desktop.
    p = d ? *d : TRY(base("", "Desktop"));
  } else if (name == "document") {
    p = TRY(user_dir("XDG_DOCUMENTS_DIR", "documents"));
  } else if (name == "picture") {
    p = TRY(user_dir("XDG_PICTURES_DIR", "pictures"));
  } else if (name == "public") {
    p = TRY(user_dir("XDG_PUBLICSHARE_DIR", "public"));
  } else if (name == "template") {
    p = TRY(user_dir("XDG_TEMPLATES_DIR", "templates"));
  } else if (name == "video") {
    p = TRY(user_dir("XDG_VIDEOS_DIR", "videos"));
  } else if (name == "config") {
    p = TRY(base("XDG_CONFIG_HOME", ".config"));
  } else if (name == "data" || name == "localData") {
    p = TRY(base("XDG_DATA_HOME", ".local/share"));
  } else if (name == "cache") {
    p = TRY(base("XDG_CACHE_HOME", ".cache"));
  } else if (name == "executable") {
    p = TRY(base("XDG_BIN_HOME", ".local/bin"));
  } else if (name == "font") {
    p = TRY(base("XDG_DATA_HOME", ".local/share")) / "fonts";
  } else if (name == "runtime") {
    auto r = env("XDG_RUNTIME_DIR");
    if (!r) return err(std::string("the runtime folder is not set"));
    p = *r;
  } else if (name == "temp") {
    p = env("TMPDIR").value_or("/tmp");
  } else if (name == "resource") {
    p = executable_dir();
  } else if (name == "appData" || name == "appLocalData") {
    p = app_data;
  } else if (name == "appLog") {
    p = fs::path(app_data) / "logs";
  } else if (name == "appConfig") {
    p = TRY(base("XDG_CONFIG_HOME", ".config")) / identifier;
  } else if (name == "appCache") {
    p = TRY(base("XDG_CACHE_HOME", ".cache")) / identifier;
  } else {
    return err("unknown folder " + std::string(name));
  }
  return normal(p);
}

OpResult run(std::string_view name, const json::Value& args, const std::string& app_data,
             const std::string& identifier) {
  if (name == "resolve_directory") {
    auto dir = args.get_string("directory");
    if (!dir) return err(std::string("missing text argument \"directory\""));
    fs::path p = TRY(directory(*dir, app_data, identifier));
    if (auto rest = args.get_string("path"); rest && !rest->empty()) {
      // Appending an absolute path with /= would replace the folder just resolved, so it is
      // refused first.
      if (rest->front() == '/') return err("not a relative path: " + *rest);
      p /= *rest;
    }
    return json::Value(normal(p));
  }
  if (name == "resolve_resource") {
    // Only what lies beside the program: no absolute path, no way up out of its folder.
    std::string rel = TRY(path_arg(args));
    fs::path r = fs::path(rel).lexically_normal();
    // The test needs the normalised form: "a/../../b" becomes "../b" and is refused, while
    // "a/../b" becomes "b" and passes. Testing for empty first keeps begin() from being read on an
    // empty path.
    if (rel.empty() || r.is_absolute() || *r.begin() == "..")
      return err("not a path inside the program's folder: " + rel);
    return json::Value(normal(executable_dir() / r));
  }
  if (name == "resolve") {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    // Starts at the current folder, so an empty list yields that folder, and "x", "/a", "b" yields
    // "/a/b".
    for (const std::string& part : TRY(path_list(args))) p /= part;  // an absolute part restarts
    return json::Value(normal(p));
  }
  if (name == "join") {
    fs::path p;
    // Unlike resolve, later parts lose their leading slash: "/a", "/b" gives "/a/b". The first
    // non-empty part is taken as it is and decides whether the result is absolute.
    for (const std::string& part : TRY(path_list(args)))
      p = p.empty() ? fs::path(part) : p / fs::path(part).relative_path();
    return json::Value(normal(p));
  }
  // The operations below share this argument, so an unknown name without a path is answered with
  // the missing argument instead.
  const std::string path = TRY(path_arg(args));
  if (name == "normalize") return json::Value(normal(path));
  if (name == "is_absolute") return json::Value(!path.empty() && path.front() == '/');
  // Normalised first so that a trailing slash does not count: the basename of "/a/b/" is "b", not
  // empty.
  fs::path p(normal(path));
  if (name == "dirname") {
    // "/a" has the parent "/", but a bare "a" has none and is an error rather than ".".
    if (p == "/" || !p.has_parent_path()) return err("the path has no parent: " + path);
    return json::Value(p.parent_path().string());
  }
  if (name == "extname") {
    std::string ext = p.filename().extension().string();
    // "a.tar.gz" gives "gz". A leading dot starts no extension, so ".profile" fails, and so does
    // "name.", whose extension is a lone dot.
    if (ext.size() < 2) return err("the path has no extension: " + path);
    return json::Value(ext.substr(1));
  }
  if (name == "basename") {
    std::string base_name = p.filename().string();
    // The ending is compared as given, dot included: "notes.txt" with ".txt" gives "notes", with
    // "txt" it gives "notes.". A name equal to the ending is kept whole, so the result does not
    // become empty.
    if (auto ext = args.get_string("ext");
        ext && !ext->empty() && base_name.size() > ext->size() && base_name.ends_with(*ext))
      base_name.resize(base_name.size() - ext->size());
    return json::Value(base_name);
  }
  return err("operation path." + std::string(name) + " is not known");
}

}  // namespace qv::shell::paths
