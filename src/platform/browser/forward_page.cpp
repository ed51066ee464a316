#include "platform/browser/forward_page.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string_view>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"

namespace platform::browser {
namespace {

constexpr std::size_t NAME_TOKEN_BYTES = 24;  // 32 characters

// The page: a script that replaces itself with the target (no entry of ours stays in the history),
// and a refresh for a browser that runs no script. The target goes in as a JSON string literal with
// "<", ">" and "&" escaped too, and HTML-escaped in the attribute, so no URL can end either early.
constexpr std::string_view PAGE_HEAD = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<meta http-equiv="refresh" content="0;url=)";
constexpr std::string_view PAGE_MIDDLE = R"(">
<title>Pellam Desktop</title>
<script>location.replace()";
constexpr std::string_view PAGE_TAIL = R"();</script>
</head>
<body></body>
</html>
)";

bool allowed_target(std::string_view target) {
  // The sign-ins' provider pages, and the wallet page, which the program serves on the loopback.
  return core::text::iequals_ascii(target.substr(0, 8), "https://") || target.starts_with("http://127.0.0.1:");
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += "&#" + std::to_string(c) + ";";
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

std::string script_string(const std::string& text) {
  const std::string literal =
      nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : literal) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

std::string page_text(const std::string& target) {
  const std::string text = core::text::decode_utf8_replace(target);
  return std::string(PAGE_HEAD) + html_attribute(text) + std::string(PAGE_MIDDLE) + script_string(text) +
         std::string(PAGE_TAIL);
}

std::string file_url_of(std::string_view path) { return "file://" + core::text::percent_encode(path, "/"); }

// The process that made the page `name`, or nullopt when the name is not a page's.
std::optional<pid_t> page_owner(std::string_view name) {
  const std::string_view prefix = FORWARD_PAGE_PREFIX, suffix = FORWARD_PAGE_SUFFIX;
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : middle.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  const std::string_view token = middle.substr(dot + 1);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return pid;
}

// Removes the pages in `dir` whose process has ended: a run cut off while an attempt waited (the
// program ends at once when its window closes) leaves its page behind. Best effort.
void remove_orphaned_pages(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    std::optional<pid_t> owner = page_owner(e->d_name);
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;  // alive, or another user's (EPERM)
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

void remove_orphans_once(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!done.insert(dir).second) return;
  }
  remove_orphaned_pages(dir);
}

}  // namespace

ForwardPage::ForwardPage(const std::string& target) {
  if (!allowed_target(target))
    throw core::ValueError("the browser is sent only to https: or the program's loopback page");
  if (target.size() > MAX_FORWARD_TARGET)
    throw core::ValueError("URL longer than " + std::to_string(MAX_FORWARD_TARGET) + " bytes");
  const std::string name = std::string(FORWARD_PAGE_PREFIX) + std::to_string(::getpid()) + "." +
                           core::base64::random_url_token(NAME_TOKEN_BYTES) + FORWARD_PAGE_SUFFIX;
  const std::string path = core::paths::data_file(name);
  remove_orphans_once(core::fsutil::dirname(path));
  core::fsutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw core::OSError::from_errno(errno, "cannot create " + path);
  auto fail = [&](const char* what) {
    const int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    throw core::OSError::from_errno(err, std::string(what) + " " + path);
  };
  if (!core::fsutil::write_all(fd.get(), page_text(target))) fail("cannot write");
  if (fd.close() != 0) fail("cannot close");
  path_ = path;
}

ForwardPage::~ForwardPage() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

ForwardPage::ForwardPage(ForwardPage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ForwardPage& ForwardPage::operator=(ForwardPage&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string ForwardPage::url() const { return file_url_of(path_); }

bool is_forward_page_url(const std::string& url) {
  if (!url.starts_with("file://")) return false;
  const std::string path = core::text::percent_decode(std::string_view(url).substr(7));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.substr(0, slash) != core::paths::data_dir()) return false;
  // Exactly the form url() gives, so no other spelling of a path gets through.
  return page_owner(std::string_view(path).substr(slash + 1)) && file_url_of(path) == url;
}

bool open_through_page(Browser& browser, const std::string& target, std::optional<ForwardPage>& page) {
  page.emplace(target);
  return browser.open(page->url());
}

}  // namespace platform::browser
