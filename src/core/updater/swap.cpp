#include "core/updater/swap.h"

#include "core/fsutil.h"
#include "core/updater/log.h"

namespace core::updater {

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("_@%+=:,./-").find(c) == std::string_view::npos) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(text);
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

namespace {

// Shell text that removes the folder `path` (quoted), first giving each folder of it its owner's
// read, write and search (one without them cannot be emptied by its owner, root aside); what
// still cannot go is renamed `leftover` (quoted) for the next start. It never fails, under set -e.
std::string removal(const std::string& path, const std::string& leftover) {
  return "{ find " + path + " -type d ! -perm -700 -exec chmod u+rwx {} \\; || :; }; rm -rf " + path + " || mv " +
         path + " " + leftover + " || :";
}

}  // namespace

std::string swap_script(const std::string& old_path, const std::string& new_path, const std::string& relaunch,
                        const std::string& extra_cleanup, const std::string& install_cmd, pid_t waits_for) {
  const std::string old_q = shell_quote(old_path);
  const std::string new_q = shell_quote(new_path);
  const std::string pid = std::to_string(waits_for);
  // The old installation waits beside its place, on the same file system, so putting it back is
  // a rename; a fresh folder per swap, so no earlier leftover can be in the way.
  const std::string aside_template = shell_quote(fsutil::join(fsutil::dirname(old_path), "pellam-update-XXXXXX"));
  const std::string lines[] = {
      "set -e",
      // The swap starts only once this process has gone (or after the bound), so the relaunched
      // program never meets the old one still holding the single-instance lock. Its id is written
      // in: the script's parent may already be gone when it starts, and then its $PPID is whoever
      // adopted it. An ended process that its parent has not reaped still answers kill -0; its
      // state in /proc (the field after the last ")", as the name may hold blanks and
      // parentheses) is Z, and it counts as gone, or a launcher that never reaps would hold every
      // swap for the whole bound. Without /proc, kill -0 alone decides.
      "i=0; while kill -0 " + pid + " 2>/dev/null && { s=$(cat /proc/" + pid +
          "/stat 2>/dev/null); s=${s##*) }; [ \"${s%% *}\" != Z ]; } && [ \"$i\" -lt " +
          std::to_string(SWAP_WAIT_STEPS) + " ]; do sleep " + SWAP_WAIT_STEP + "; i=$((i+1)); done",
      // When the old build cannot be moved aside it stays where it is, untouched: no install, and
      // the clean-up and relaunch still run (the relaunch starts the old build again).
      "aside=$(mktemp -d " + aside_template + ") && mv " + old_q + " \"$aside/old\" || { rmdir \"$aside\" " +
          "2>/dev/null || :; aside=; }",
      // A removal that fails leaves the old build beside the new one rather than keep the new
      // one from starting.
      "if [ -z \"$aside\" ]; then :; elif " + install_cmd + " " + new_q + " " + old_q + "; then " +
          removal("\"$aside\"", "\"$aside" + std::string(LEFTOVER_SUFFIX) + "\"") + "; else rm -rf " + old_q +
          "; mv \"$aside/old\" " + old_q + "; rmdir \"$aside\"; fi",
      extra_cleanup,
      relaunch,
  };
  std::string script = lines[0];
  for (size_t i = 1; i < std::size(lines); ++i) script += "\n" + lines[i];
  return script;
}

void spawn_detached(const std::string& script, platform::process::ProcessRunner& runner) {
  log("handing off to swap script:\n" + script);
  runner.start_detached({"/bin/sh", "-c", script});
}

}  // namespace core::updater
