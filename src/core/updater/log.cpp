#include "core/updater/log.h"

#include <sys/utsname.h>

#include <cstdio>

#include "core/diag.h"
#include "core/logsafe.h"

namespace core::updater {

void log(std::string_view msg) {
  try {
    const std::string safe = logsafe::redact(msg);
    // Best effort: a closed or absent standard output (a packaged program) loses only this copy.
    const std::string printed = "[updater] " + safe + "\n";
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fflush(stdout);
    diag::write_tagged("updater", safe);
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
}

std::string platform_key_for(std::string_view os_name) {
  if (os_name == "Darwin") return "mac";
  if (os_name == "Windows") return "win";
  return "linux";
}

std::string platform_key() {
#ifdef _WIN32
  return platform_key_for("Windows");
#else
  struct utsname u {};
  if (::uname(&u) != 0) return platform_key_for("");
  return platform_key_for(u.sysname);
#endif
}

std::string machine() {
#ifdef _WIN32
  return "AMD64";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
#endif
}

}  // namespace core::updater
