// The local records in the data folder are never read through a link planted at their names:
// one once handed the page another file's content as its history, or sent a file's content as the
// relay token to a port of the link's choosing. The data folder itself, and every folder on the
// way to it, is ours (or root's) and closed to other users.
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
#include "core/paths.h"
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

// Only the data folder itself was judged: another user who could write in the home folder (an
// access list, a group they share) swapped it for a folder of theirs after the check, and a link
// there to a folder of root's passed in a home of another user. Now every folder on the way is
// judged, once, and so is the way to where a data folder that is a link leads: a home here is
// <top>/<home>, laid out as root by `layout` (and by nobody with `planted`); where it is refused for
// a folder nobody may change, `attack` shows nobody may. An access list counts by its entries:
// one that lets another user only read and search a private home once refused it.
TEST(DataFolderCheck, EveryFolderOnTheWayIsOursOrRootsAndClosedToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to user nobody";
  const std::string by_nobody = " is owned by user 65534 (nobody), not by user 0 (root) who runs this program";
  const struct {
    const char* what;
    const char* layout;   // shell text run as root in <top>
    const char* planted;  // run as nobody in <top> before the check ("" for nothing)
    const char* home;
    const char* at_fault;  // below <top>; "" when the folder passes
    std::string why;       // after the folder at fault's path
    const char* attack;    // run as nobody in <top> after the check: succeeds ("" for none)
  } cases[] = {
      {"a home and data folder of ours", "mkdir -m 0755 h && mkdir -m 0700 h/.korrin", "", "h", "", "", ""},
      {"no data folder yet, in a home of ours", "mkdir -m 0755 h", "", "h", "", "", ""},
      {"a sticky folder above a home of ours", "mkdir -m 1777 s && mkdir -p s/h/.korrin", "", "s/h", "", "", ""},
      {"a sticky home above a data folder of ours", "mkdir -m 1777 h && mkdir h/.korrin", "", "h", "", "", ""},
      {"a home reached through a link in a folder of ours", "mkdir -p real/h && ln -s real/h hl", "", "hl", "", "",
       ""},
      {"a home another group may write in", "mkdir -m 0775 h && chgrp nogroup h && mkdir -m 0700 h/.korrin", "", "h",
       "h", " (owner user 0 (root)) is writable by other users (mode 0775)",
       "mv h/.korrin h/.old && mkdir h/.korrin"},
      {"a home with an access list for another user",
       "mkdir -m 0755 h && mkdir -m 0700 h/.korrin && setfacl -m u:nobody:rwx h", "", "h", "h",
       " (owner user 0 (root)) is writable by other users (mode 0775)", "mv h/.korrin h/.old && mkdir h/.korrin"},
      {"a home of another user, the data folder a link to root's folder",
       "mkdir h r && chown nobody h", "ln -s ../r h/.korrin", "h", "h", by_nobody, ""},
      {"a folder above the home writable by anyone", "mkdir -m 0777 o && mkdir -p o/h/.korrin", "", "o/h", "o",
       " (owner user 0 (root)) is writable by other users (mode 0777)", "mv o/h o/old && mkdir -p o/h/.korrin"},
      {"a folder above the home of another user", "mkdir -p p/h/.korrin && chown nobody p", "", "p/h", "p", by_nobody,
       "mv p/h p/old"},
      {"a sticky folder above a home of another user", "mkdir -m 1777 s && mkdir s/h && chown nobody s/h", "", "s/h",
       "s/h", by_nobody, ""},
      {"a sticky home, no data folder yet", "mkdir -m 1777 h", "", "h", "h",
       " (owner user 0 (root)) is writable by other users (mode 1777)", "mkdir h/.korrin"},
      {"a home through a link in a folder anyone may write",
       "mkdir -p real/h && mkdir -m 0777 o && ln -s ../real/h o/hl", "", "o/hl", "o", " (owner user 0 (root)) is writable by other users (mode 0777)", "rm o/hl && mkdir o/hl"},
      {"a home that links to another user's folder", "mkdir n && chown nobody n && ln -s n hl", "", "hl", "n",
       by_nobody, ""},
      {"a private home another user may read and search through an access list",
       "mkdir -m 0770 h && setfacl -m u:nobody:r-x h && mkdir -m 0700 h/.korrin", "", "h", "", "", ""},
      {"a private home another user may write in through an access list",
       "mkdir -m 0770 h && setfacl -m u:nobody:rwx h && mkdir -m 0700 h/.korrin", "", "h", "h",
       " (owner user 0 (root)) is writable by other users (mode 0770)", "mv h/.korrin h/.old && mkdir h/.korrin"},
      {"a private home another group may write in through an access list",
       "mkdir -m 0770 h && setfacl -m g:nogroup:rwx h && mkdir -m 0700 h/.korrin", "", "h", "h",
       " (owner user 0 (root)) is writable by other users (mode 0770)", "mv h/.korrin h/.old && mkdir h/.korrin"},
      {"a private home with a default access list only",
       "mkdir -m 0770 h && setfacl -d -m u:nobody:rwx h && mkdir -m 0700 h/.korrin", "", "h", "", "", ""},
      {"a data folder that links to a folder of ours elsewhere",
       "mkdir -m 0755 h disk && mkdir -m 0700 disk/korrin && ln -s ../disk/korrin h/.korrin", "", "h", "", "", ""},
      {"a data folder that links by its full path, through a link on the way",
       "mkdir -p real/korrin h && ln -s real disk && ln -s \"$PWD/disk/korrin\" h/.korrin", "", "h", "", "", ""},
      {"a data folder that links to a folder of ours in a sticky folder",
       "mkdir h && mkdir -m 1777 s && mkdir -m 0700 s/korrin && ln -s ../s/korrin h/.korrin", "", "h", "", "", ""},
      {"a data folder that links to a folder of another user",
       "mkdir h && mkdir -m 0700 k && chown nobody k && ln -s ../k h/.korrin", "", "h", "k", by_nobody,
       "ln -s /etc/passwd k/startup.log"},
      {"a data folder that links to a folder others may write in", "mkdir h && mkdir -m 0777 k && ln -s ../k h/.korrin",
       "", "h", "k", " (owner user 0 (root)) is writable by other users (mode 0777)", "ln -s /etc/passwd k/startup.log"},
      {"a data folder that links into a folder of another user",
       "mkdir h n && mkdir -m 0700 n/korrin && chown nobody n && ln -s ../n/korrin h/.korrin", "", "h", "n", by_nobody,
       "mv n/korrin n/old && mkdir n/korrin"},
      {"a data folder that links to a name not there yet in a sticky folder",
       "mkdir h && mkdir -m 1777 s && ln -s ../s/korrin h/.korrin", "", "h", "s",
       " (owner user 0 (root)) is writable by other users (mode 1777)", "mkdir s/korrin"},
      {"a data folder that links into a private folder another user may write in through an access list",
       "mkdir h && mkdir -m 0770 p && setfacl -m u:nobody:rwx p && mkdir -m 0700 p/korrin && ln -s ../p/korrin "
       "h/.korrin",
       "", "h", "p", " (owner user 0 (root)) is writable by other users (mode 0770)",
       "mv p/korrin p/old && mkdir p/korrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir top;
    ::chmod(top.path().c_str(), 0755);
    ASSERT_EQ(testutil::run({"/bin/sh", "-c", c.layout}, {}, top.path()).status, 0);
    auto as_nobody = [&](const char* text) {
      return testutil::run({"runuser", "-u", "nobody", "--", "/bin/sh", "-c", text}, {}, top.path()).status;
    };
    if (*c.planted) {
      ASSERT_EQ(as_nobody(c.planted), 0);
    }
    const std::string data = top / c.home + "/.korrin";
    testutil::ScopedEnv home("HOME", top / c.home);
    const std::string expected =
        *c.at_fault ? "OSError('the data folder " + data + " is not ours alone: " + top / c.at_fault + c.why + "')"
                    : "(no error)";
    EXPECT_EQ(testutil::thrown_repr([] { core::paths::check_data_dir(); }), expected);
    if (*c.attack) {
      EXPECT_EQ(as_nobody(c.attack), 0) << "nobody could not do what the check guards against";
    }
  }
}

// The data folder is a folder, or a link to one: a data folder moved elsewhere (another disk, a
// dotfile manager's link) once failed every start. A link that leads nowhere usable says so.
TEST(DataFolderCheck, TheDataFolderIsAFolderOrALinkToOne) {
  testutil::ScopedHome home;
  const std::string data = home.path() + "/.korrin";
  ASSERT_EQ(::mkdir((home.path() + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("elsewhere", (home.path() + "/elsewhere-link").c_str()), 0);
  testutil::write_file(home.path() + "/file", "");
  const struct {
    const char* link;  // where the data folder links to ("" for a file in its place)
    std::string said;  // after "the data folder <data>"
  } cases[] = {
      {"elsewhere", ""},
      {"missing", " is a link to missing, which does not exist"},
      {"elsewhere-link", " is a link to elsewhere-link, which is a link, not a folder"},
      {"file", " is a link to file, which is not a folder"},
      {"", " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ::unlink(data.c_str());
    if (*c.link) {
      ASSERT_EQ(::symlink(c.link, data.c_str()), 0);
    } else {
      testutil::write_file(data, "");
    }
    EXPECT_EQ(testutil::thrown_repr([] { core::paths::check_data_dir(); }),
              c.said.empty() ? "(no error)" : "OSError('the data folder " + data + c.said + "')");
  }
}

}  // namespace
