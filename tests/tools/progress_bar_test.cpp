/*
 * Checks the status line's text for fixed sizes and times, then runs a console over two pipes and
 * compares the bytes it wrote. The pipes are drained only after the console is gone and their
 * write ends are closed, so the output has to fit in the pipes' buffers.
 */
#include "terminal/progress_bar.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostrel/plugin/Diagnostics.h>
#include "terminal/progress_console.h"

namespace ostrel {
namespace {

using std::chrono::duration;

TEST(ProgressBar, ShowsPercentRateAndTimeLeftWhenTheSizeIsKnown) {
  // 25 of 100 MiB fills 6 of the 24 cells. 25 MiB in 2 s is 12.5 MiB/s, and the other 75 MiB take
  // 6 s at that rate.
  EXPECT_EQ(ProgressBar::render(25 << 20, 100 << 20, duration<double>(2)),
            "[######                  ]  25% 25.0 MiB / 100.0 MiB  12.5 MiB/s  0:06 left");
  EXPECT_EQ(ProgressBar::render(100 << 20, 100 << 20, duration<double>(4)),
            "[########################] 100% 100.0 MiB / 100.0 MiB  25.0 MiB/s  0:00 left");
}

TEST(ProgressBar, ShowsBytesAndRateAloneWhenTheSizeIsUnknown) {
  EXPECT_EQ(ProgressBar::render(1536, -1, duration<double>(1)), "1.50 KiB  1.50 KiB/s");
  // With no time elapsed the rate is shown as 0 rather than divided out.
  EXPECT_EQ(ProgressBar::render(0, -1, duration<double>(0)), "0 B  0 B/s");
}

TEST(ProgressBar, FormatsLongWaitsWithHours) {
  // 3999 MiB remain at 1 MiB/s, and 3999 s are 1 h, 6 min and 39 s.
  EXPECT_EQ(ProgressBar::render(1 << 20, 4000.0 * (1 << 20), duration<double>(1)),
            "[                        ]   0% 1.00 MiB / 3.91 GiB  1.00 MiB/s  1:06:39 left");
}

// Everything a pipe holds, once its write end is closed.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// A diagnostic line wipes the drawn bar, goes to its own descriptor, and the bar comes back.
TEST(ProgressConsole, WipesTheBarForEachLineAndDrawsItAgain) {
  int bar[2], lines[2];
  ASSERT_EQ(::pipe2(bar, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(lines, O_CLOEXEC), 0);
  {
    ProgressConsole console(bar[1], lines[1]);
    console.update(512, 1024);
    plugin::Diagnostics::writeLine("a line of the plugin");
    console.finish();  // takes every line written before it
  }
  ::close(bar[1]);
  ::close(lines[1]);
  const std::string drawn = drain(bar[0]);
  EXPECT_EQ(drain(lines[0]), "a line of the plugin\n");
  const std::string half = "[############            ]  50% 512 B / 1.00 KiB";
  EXPECT_EQ(drawn.rfind("\r" + half, 0), 0u) << drawn;
  const auto wipe = drawn.find("\r\x1b[K");
  ASSERT_NE(wipe, std::string::npos) << drawn;
  // The wipe is four bytes (return, escape, '[', 'K'), so the bar must follow it directly.
  EXPECT_EQ(drawn.find("\r" + half, wipe), wipe + 4) << drawn;
  EXPECT_EQ(drawn.back(), '\n');
  ::close(bar[0]);
  ::close(lines[0]);
}

}  // namespace
}  // namespace ostrel
