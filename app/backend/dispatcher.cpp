#include "app/backend/dispatcher.hpp"

#include <array>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands/add_contact.hpp"
#include "app/commands/args.hpp"
#include "app/commands/connect_node.hpp"
#include "app/commands/contact_commands.hpp"
#include "app/commands/home_node.hpp"
#include "app/commands/identity_commands.hpp"
#include "app/commands/send_commands.hpp"
#include "app/transfer/file_transfer.hpp"

namespace qv {

namespace asio = boost::asio;

namespace {

using DirectFn = Answer (*)(Context&, const Args&);
using TaskFn = asio::awaitable<Answer> (*)(Context&, Args);

struct Command {
  std::string_view name;
  DirectFn direct = nullptr;
  TaskFn task = nullptr;
};

// Each entry decodes its arguments in the table's order, the first fault answering, and then
// runs its command.
const std::array<Command, 21> kCommands{{
    {"identity_status", [](Context& c, const Args&) -> Answer { return identity_status(c); }},
    {"create_identity",
     [](Context& c, const Args& a) -> Answer {
       auto nickname = TRY(a.text("nickname"));
       auto password = TRY(a.text("password"));
       return create_identity(c, nickname, password);
     }},
    {"export_and_unlock",
     [](Context& c, const Args& a) -> Answer {
       auto path = TRY(a.text("path"));
       auto password = TRY(a.text("password"));
       return export_and_unlock(c, path, password);
     }},
    {"import_and_unlock",
     [](Context& c, const Args& a) -> Answer {
       auto path = TRY(a.text("path"));
       auto password = TRY(a.text("password"));
       return import_and_unlock(c, path, password);
     }},
    {"unlock_local",
     [](Context& c, const Args& a) -> Answer {
       auto password = TRY(a.text("password"));
       return unlock_local(c, password);
     }},
    {"list_contacts", [](Context& c, const Args&) -> Answer { return list_contacts(c); }},
    {"rename_contact",
     [](Context& c, const Args& a) -> Answer {
       auto account = TRY(a.text("accountId"));
       auto nickname = TRY(a.text("nickname"));
       return rename_contact(c, account, nickname);
     }},
    {"clear_messages",
     [](Context& c, const Args& a) -> Answer { return clear_messages(c, TRY(a.text("accountId"))); }},
    {"delete_contact",
     [](Context& c, const Args& a) -> Answer { return delete_contact(c, TRY(a.text("accountId"))); }},
    {"open_chat",
     [](Context& c, const Args& a) -> Answer { return open_chat(c, TRY(a.text("accountId"))); }},
    {"mark_read",
     [](Context& c, const Args& a) -> Answer {
       auto account = TRY(a.text("accountId"));
       auto mid = TRY(a.text("mid"));
       auto more = TRY(a.optional_texts("mids"));
       return mark_read(c, account, mid, more);
     }},
    {"join_code", [](Context& c, const Args&) -> Answer { return join_code(c); }},
    {"open_download_page",
     [](Context& c, const Args& a) -> Answer {
       auto url = TRY(a.text("url"));
       return open_download_page(c, url);
     }},
    {"connect_node", nullptr,
     [](Context& c, Args a) -> asio::awaitable<Answer> {
       auto url = a.text("url");
       if (!url) co_return err(url.error());
       auto expected_fp = a.optional_text("expectedFp");
       if (!expected_fp) co_return err(expected_fp.error());
       co_return co_await connect_node(c, std::move(url).value(), std::move(expected_fp).value());
     }},
    {"start_home_node", nullptr,
     [](Context& c, Args a) -> asio::awaitable<Answer> {
       auto port = a.u16("port");
       if (!port) co_return err(port.error());
       co_return co_await start_home_node(c, port.value());
     }},
    {"store_enable", nullptr,
     [](Context& c, Args a) -> asio::awaitable<Answer> {
       auto enabled = a.boolean("enabled");
       if (!enabled) co_return err(enabled.error());
       co_return co_await store_enable(c, enabled.value());
     }},
    {"add_contact", nullptr,
     [](Context& c, Args a) -> asio::awaitable<Answer> {
       auto account = a.text("accountId");
       if (!account) co_return err(account.error());
       auto nickname = a.text("nickname");
       if (!nickname) co_return err(nickname.error());
       co_return co_await add_contact(c, std::move(*account), std::move(*nickname));
     }},
    {"send_text", nullptr,
     [](Context& c, Args a) -> asio::awaitable<Answer> {
       auto account = a.text("accountId");
       if (!account) co_return err(account.error());
       auto text = a.text("text");
       if (!text) co_return err(text.error());
       co_return co_await send_text(c, std::move(*account), std::move(*text));
     }},
    {"send_control", nullptr,
     [](Context& c, Args a) -> asio::awaitable<Answer> {
       auto account = a.text("accountId");
       if (!account) co_return err(account.error());
       auto kind = a.text("kind");
       if (!kind) co_return err(kind.error());
       auto ref = a.optional_text("refId");
       if (!ref) co_return err(ref.error());
       auto text = a.optional_text("text");
       if (!text) co_return err(text.error());
       co_return co_await send_control(c, std::move(*account), std::move(*kind), std::move(*ref),
                                       std::move(*text));
     }},
    {"send_file", nullptr,
     [](Context& c, Args a) -> asio::awaitable<Answer> {
       auto account = a.text("accountId");
       if (!account) co_return err(account.error());
       auto path = a.text("path");
       if (!path) co_return err(path.error());
       co_return co_await send_file(c, std::move(*account), std::move(*path));
     }},
    // The page's lock button, before it reloads.
    {"lock_identity", [](Context& c, const Args&) -> Answer { return lock_identity(c); }},
}};

const std::array<std::string_view, 21> kNames = [] {
  std::array<std::string_view, 21> n{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) n[i] = kCommands[i].name;
  return n;
}();

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

asio::awaitable<void> run_task(Context& ctx, TaskFn fn, Args args, Responder responder) {
  responder.answer(co_await fn(ctx, std::move(args)));
}

}  // namespace

std::span<const std::string_view> command_names() {
  return kNames;
}

bool is_task_command(std::string_view name) {
  const Command* c = find_command(name);
  return c && c->task;
}

void start_back_end(Context& ctx) {
  ctx.start();
  install_rtc_signal_handler(ctx);
}

bool invoke_handler(Context& ctx, std::string_view name, json::Value args, Responder responder) {
  const Command* cmd = find_command(name);
  if (!cmd) return false;
  Args decoded(std::string(name), std::move(args));
  if (cmd->direct) {
    ctx.direct_lane().post([&ctx, fn = cmd->direct, a = std::move(decoded),
                            r = std::move(responder)]() mutable { r.answer(fn(ctx, a)); });
  } else {
    asio::co_spawn(ctx.io(), run_task(ctx, cmd->task, std::move(decoded), std::move(responder)),
                   asio::detached);
  }
  return true;
}

}  // namespace qv
