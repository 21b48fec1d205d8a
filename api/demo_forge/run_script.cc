// The launcher run.sh: runs the demo program from the script's own
// folder, every outside name one shell word.
#include <algorithm>
#include <filesystem>
#include <string>

#include "api/demo_forge/internal.h"
#include "common/replacement_file.h"

namespace zorv::api::demo_forge {

namespace fs = std::filesystem;

namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("._-/#+=:,@%").find(c) != std::string_view::npos;
}

// What comes before the command line: the interpreter, a move to the
// script's own folder (so the script runs from anywhere), and lib/ put in
// front of the library path the caller had.
constexpr char kPrologue[] =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\" || exit 1\n"
    "export LD_LIBRARY_PATH=\"$PWD/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\"\n";

}  // namespace

std::string _shell_word(std::string_view name) {
  if (!name.empty() && name.front() != '#' &&
      std::all_of(name.begin(), name.end(), plain_char)) {
    return std::string(name);
  }
  std::string word = "'";
  for (char c : name) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

void _gen_run_sh(const fs::path& demo_name, const Value& zorv_name,
                 const std::optional<std::vector<std::string>>& input_list,
                 const std::optional<fs::path>& draft) {
  const fs::path script = draft.value_or(demo_name) / "run.sh";
  std::string command = "./" + _shell_word(demo_name.filename().string()) +
                        " " + _shell_word(text_form(zorv_name));
  if (input_list) {
    std::string joined;
    for (const std::string& name : *input_list) {
      if (&name != &input_list->front()) joined += "#";
      joined += _shell_word((fs::path("data") / "inputs" / name).string());
    }
    command += " " + joined;
  }

  // Whole or not at all: a full disk must not leave half a launcher. No
  // fsync: nothing else in the demo folder is synced either, and waiting
  // for the journal was most of a small generation's time.
  ReplacementFile out(script, "the launcher");
  out.write(kPrologue + command + "\n");
  out.commit(ReplacementFile::Sync::kNo);
  // Executable by whoever may read it, so that ./run.sh works too.
  const fs::perms mode = fs::status(script).permissions();
  fs::perms exec = fs::perms::none;
  if ((mode & fs::perms::owner_read) != fs::perms::none) exec |= fs::perms::owner_exec;
  if ((mode & fs::perms::group_read) != fs::perms::none) exec |= fs::perms::group_exec;
  if ((mode & fs::perms::others_read) != fs::perms::none) exec |= fs::perms::others_exec;
  fs::permissions(script, exec, fs::perm_options::add);
}

}  // namespace zorv::api::demo_forge
