// The local records in the data folder are never read through a link planted at their names:
// one once handed the page another file's content as its history, or sent a file's content as the
// relay token to a port of the link's choosing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "core/deletion_pending.h"
#include "core/fsutil.h"
#include "core/history.h"
#include "core/oauth_bridge.h"
#include "core/text.h"
#include "support/test_util.h"

namespace {

// A loopback listener that never accepts: a connection attempt shows as a pending one.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = testutil::loopback_address(0);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 4) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  bool connected_to() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  core::fsutil::Fd fd_;
  int port_ = 0;
};

TEST(DataFolderRecords, NeverReadThroughALink) {
  testutil::ScopedHome home;
  testutil::TempDir other;
  const std::string data = home.path() + "/.korrin";
  core::fsutil::make_dirs(data, 0700);
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string fresh = std::to_string(static_cast<long long>(core::text::epoch_seconds_now()));

  const std::string port = std::to_string(listener.port());
  auto forwards_nothing = [&] {
    return !core::oauth_bridge::forward_callback_url("signinwithapple://callback?code=c", 1.0) &&
           !listener.connected_to();
  };
  const struct {
    const char* name;
    std::string victim;                  // what the linked-to file holds
    std::function<bool()> read_nothing;  // reads the record; true when nothing of the victim came back
    const char* beside;                  // a regular file the reader also needs ("" for none)
    std::string beside_content;
  } cases[] = {
      {"upload_history.json", R"([{"leak": 1}])", [] { return core::history::load_history().empty(); }, "", ""},
      {"deletion_pending.json", R"({"username": "leak", "at": )" + fresh + "}",
       [] { return core::deletion_pending::get_deletion_pending().is_null(); }, "", ""},
      {"apple_callback.port", port, forwards_nothing, "apple_callback.token", "token"},
      {"apple_callback.token", "secret", forwards_nothing, "apple_callback.port", port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"apple_callback.port", "apple_callback.token"}) ::unlink((data + "/" + name).c_str());
    if (*c.beside) testutil::write_file(data + "/" + c.beside, c.beside_content);
    const std::string victim = other / c.name;
    testutil::write_file(victim, c.victim);
    ASSERT_EQ(::symlink(victim.c_str(), (data + "/" + c.name).c_str()), 0);
    EXPECT_TRUE(c.read_nothing());
    EXPECT_EQ(testutil::read_file(victim), c.victim);
  }
}

}  // namespace
