// The real program (its test build) under a private Xvfb: start-up exit codes with injected
// faults, and the window with its page, bridge, storage and navigation policy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/json/reader.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program with exactly `env`, its output captured in files of `dir`.
Outcome run(const fs::path& dir, std::vector<std::string> argv, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Outcome r;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  return r;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> base_env() const {
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(),
                                    "APPDATA=" + (dir_ / "data").string(),
                                    "XDG_RUNTIME_DIR=" + dir_.string(),
                                    "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                    "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0",
                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1", "GDK_BACKEND=x11"};
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    return env;
  }

  // A private X server on a display number it picks itself.
  void start_display() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0",
                                     "1600x1000x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&xvfb_, args[0], nullptr, nullptr, args.data(), environ), 0);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
  }

  // Runs the program with a probe script; returns its stdout lines by their "probe-" key.
  std::map<std::string, std::string> probe(const std::string& body, Outcome& r,
                                           std::vector<std::string> extra = {}) {
    std::ofstream(dir_ / "probe.js") << body;
    auto env = base_env();
    env.push_back("QUORVEL_PROBE_SCRIPT=" + (dir_ / "probe.js").string());
    env.insert(env.end(), extra.begin(), extra.end());
    r = run(dir_, {QUORVEL_PROBE_BIN}, env);
    std::map<std::string, std::string> lines;
    std::size_t at = 0;
    while (at < r.out.size()) {
      std::size_t eol = r.out.find('\n', at);
      std::string line = r.out.substr(at, eol - at);
      at = eol == std::string::npos ? r.out.size() : eol + 1;
      if (auto colon = line.find(": "); line.starts_with("probe-") && colon != std::string::npos)
        lines[line.substr(6, colon - 6)] += line.substr(colon + 2);
    }
    return lines;
  }

  fs::path dir_;
  pid_t xvfb_ = 0;
  std::string display_;
};

TEST_F(Program, StartUpFailuresEndWithTheirReportAndExitCode) {
  struct Case {
    const char* fault;
    int exit_code, signal;
    std::vector<std::string> report;
  } cases[] = {
      {"thread", 101, 0, {"unable to create thread with 8MiB stack: ", "thread 'main'", "gdb"}},
      {"context", 101, 0,
       {"thread 'app-context'", "invalid label pattern: [",
        "the application context failed while it was being created"}},
      // No display: the shell cannot be built before its loop runs.
      {"", 101, 0, {"quor-vel 启动失败: cannot open the display"}},
      {"oom", -1, SIGABRT, {"memory allocation of 70368744177664 bytes failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto env = base_env();
    env.push_back(std::string("QUORVEL_PROBE_FAULT=") + c.fault);
    Outcome r = run(dir_, {QUORVEL_PROBE_BIN}, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.signal, c.signal);
    for (const std::string& part : c.report) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "data")) << "a failed start writes nothing";
  }
}

TEST_F(Program, WindowShowsThePageAndCarriesCommands) {
  start_display();
  Outcome r;
  auto lines = probe(R"JS(
    const status = await window.__QUORVEL__.core.invoke('identity_status', {});
    let unknown = null;
    try { await window.__QUORVEL__.core.invoke('no_such_command', {}); } catch (e) { unknown = e; }
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    localStorage.setItem('probe.mark', 'kept');
    location.href = 'http://127.0.0.1:65000/elsewhere';
    await new Promise((r) => setTimeout(r, 300));
    const a = document.createElement('a');
    a.href = 'https://127.0.0.1:65000/page';
    document.body.appendChild(a);
    a.click();
    await new Promise((r) => setTimeout(r, 300));
    return { status, unknown, inline: window.__inline === 1, origin: location.origin,
             href: location.href, width: innerWidth, height: innerHeight,
             downloads: await window.__QUORVEL__.path.downloadDir() };
  )JS", r, {"QUORVEL_PROBE_SCREENSHOT=" + (dir_ / "shot.png").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines["title"], "Velmora · 端到端加密聊天");
  EXPECT_EQ(lines["size"], "1180x780");
  auto result = qv::json::parse(lines["result"]);
  ASSERT_TRUE(result.ok()) << lines["result"] << r.err;
  EXPECT_EQ(result->find("status")->get_bool("unlocked"), false) << "a round trip to the back end";
  EXPECT_EQ(result->get_string("unknown"), "command no_such_command not found");
  EXPECT_EQ(result->get_bool("inline"), false) << "the policy refuses injected inline script";
  EXPECT_EQ(result->get_string("origin"), "quorvel-app://localhost");
  EXPECT_EQ(result->get_string("href"), "quorvel-app://localhost/index.html")
      << "a navigation to another origin is refused";
  EXPECT_EQ(result->get_u64("width"), 1180u);
  EXPECT_EQ(result->get_string("downloads"), (dir_ / "home" / "Downloads").string());
  EXPECT_EQ(lines["opened"], "https://127.0.0.1:65000/page") << "web links go to the browser";
  EXPECT_GT(fs::file_size(dir_ / "shot.png"), 1000u);

  // Local storage belongs to the program's origin and survives a restart.
  lines = probe("return localStorage.getItem('probe.mark');", r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines["result"], "\"kept\"");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "quorvel" / "webview" / "data"));
}

std::string file_digest(const fs::path& p) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", std::hash<std::string>{}(slurp(p)));
  return text;
}

