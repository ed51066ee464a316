// How the sign-in and wallet attempts hand their URLs to the browser. Those URLs carry secrets (a
// sign-in's state and loopback port, the wallet page's nonce), and a program's command line is
// readable by every local user in /proc/<pid>/cmdline: whoever reads it first could answer the
// attempt in the user's place. So the browser is never started on such a URL: it is started on a
// small page of ours in the data folder (mode 0600, in the 0700 folder) that sends it on to the URL,
// and the page is removed when the attempt ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/browser/browser.h"

namespace platform::browser {

// A page's file name: "forward.<pid>.<32 random characters>.html", directly in the data folder.
inline constexpr const char* FORWARD_PAGE_PREFIX = "forward.";
inline constexpr const char* FORWARD_PAGE_SUFFIX = ".html";
// The longest URL a page forwards to: the kernel's limit on one command-line argument, which was
// the bound when the URL itself went to the browser's opener.
inline constexpr std::size_t MAX_FORWARD_TARGET = 128 * 1024 - 1;

// One page that sends the browser on to its target; removed when destroyed. Move-only.
class ForwardPage {
 public:
  // Writes the page for `target`, which must be https: (any letter case) or the wallet's own page
  // on the loopback (http://127.0.0.1:<port>/...): created new (never through a link, never over
  // another file) under a fresh random name. Pages that processes no longer running left behind
  // (a run ended while an attempt waited) are removed first, once per process. Throws
  // core::ValueError for another target or one longer than MAX_FORWARD_TARGET, core::OSError when
  // the page cannot be written. Any thread.
  explicit ForwardPage(const std::string& target);
  ~ForwardPage();
  ForwardPage(ForwardPage&& other) noexcept;
  ForwardPage& operator=(ForwardPage&& other) noexcept;
  ForwardPage(const ForwardPage&) = delete;
  ForwardPage& operator=(const ForwardPage&) = delete;

  const std::string& path() const { return path_; }
  // "file://" and the page's path, percent-escaped where a URL needs it.
  std::string url() const;

 private:
  std::string path_;  // empty once moved from
};

// True for a URL that ForwardPage::url() could have made in the current data folder: a file: URL
// naming a page by its name's pattern, and nothing else. Touches nothing on disk.
bool is_forward_page_url(const std::string& url);

// The one way an attempt opens the browser: writes a ForwardPage for `target` into `page` (which
// the attempt keeps until it ends, whatever the browser answered) and asks `browser` to open the
// page's file: URL. Browser::open's answer; throws what ForwardPage and Browser::open throw.
bool open_through_page(Browser& browser, const std::string& target, std::optional<ForwardPage>& page);

}  // namespace platform::browser
