// The quit signals on the headless toolkit's loop: a signal ends the loop without waiting for the
// start function, one that came before the loop ends it as soon as it runs, and a signal the
// process was started ignoring stays ignored. The handlers are process-wide, so each test runs in
// a process of its own.
#include "platform/toolkit/quit_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "platform/toolkit/fake_toolkit.h"
#include "support/test_util.h"

namespace platform::toolkit {
namespace {

// A toolkit with one window, as the program has when its loop starts.
std::unique_ptr<FakeToolkit> toolkit_with_a_window() {
  auto toolkit = std::make_unique<FakeToolkit>();
  WindowOptions options;
  options.html = "<body></body>";
  toolkit->create_window(options);
  return toolkit;
}

bool pipe_readable() {
  pollfd p{quit_signal_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(QuitSignals, EndTheLoopWithoutWaitingForTheStartFunction) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  catch_quit_signals();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_name(signal));
    auto toolkit = toolkit_with_a_window();
    // The start function raises the signal, then waits to be let go (it outlives the loop); should
    // the loop wait for it instead, it gives up after a while and the test fails.
    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    StartOptions options;
    options.func = [signal, released = release->get_future().share(), ended] {
      ::raise(signal);
      if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        ADD_FAILURE() << "the loop waited for its start function";
      ended->set_value();
    };
    toolkit->start(options);
    EXPECT_EQ(quit_signal_received(), SIGTERM);  // the first one that came
    EXPECT_FALSE(pipe_readable());               // taken: the next signal ends the next loop
    release->set_value();
    ended->get_future().wait();
  }
}

TEST(QuitSignals, OneThatCameBeforeTheLoopEndsItAtOnce) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  catch_quit_signals();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(quit_signal_received(), SIGINT);
  auto toolkit = toolkit_with_a_window();
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  StartOptions options;
  options.func = [released = release->get_future().share(), ended] {
    if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      ADD_FAILURE() << "the loop waited for its start function";
    ended->set_value();
  };
  toolkit->start(options);
  EXPECT_TRUE(toolkit->started());
  release->set_value();
  ended->get_future().wait();
  // A function that returns ends the loop as before, with no signal.
  auto next = toolkit_with_a_window();
  bool ran = false;
  options.func = [&ran] { ran = true; };
  next->start(options);
  EXPECT_TRUE(ran);
}

TEST(QuitSignals, ASignalStartedIgnoredStaysIgnored) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  ASSERT_NE(std::signal(SIGHUP, SIG_IGN), SIG_ERR);  // as nohup starts a program
  catch_quit_signals();
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(quit_signal_received(), 0);
  EXPECT_FALSE(pipe_readable());
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(quit_signal_received(), SIGTERM);
  EXPECT_TRUE(pipe_readable());
}

}  // namespace
}  // namespace platform::toolkit
