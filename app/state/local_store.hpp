// Unlocking an identity's local store: the database key, the device key file "device.bin",
// the store itself and the contacts' sessions, installed in the application state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app.hpp"
#include "app/store/seal.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qv::db {

// The next one-time-prekey index when the store holds no usable "opk_next".
inline constexpr std::uint32_t OPK_NEXT_DEFAULT = 1000;

// The refusal when another program instance has the data folder open.
inline constexpr const char* DATA_FOLDER_IN_USE =
    "本地库已被占用（另一个程序实例正在使用此数据目录）";

// A stored "opk_next" value: exactly 4 bytes, little-endian; anything else is the default.
std::uint32_t opk_next_from(const std::optional<Bytes>& stored);

// Opens the store of the data folder `dir` for the identity of `seed` and installs it, with
// the unlocked identity, in `app`, holding `unlocked_identity` and then `db`. A store that is
// open is saved first; when that save fails the unlock is refused ("存储保存失败：" and the
// save's text) and nothing has changed; when it succeeds, `saved_before_replace` runs (with
// both locks held) before the store is closed. On any later failure nothing in `app` has
// changed (the saved store has been closed and opened again). The data folder stays locked while the store is open; a second opening of it
// elsewhere fails with DATA_FOLDER_IN_USE.
Result<void, std::string> open_local_store(App& app, const std::filesystem::path& dir, KeyView seed,
                                           std::string_view nickname, std::uint64_t created_at,
                                           const std::function<void()>& saved_before_replace = {});
// The same in app_data_dir().
Result<void, std::string> open_local_store(App& app, KeyView seed, std::string_view nickname,
                                           std::uint64_t created_at);

}  // namespace qv::db
