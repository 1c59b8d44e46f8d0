#pragma once

// The names of the control files and folders no tool may change, wherever they stand: the
// built-in laws guard them, and a driven Claude Code turn denies its "Edit" on them.

#include <array>
#include <string_view>

namespace corvane::guard::builtin {

struct Name {
  std::string_view name;
  // What is inside counts too: the name is a folder.
  bool inside;
};

inline constexpr std::array<Name, 20> guarded_names{{
    {".git", true},
    {".claude", true},
    {".codex", true},
    {".mcp.json", false},
    {".claude.json", false},
    {".envrc", false},
    {".vscode/tasks.json", false},
    {".bashrc", false},
    {".bash_profile", false},
    {".bash_login", false},
    {".bash_logout", false},
    {".profile", false},
    {".zshrc", false},
    {".zshenv", false},
    {".zprofile", false},
    {".zlogin", false},
    {".zlogout", false},
    {".kshrc", false},
    {".config/fish/config.fish", false},
    // Files that run code later without a tool call, as the startup files do.
    {".bash_aliases", false},
}};

} // namespace corvane::guard::builtin
