#pragma once
// Tool settings values on their way into shell and TOML text: how a value reads as text, and
// the check that keeps a stored or host value from changing the syntax around it.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/tool_state.hpp"

namespace velto::tools {

// A string's content without quotes; any other JSON value as its compact JSON text.
std::string json_text(const nlohmann::json& value);

// The text of `key`: from `stored` (a tool's stored entry settings) when given and holding it,
// else from `merged`, else the empty text.
std::string setting_text(const Settings* stored, const Settings& merged, std::string_view key);

// Whether `text` is an acceptable value of the settings key `key`: "true"/"false" for the
// switches, atuin's modes from their fixed sets, themes and any other key from a small set of
// characters that carries no shell or TOML syntax (themes may name a sub-directory, never a
// parent or absolute one).
bool valid_setting(std::string_view key, std::string_view text);

// Alias names a user may add: shell identifiers, "-" allowed after the first character, at
// most 64 bytes.
bool valid_alias_name(std::string_view name);

// Whether a viewer may store `value` under `key`: a key of letters, digits, "_" and "-"; never
// one of the raw-script keys (those come only from the user's own ~/.zshrc); "custom_aliases"
// a comma-separated text of alias names; any other key a string, boolean or number whose text
// passes valid_setting. Keeps viewers from storing what the zsh rendering would refuse.
bool valid_remote_setting(std::string_view key, const nlohmann::json& value);

// `text` when it is valid for `key`, else the catalog default of `tool_id`'s `key` (the empty
// text when there is none), with a warning naming the tool and the key.
std::string checked_setting(std::string_view tool_id, std::string_view key, std::string text);

}  // namespace velto::tools
