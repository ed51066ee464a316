// The Windows replacement: the application's installer upgrades the per-user installation in
// place and relaunches it; with publisher pinning on, only an installer signed by the maker runs
// over a program that is (or may be) the maker's.
#include <chrono>

#include "core/text.h"
#include "core/updater/apply.h"

#ifndef KORRIN_WIN_PUBLISHER_EKU
#define KORRIN_WIN_PUBLISHER_EKU ""
#endif

namespace core::updater {
namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds SIGNATURE_TIMEOUT{30};

// The characters PowerShell takes for a single quote: the apostrophe and U+2018 to U+201B.
constexpr const char* POWERSHELL_QUOTES[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_object() || v.is_array() || v.is_string()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

}  // namespace

std::optional<std::string> win_publisher_eku() {
  const std::string eku = KORRIN_WIN_PUBLISHER_EKU;
  if (eku.empty()) return std::nullopt;
  return eku;
}

std::string powershell_literal(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool quote = false;
    for (const char* q : POWERSHELL_QUOTES)
      if (path.compare(i, 3, q) == 0) {
        out += std::string(q) + q;
        i += 3;
        quote = true;
        break;
      }
    if (!quote) out += path[i++];
  }
  return out;
}

std::optional<json> win_signature(const std::string& path, platform::process::ProcessRunner& runner) {
  const std::string script =
      "$s = Get-AuthenticodeSignature -LiteralPath '" + powershell_literal(path) +
      "'; [pscustomobject]@{ Status = $s.Status.ToString(); Subject = $s.SignerCertificate.Subject; Ekus = "
      "@($s.SignerCertificate.EnhancedKeyUsageList | ForEach-Object ObjectId) } | ConvertTo-Json -Compress";
  try {
    const auto done = runner.run(
        {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script},
        {.capture_output = true, .timeout = SIGNATURE_TIMEOUT, .check = false});
    if (done.status != 0 || !text::is_valid_utf8(done.out)) return std::nullopt;
    return json::parse(done.out);
  } catch (const std::exception&) {
    // Not started, timed out, or not JSON: the status cannot be read.
    return std::nullopt;
  }
}

bool sig_is_mestrove(const std::optional<json>& sig, const std::optional<std::string>& eku) {
  if (!eku || !sig || !truthy(*sig) || !sig->is_object()) return false;
  const auto status = sig->find("Status");
  if (status == sig->end() || *status != "Valid") return false;
  const auto ekus = sig->find("Ekus");
  if (ekus == sig->end() || !truthy(*ekus)) return false;
  if (ekus->is_string()) return *ekus == *eku;
  if (!ekus->is_array()) return false;
  for (const auto& e : *ekus)
    if (e == *eku) return true;
  return false;
}

bool is_mestrove_signed_win(const std::string& path, const Host& host) {
  if (!host.publisher_eku) return false;
  return sig_is_mestrove(win_signature(path, *host.runner), host.publisher_eku);
}

void apply_win(const std::string& artifact, const Host& host) {
  if (host.publisher_eku) {
    const std::optional<json> installed = win_signature(host.program(), *host.runner);
    // Only a positive answer that the installed program is not the maker's lets an installer of
    // another publisher run; an unreadable status fails closed.
    if ((!installed || sig_is_mestrove(installed, host.publisher_eku)) && !is_mestrove_signed_win(artifact, host)) {
      const std::string name = artifact.substr(artifact.find_last_of("/\\") + 1);
      throw UpdateError(name +
                        " is not signed by Mestrove, and the installed app is Mestrove-signed or its signature "
                        "could not be read. Refusing to apply.");
    }
  }
  host.runner->start_detached({artifact, "/SILENT", "/NORESTART"});
}

}  // namespace core::updater
