// The real program (its test build) under a private Xvfb: start-up exit codes with injected
// faults, and the window with its page, bridge, storage and navigation policy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/builtins.hpp"
#include "app/shell/permissions.hpp"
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
  // A private Xvfb. Xvfbs that start at the same moment (tests running side by side) can
  // remove each other's socket while each looks for a free display, so they start one at a
  // time, across processes.
  void start_display() {
    const int lock = ::open("/tmp/quorvel-xvfb-start.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    struct Unlock {
      int fd;
      ~Unlock() { ::close(fd); }
    } unlock{lock};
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

// The real window: the welcome step names the data folder; then, with a conversation of 300
// messages, the list scrolls inside the window, the newest message and the composer are in
// view, new messages are followed, and the mouse wheel (from the X server, as a person's)
// scrolls the list. The page is filled by its own drawing functions; no node is reached.
TEST_F(Program, WelcomeNamesTheDataFolderAndALongConversationScrolls) {
  start_display();
  std::atomic<bool> done{false};
  // Wheel steps up over the middle of the screen, where the centred window has its message
  // list, until the probe ends.
  std::thread wheel([&] {
    const std::string display = "DISPLAY=" + display_;
    while (!done) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      std::vector<std::string> argv = {"/usr/bin/xdotool", "mousemove", "800", "500", "click", "4"};
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      std::vector<std::string> env = {display};
      std::vector<char*> envp = {env[0].data(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0)
        waitpid(pid, nullptr, 0);
      posix_spawn_file_actions_destroy(&fa);
      usleep(200 * 1000);
    }
  });
  Outcome r;
  auto lines = probe(R"JS(
    // The page's own start-up first (it shows the welcome step), then the conversation.
    for (let i = 0; i < 200 && !$('boot').classList.contains('hidden'); i++) await new Promise((r) => setTimeout(r, 50));
    const dataDir = [window.__QUORVEL__.path.dataDir, $('data-dir').textContent];
    showApp();
    S.active = 'K7Q2-M4XB';
    $('chat-empty').classList.add('hidden');
    $('chat-main').classList.remove('hidden');
    $('view-app').classList.add('chat-open');
    const t0 = Date.now() - 300 * 60000;
    const list = [];
    for (let i = 0; i < 300; i++) {
      list.push({ mid: 'h' + i, dir: i % 3 ? 'in' : 'out', body: '第 ' + i + ' 条', state: 'delivered', ts: t0 + i * 60000 });
    }
    renderMessages(list);
    const box = $('msg-scroll');
    const look = () => {
      const rows = box.querySelectorAll('.msg');
      const last = rows[rows.length - 1].getBoundingClientRect();
      const b = box.getBoundingClientRect();
      const composer = document.querySelector('.composer').getBoundingClientRect();
      return {
        scroller: box.scrollHeight > box.clientHeight,
        gap: Math.round(box.scrollHeight - box.scrollTop - box.clientHeight),
        last: last.bottom <= b.bottom + 1 && last.top >= b.top,
        composer: composer.top >= 0 && composer.bottom <= innerHeight + 1,
        page: document.scrollingElement.scrollTop,
      };
    };
    const first = look();
    // New messages in batches, each while the list's smooth scroll may still run.
    for (let k = 0; k < 5; k++) {
      for (let i = 0; i < 20; i++) addMessage({ mid: 'n' + k + '-' + i, dir: 'in', body: '新的 ' + k + ' ' + i, state: 'delivered', ts: Date.now() });
      flushRows();
      await new Promise((r) => setTimeout(r, 16));
    }
    const followed = look();
    const before = box.scrollTop;
    let wheeled = false;
    for (let i = 0; i < 100 && !wheeled; i++) {
      await new Promise((r) => setTimeout(r, 100));
      wheeled = box.scrollTop < before - 20;
    }
    // Painted before the screen is taken.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await new Promise((r) => setTimeout(r, 300));
    return { first, followed, wheeled, page: document.scrollingElement.scrollTop, dataDir };
  )JS", r, {"QUORVEL_PROBE_SCREENSHOT=" + (dir_ / "long.png").string()});
  done = true;
  wheel.join();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto result = qv::json::parse(lines["result"]);
  ASSERT_TRUE(result.ok()) << lines["result"] << r.err;
  for (const char* when : {"first", "followed"}) {
    SCOPED_TRACE(when);
    const qv::json::Value* l = result->find(when);
    ASSERT_NE(l, nullptr) << lines["result"];
    EXPECT_EQ(l->get_bool("scroller"), true) << "the message list is the scroller";
    EXPECT_LE(l->get_u64("gap").value_or(999), 1u) << "at the bottom";
    EXPECT_EQ(l->get_bool("last"), true) << "the newest message is in view";
    EXPECT_EQ(l->get_bool("composer"), true) << "the composer is in view";
    EXPECT_EQ(l->get_u64("page"), 0u) << "the page itself does not scroll";
  }
  EXPECT_EQ(result->get_bool("wheeled"), true) << "the mouse wheel scrolls the list";
  // The welcome step names the folder this platform keeps the data in, as the page API gives it.
  const std::string data = (dir_ / "data" / "quorvel").string();
  EXPECT_EQ(result->find("dataDir")->to_json(), qv::json::Value::array({data, data}).to_json());
  EXPECT_EQ(result->get_u64("page"), 0u);
  if (const char* keep = std::getenv("QUORVEL_SHOTS_DIR"))
    fs::copy_file(dir_ / "long.png", fs::path(keep) / "window-long-chat.png",
                  fs::copy_options::overwrite_existing);
}

// 5,000 texts for the open conversation through the shell's page queue, as fast as the page
// can hand them over: each is drawn once and in order while the document keeps a bounded window
// of rows; then a send is answered and scrolling up draws the older rows above. How long the
// flood took and the slowest round trip meanwhile are printed, not asserted.
TEST_F(Program, AFloodIntoTheOpenConversationKeepsTheWindowResponsive) {
  start_display();
  Outcome r;
  auto lines = probe(R"JS(
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    for (let i = 0; i < 200 && !$('boot').classList.contains('hidden'); i++) await sleep(50);
    const Q = window.__QUORVEL__;
    const acct = 'K7Q2-M4XB';
    showApp();
    S.contacts = [{ account_id: acct, nickname: '小红', peer_nickname: '', last_body: '', last_ts: 0 }];
    renderConvs();
    S.active = acct;
    $('chat-empty').classList.add('hidden');
    $('chat-main').classList.remove('hidden');
    $('view-app').classList.add('chat-open');
    renderMessages([]);
    const box = $('msg-scroll');
    const N = 5000;
    let worst = 0;
    let probing = true;
    const prober = (async () => {
      while (probing) {
        const t = performance.now();
        await Q.core.invoke('identity_status', {});
        worst = Math.max(worst, performance.now() - t);
        await sleep(50);
      }
    })();
    const t0 = performance.now();
    // 250 at a time, so that the round trips measured wait behind at most that many emits.
    for (let i = 0; i < N; i += 250) {
      const emits = [];
      for (let k = i; k < i + 250; k++) {
        emits.push(Q.event.emit({ event: 'evt://message', payload: { account_id: acct, mid: 'f' + k, dir: 'in', body: '洪水 ' + k, state: 'delivered', ts: Date.now() } }));
      }
      await Promise.all(emits);
    }
    for (let i = 0; i < 1200 && drawn.mids.size < N; i++) await sleep(50);
    const seconds = (performance.now() - t0) / 1000;
    probing = false;
    await prober;
    const mids = Array.from(box.querySelectorAll('.msg'), (e) => Number(e.dataset.mid.slice(1)));
    const inOrder = mids.every((m, k) => k === 0 || m === mids[k - 1] + 1);
    const gap = Math.round(box.scrollHeight - box.scrollTop - box.clientHeight);
    const rows = box.childElementCount;
    // A send: its answer comes back (without a node it is refused, and the text returns).
    const s0 = performance.now();
    $('in-msg').value = '我发的';
    refreshComposer();
    $('btn-send').click();
    for (let i = 0; i < 200 && $('in-msg').value !== '我发的'; i++) await sleep(25);
    for (let i = 0; i < 200 && $('toast').classList.contains('hidden'); i++) await sleep(25);
    const sendAnswered = !$('toast').classList.contains('hidden') && $('in-msg').value === '我发的';
    const sendSeconds = (performance.now() - s0) / 1000;
    // Up to the top, a chunk at a time, as the list's scroll events ask for them.
    box.style.scrollBehavior = 'auto';
    for (let i = 0; i < 400 && (older.length || box.scrollTop > 0); i++) {
      box.scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    }
    const top = box.querySelector('.msg').dataset.mid;
    const all = box.querySelectorAll('.msg').length;
    return { drawn: drawn.mids.size, last: mids.length ? mids[mids.length - 1] : -1, inOrder, gap, rows,
             seconds, worst, sendAnswered, sendSeconds, top, all };
  )JS", r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto result = qv::json::parse(lines["result"]);
  ASSERT_TRUE(result.ok()) << lines["result"] << r.err;
  EXPECT_EQ(result->get_u64("drawn"), 5000u) << lines["result"];
  EXPECT_EQ(result->get_u64("last"), 4999u);
  EXPECT_EQ(result->get_bool("inOrder"), true);
  EXPECT_LE(result->get_u64("gap").value_or(999), 1u) << "the list followed the flood";
  EXPECT_LE(result->get_u64("rows").value_or(99999), 1000u) << "a bounded window of rows";
  EXPECT_EQ(result->get_bool("sendAnswered"), true) << "the send after the flood was answered";
  EXPECT_EQ(result->get_string("top"), "f0") << "scrolling up reaches the first text";
  EXPECT_EQ(result->get_u64("all"), 5000u);
  auto number = [&](const char* key) {
    const qv::json::Value* v = result->find(key);
    return v ? v->as_f64().value_or(-1) : -1;
  };
  std::printf("window flood of 5000 texts: all drawn in %.2f s, slowest round trip %.3f s, send "
              "answered in %.3f s\n",
              number("seconds"), number("worst") / 1000, number("sendSeconds"));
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
    // The page's start-up first: until its status has come, the splash covers the page, and
    // the step it then shows would take the place of the one opened here.
    const boot = document.getElementById('boot');
    for (let i = 0; i < 200 && !boot.classList.contains('hidden'); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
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

// Start-up in its order: no thread of ours runs before the context thread, the setup hook
// sees the window already made, and the window carries the program's icon in every size.
TEST_F(Program, StartUpOrderAndTheWindowIcon) {
  start_display();
  Outcome r;
  auto lines = probe("return true;", r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines["threads"], "0") << "the back end's runtime starts with the application";
  EXPECT_EQ(lines["setup"], "1") << "the setup hook runs once the window exists";
  // X11 takes the largest sizes only while the property fits one request; 256 may be left out.
  EXPECT_TRUE(lines["icon"].starts_with("16 x 16,24 x 24,32 x 32,48 x 48,64 x 64,128 x 128"))
      << lines["icon"];
}

// Every built-in operation through the page's API in the real window: the granted ones run
// (or, where Linux has no form of them, say so), the others are refused by name.
TEST_F(Program, BuiltInOperationsGrantedRunAndTheOthersAreRefused) {
  start_display();
  fs::copy_file(fs::path(QUORVEL_ICON_DIR) / "icon-16.png", dir_ / "home" / "probe.png");
  Outcome r;
  auto lines = probe(R"JS(
    const Q = window.__QUORVEL__;
    const out = {};
    const run = async (op, args) => {
      const [mod, name] = op.split('.');
      try { out[op] = { ok: true, value: await Q[mod][name](args) }; }
      catch (e) { out[op] = { ok: false, error: String(e) }; }
      return out[op].value;
    };
    const b64 = (bytes) => btoa(String.fromCharCode(...bytes));
    const canvas = document.createElement('canvas');
    canvas.width = 3; canvas.height = 2;
    const png = canvas.toDataURL('image/png').split(',')[1];

    for (const op of ['version', 'name', 'shell_version', 'identifier', 'bundle_type',
                      'supports_multiple_windows'])
      await run('application.' + op);
    await run('application.register_listener', { event: 'resumed' });
    await run('application.remove_listener', { event: 'resumed' });

    const heard = [];
    let bothHeard;
    const both = new Promise((r) => { bothHeard = r; });
    const off = await Q.event.listen('probe-evt', (e) => {
      heard.push(e.payload);
      if (heard.length === 2) bothHeard();
    });
    out['event.listen'] = { ok: typeof off === 'function', value: null };
    await run('event.emit', { event: 'probe-evt', payload: { n: 1 } });
    await run('event.emit_to', { target: 'main', event: 'probe-evt', payload: { n: 2 } });
    await run('event.emit_to', { target: 'second', event: 'probe-evt', payload: { n: 3 } });
    await Promise.race([both, new Promise((r) => setTimeout(r, 20000))]);
    out.heard = heard;
    await run('event.unlisten', { event: 'probe-evt', id: 1 });

    const img = await run('image.new', { rgba: b64([1, 2, 3, 4, 5, 6, 7, 8]), width: 2, height: 1 });
    await run('image.rgba', { rid: img });
    await run('image.size', { rid: img });
    out.png = await Q.image.size({ rid: await run('image.from_bytes', { bytes: png }) });
    const home = await Q.path.resolve_directory({ directory: 'home' });
    out.file = await Q.image.size({ rid: await run('image.from_path', { path: home + '/probe.png' }) });

    await run('path.resolve_directory', { directory: 'appData' });
    await run('path.resolve_resource', { path: 'icons/a.png' });
    await run('path.resolve', { paths: ['/a', 'b', '..', 'c'] });
    await run('path.normalize', { path: '/a/./b/../c/' });
    await run('path.join', { paths: ['a', 'b/c', '../d'] });
    await run('path.dirname', { path: '/a/b.txt' });
    await run('path.extname', { path: '/a/b.txt' });
    await run('path.basename', { path: '/a/b.txt', ext: '.txt' });
    await run('path.is_absolute', { path: '/a' });

    for (const op of ['get_all_windows', 'scale_factor', 'inner_position', 'outer_position',
                      'inner_size', 'outer_size', 'is_fullscreen', 'is_minimized', 'is_maximized',
                      'is_focused', 'is_decorated', 'is_resizable', 'is_maximizable',
                      'is_minimizable', 'is_closable', 'is_visible', 'is_enabled',
                      'is_always_on_top', 'title', 'current_monitor', 'primary_monitor',
                      'available_monitors', 'cursor_position', 'theme', 'activity_name',
                      'scene_identifier'])
      await run('window.' + op);
    await run('window.monitor_from_point', { x: 10, y: 10 });
    for (const op of ['get_all_webviews', 'position', 'size']) await run('webview.' + op);
    out.other_window = await Q.window.title({ label: 'second' }).catch(String);

    const menu = (await run('menu.new', { kind: 'menu' })).rid;
    const item = (await Q.menu.new({ kind: 'item', id: 'it1', text: '第一' })).rid;
    const check = (await Q.menu.new({ kind: 'check', id: 'c1', text: '勾选' })).rid;
    const icon = (await Q.menu.new({ kind: 'icon', id: 'ic', text: '图', icon: img })).rid;
    await run('menu.append', { rid: menu, items: [item] });
    await run('menu.prepend', { rid: menu, items: [check] });
    await run('menu.insert', { rid: menu, items: [icon], position: 1 });
    await run('menu.items', { rid: menu });
    await run('menu.get', { rid: menu, id: 'it1' });
    await run('menu.remove', { rid: menu, item: icon });
    await run('menu.remove_at', { rid: menu, position: 5 });
    await run('menu.text', { rid: item });
    await run('menu.set_text', { rid: item, text: '第_二' });
    await run('menu.is_enabled', { rid: item });
    await run('menu.set_enabled', { rid: item, enabled: false });
    await run('menu.set_accelerator', { rid: item, accelerator: 'Ctrl+Shift+K' });
    await run('menu.set_checked', { rid: check, checked: true });
    await run('menu.is_checked', { rid: check });
    await run('menu.set_icon', { rid: icon, icon: img });
    await run('menu.popup', { rid: menu, x: 10, y: 10 });
    const fallback = (await run('menu.create_default')).rid;
    await run('menu.set_as_app_menu', { rid: fallback });
    await run('menu.set_as_window_menu', { rid: menu });
    // The bar takes its place at the window's next layout.
    for (let i = 0; i < 400; i++) {
      out.below_bar = await Q.webview.position();
      if (out.below_bar.y > 0) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    await run('menu.set_as_windows_menu_for_macos', { rid: menu });
    await run('menu.set_as_help_menu_for_macos', { rid: menu });

    const tray = (await run('tray.new', { id: 't1', tooltip: '提示', menu, icon: img })).rid;
    await run('tray.get_by_id', { id: 't1' });
    await run('tray.set_icon', { rid: tray, icon: img });
    await run('tray.set_menu', { rid: tray, menu });
    await run('tray.set_tooltip', { rid: tray, tooltip: '新提示' });
    await run('tray.set_title', { rid: tray, title: 'quorvel' });
    await run('tray.set_visible', { rid: tray, visible: true });
    await run('tray.set_temp_dir_path', { rid: tray, path: '/tmp' });
    await run('tray.set_native_icon', { rid: tray, name: 'mail-unread' });
    await run('tray.set_show_menu_on_left_click', { rid: tray, enabled: false });
    await run('tray.set_show_menu_on_right_click', { rid: tray, enabled: true });
    await run('tray.show_menu', { rid: tray });
    for (const op of ['set_icon_as_template', 'set_icon_as_template_with_size',
                      'set_icon_as_template_from_path'])
      await run('tray.' + op, { rid: tray });
    await run('tray.remove_by_id', { id: 't1' });
    await run('resource.close', { rid: img });
    out.closed = await Q.image.size({ rid: img }).catch(String);

    await run('webview.toggle_devtools');
    out.devtools_closed = await Q.webview.toggle_devtools();
    await run('window.toggle_maximize');
    await run('window.start_dragging');

    // Everything else the API offers is refused by name.
    for (const mod of Object.keys(Q)) {
      if (mod === 'core') continue;
      for (const name of Object.keys(Q[mod])) {
        const op = mod + '.' + name;
        if (typeof Q[mod][name] !== 'function' || out[op] || name === 'downloadDir' ||
            name === 'getCurrentWebview') continue;
        await run(op, {});
      }
    }
    return out;
  )JS", r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  auto result = qv::json::parse(lines["result"]);
  ASSERT_TRUE(result.ok()) << lines["result"] << r.err;

  std::size_t granted = 0, refused = 0;
  for (const auto& op : qv::shell::granted_operations()) {
    SCOPED_TRACE(std::string(op.name));
    const qv::json::Value* got = result->find(op.name);
    ASSERT_NE(got, nullptr) << "not offered to the page";
    if (auto missing = qv::shell::Builtins::not_on_linux(op.name)) {
      EXPECT_EQ(got->get_string("error"), *missing);
      EXPECT_NE(missing->find(op.name), std::string::npos);
      EXPECT_NE(missing->find("Linux"), std::string::npos);
    } else {
      EXPECT_EQ(got->get_bool("ok"), true) << got->to_json();
    }
    ++granted;
  }
  for (std::string_view op : qv::shell::refused_operations()) {
    SCOPED_TRACE(std::string(op));
    const qv::json::Value* got = result->find(op);
    ASSERT_NE(got, nullptr) << "not offered to the page";
    EXPECT_EQ(got->get_string("error"), "operation " + std::string(op) + " not allowed");
    ++refused;
  }
  EXPECT_EQ(granted, 98u);
  EXPECT_EQ(refused, 74u);

  // What the operations answered.
  using V = qv::json::Value;
  auto size = [](int w, int h) { return V::object({{"height", h}, {"width", w}}); };
  const fs::path data = dir_ / "data" / "quorvel";
  const std::string exe_dir = fs::path(QUORVEL_PROBE_BIN).parent_path().string();
  struct Case {
    std::string op;
    V value;
  } cases[] = {
      {"application.version", V("0.4.1")},
      {"application.name", V("quorvel")},
      {"application.identifier", V("app.quorvel.desktop")},
      {"application.bundle_type", V(nullptr)},
      {"application.supports_multiple_windows", V(true)},
      {"image.rgba", V("AQIDBAUGBwg=")},
      {"image.size", size(2, 1)},
      {"path.resolve_directory", V(data.string())},
      {"path.resolve_resource", V(exe_dir + "/icons/a.png")},
      {"path.resolve", V("/a/c")},
      {"path.normalize", V("/a/c")},
      {"path.join", V("a/b/d")},
      {"path.dirname", V("/a")},
      {"path.extname", V("txt")},
      {"path.basename", V("b")},
      {"path.is_absolute", V(true)},
      {"window.get_all_windows", V::array({V("main")})},
      {"window.scale_factor", V(1)},
      {"window.inner_size", size(1180, 780)},
      {"window.is_fullscreen", V(false)},
      {"window.is_minimized", V(false)},
      {"window.is_maximized", V(false)},
      {"window.is_decorated", V(true)},
      {"window.is_resizable", V(true)},
      {"window.is_maximizable", V(true)},
      {"window.is_closable", V(true)},
      {"window.is_visible", V(true)},
      {"window.is_enabled", V(true)},
      {"window.is_always_on_top", V(false)},
      {"window.title", V("Velmora · 端到端加密聊天")},
      {"webview.get_all_webviews", V::array({V::object({{"label", "main"}, {"window_label", "main"}})})},
      {"webview.position", V::object({{"x", 0}, {"y", 0}})},
      {"webview.size", size(1180, 780)},
      {"webview.toggle_devtools", V(true)},
      {"menu.items", V::array({V::object({{"checked", false}, {"id", "c1"}, {"kind", "check"}, {"rid", 6}, {"text", "勾选"}}),
                               V::object({{"id", "ic"}, {"kind", "icon"}, {"rid", 7}, {"text", "图"}}),
                               V::object({{"id", "it1"}, {"kind", "item"}, {"rid", 5}, {"text", "第一"}})})},
      {"menu.remove_at", V(nullptr)},
      {"menu.text", V("第一")},
      {"menu.is_enabled", V(true)},
      {"menu.is_checked", V(true)},
      {"menu.set_as_app_menu", V(nullptr)},
      {"menu.set_as_window_menu", V(16)},
      {"tray.get_by_id", V(17)},
      {"tray.remove_by_id", V(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const V* got = result->find(c.op);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->find("value"), nullptr) << got->to_json();
    EXPECT_EQ(*got->find("value"), c.value);
  }
  EXPECT_EQ(result->find("application.shell_version")->get_string("value")->rfind("WebKitGTK ", 0), 0u);
  EXPECT_EQ(*result->find("heard"), V::array({V::object({{"n", 1}}), V::object({{"n", 2}})}))
      << "both emits to this window reach the listener, in order";
  EXPECT_EQ(*result->find("png"), size(3, 2));
  EXPECT_EQ(*result->find("file"), size(16, 16));
  EXPECT_EQ(result->get_string("other_window"), "window second does not exist");
  EXPECT_EQ(result->find("window.available_monitors")->find("value")->as_array()->size(), 1u);
  EXPECT_EQ(*result->find("window.current_monitor")->find("value")->find("size"), size(1600, 1000));
  EXPECT_GT(result->find("below_bar")->get_u64("y").value_or(0), 0u) << "the menu bar sits above the page";
  EXPECT_EQ(result->get_string("closed"), "resource 1 does not exist");
  EXPECT_EQ(result->get_bool("devtools_closed"), false);
}