TEST_F(Program, ClosingTheWindowSavesTheOpenStoreOnceMore) {
  start_display();
  Outcome r;
  auto lines = probe(R"JS(
    const created = await window.__QUORVEL__.core.invoke('create_identity',
        { nickname: 'probe', password: 'password-1' });
    const backup = (await window.__QUORVEL__.path.downloadDir()) + '/probe.identity';
    await window.__QUORVEL__.core.invoke('export_and_unlock', { path: backup, password: 'password-1' });
    return (await window.__QUORVEL__.core.invoke('identity_status', {})).account_id === created.account_id;
  )JS", r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(lines["result"], "true") << r.err;
  const fs::path store = dir_ / "data" / "quorvel" / "store.db";
  ASSERT_TRUE(fs::exists(store));
  // Each save seals the image afresh, so a save at the close changes its bytes.
  EXPECT_NE(file_digest(store), lines["store"]) << "the store was saved after the window closed";

  lines = probe(R"JS(
    await window.__QUORVEL__.core.invoke('unlock_local', { password: 'password-1' });
    return (await window.__QUORVEL__.core.invoke('identity_status', {})).unlocked;
  )JS", r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines["result"], "true") << r.err;
}

// Starts a program with exactly `env`, its output going to files `name`.out and `name`.err of
// `dir`; returns its process id, 0 when it could not be started.
pid_t start_into(const fs::path& dir, const std::string& name, std::vector<std::string> argv,
                 std::vector<std::string> env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / (name + ".out")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / (name + ".err")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keys typed and a click into the next field at once, while the page is too busy to take them
// as they come (as under load): every key lands in the field that had the focus when it was
// typed.
TEST_F(Program, KeysTypedBeforeAClickStayInTheirField) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  start_display();
  std::ofstream(dir_ / "probe.js") << R"JS(
    document.getElementById('btn-create').click();
    const at = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2);
    };
    const a = document.createElement('a');
    a.href = 'https://127.0.0.1:65000/ready?' + at('in-nickname') + ',' + at('in-password');
    document.body.appendChild(a);
    a.click();
    // Busy, as a loaded page is: meanwhile the keys and the click wait in the shell.
    const until = Date.now() + 2000;
    while (Date.now() < until) { /* busy */ }
    const nick = document.getElementById('in-nickname');
    const pw = document.getElementById('in-password');
    for (let i = 0; i < 500 && nick.value.length + pw.value.length < 10; i++) {
      await new Promise((r) => setTimeout(r, 20));
    }
    return { nickname: nick.value, password: pw.value };
  )JS";
  auto env = base_env();
  env.push_back("QUORVEL_PROBE_SCRIPT=" + (dir_ / "probe.js").string());
  const pid_t program = start_into(dir_, "program", {QUORVEL_PROBE_BIN}, env);
  ASSERT_NE(program, 0);

  // The page says where its two fields are once the create step is shown.
  const std::string ready = "probe-opened: https://127.0.0.1:65000/ready?";
  std::string out;
  for (int i = 0; i < 3000 && out.find('\n', out.find(ready)) == std::string::npos; ++i) {
    usleep(20 * 1000);
    out = slurp(dir_ / "program.out");
    if (out.find(ready) == std::string::npos) out.clear();
  }
  ASSERT_FALSE(out.empty()) << slurp(dir_ / "program.err");
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  ASSERT_EQ(
      std::sscanf(out.c_str() + out.find(ready) + ready.size(), "%d,%d,%d,%d", &x1, &y1, &x2, &y2),
      4);

  // One xdotool run, no pause between its steps: click the nickname, type, click the
  // password, type.
  std::vector<std::string> xenv = {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
  const pid_t find = start_into(
      dir_, "search", {"/usr/bin/xdotool", "search", "--sync", "--name", "Velmora"}, xenv);
  ASSERT_NE(find, 0);
  ASSERT_EQ(wait_exit(find), 0);
  std::string window = slurp(dir_ / "search.out");
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());
  std::vector<std::string> argv = {"/usr/bin/xdotool", "windowfocus", "--sync", window};
  const struct {
    int x, y;
    const char* text;
  } fields[] = {{x1, y1, "Alice"}, {x2, y2, "alice"}};
  for (const auto& f : fields)
    argv.insert(argv.end(), {"mousemove", "--window", window, std::to_string(f.x),
                             std::to_string(f.y), "click", "1", "type", "--delay", "0", "--args",
                             "1", f.text});
  const pid_t typing = start_into(dir_, "xdotool", argv, xenv);
  ASSERT_NE(typing, 0);
  EXPECT_EQ(wait_exit(typing), 0) << slurp(dir_ / "xdotool.err");

  ASSERT_EQ(wait_exit(program), 0) << slurp(dir_ / "program.err");
  out = slurp(dir_ / "program.out");
  const std::string tag = "probe-result: ";
  ASSERT_NE(out.find(tag), std::string::npos) << out;
  std::string line = out.substr(out.find(tag) + tag.size());
  auto result = qv::json::parse(line.substr(0, line.find('\n')));
  ASSERT_TRUE(result.ok()) << out;
  EXPECT_EQ(result->get_string("nickname"), "Alice");
  EXPECT_EQ(result->get_string("password"), "alice");
}

}  // namespace
