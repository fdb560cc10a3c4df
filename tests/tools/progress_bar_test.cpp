#include "terminal/progress_bar.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using std::chrono::duration;

TEST(ProgressBar, ShowsPercentRateAndTimeLeftWhenTheSizeIsKnown) {
  EXPECT_EQ(ProgressBar::render(25 << 20, 100 << 20, duration<double>(2)),
            "[######                  ]  25% 25.0 MiB / 100.0 MiB  12.5 MiB/s  0:06 left");
  EXPECT_EQ(ProgressBar::render(100 << 20, 100 << 20, duration<double>(4)),
            "[########################] 100% 100.0 MiB / 100.0 MiB  25.0 MiB/s  0:00 left");
}

TEST(ProgressBar, ShowsBytesAndRateAloneWhenTheSizeIsUnknown) {
  EXPECT_EQ(ProgressBar::render(1536, -1, duration<double>(1)), "1.50 KiB  1.50 KiB/s");
  EXPECT_EQ(ProgressBar::render(0, -1, duration<double>(0)), "0 B  0 B/s");
}

TEST(ProgressBar, FormatsLongWaitsWithHours) {
  EXPECT_EQ(ProgressBar::render(1 << 20, 4000.0 * (1 << 20), duration<double>(1)),
            "[                        ]   0% 1.00 MiB / 3.91 GiB  1.00 MiB/s  1:06:39 left");
}

}  // namespace
}  // namespace ostrel
