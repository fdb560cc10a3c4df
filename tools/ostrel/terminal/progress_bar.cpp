/*
 * Formats a download's state as one line and writes it to a descriptor. `update` stores the
 * numbers and draws a live bar at limited intervals, `clear` and `redraw` make room for other
 * lines, and `finish` draws regardless of the interval.
 */
#include "terminal/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace ostrel {
namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string formatDuration(double seconds) {
  const auto whole = static_cast<long long>(std::llround(seconds));
  char text[32];
  // 3725 seconds gives "1:02:05", and 125 seconds gives "2:05".
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string formatBytes(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 bytes is divided once and becomes "1.50 KiB". The limit of 4 keeps the index on "TiB" for
  // anything larger.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, bytes < 10 ? "%.2f %s" : "%.1f %s", bytes, units[unit]);
  }
  return text;
}

std::string ProgressBar::render(double loaded, double total,
                                std::chrono::duration<double> elapsed) {
  const double seconds = elapsed.count();
  // The average since the start, not the current speed; zero elapsed time gives 0 instead of a
  // division by zero.
  const double rate = seconds > 0 ? loaded / seconds : 0;
  std::string line;
  if (total > 0) {
    // Clamped so that more bytes than announced cannot make the count of blanks negative.
    const double fraction = std::clamp(loaded / total, 0.0, 1.0);
    const auto filled = static_cast<int>(fraction * kBarWidth);
    line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') + "] ";
    char percent[16];
    // Rounded down, so 99.6% shows as 99% and 100% appears only when everything is loaded.
    std::snprintf(percent, sizeof percent, "%3.0f%% ", std::floor(fraction * 100));
    line += percent;
    line += formatBytes(loaded) + " / " + formatBytes(total);
  } else {
    line = formatBytes(loaded);
  }
  line += "  " + formatBytes(rate) + "/s";
  // With 50 of 200 MiB after 10 seconds the rate is 5 MiB/s and the line ends in "0:30 left".
  if (total > 0 && rate > 0) {
    line += "  " + formatDuration(std::max(0.0, total - loaded) / rate) + " left";
  }
  return line;
}

void ProgressBar::update(double loaded, double total, Clock::time_point now) {
  loaded_ = loaded;
  total_ = total;
  if (live_ && (!drawn_ || now - lastDraw_ >= kRedrawInterval))
    draw(now);
}

void ProgressBar::finish(Clock::time_point now) {
  // Nothing was drawn and no bytes or size were reported, so not even an empty line is written.
  if (!drawn_ && loaded_ == 0 && total_ < 0)
    return;
  draw(now);
  [[maybe_unused]] auto written = ::write(fd_, "\n", 1);
}

void ProgressBar::clear() {
  if (!live_ || !drawn_)
    return;
  // Back to the start of the line and erase to its end.
  static constexpr std::string_view kWipe = "\r\x1b[K";
  // `drawn_` stays true, which is how `redraw` knows to put the bar back.
  [[maybe_unused]] auto written = ::write(fd_, kWipe.data(), kWipe.size());
}

void ProgressBar::redraw(Clock::time_point now) {
  if (live_ && drawn_)
    draw(now);
}

void ProgressBar::draw(Clock::time_point now) {
  // Pads with blanks so a shorter line wipes the end of a longer one.
  std::string line = render(loaded_, total_, now - start_);
  if (live_)
    line = "\r" + line + "   ";
  [[maybe_unused]] auto written = ::write(fd_, line.data(), line.size());
  lastDraw_ = now;
  drawn_ = true;
}

}  // namespace ostrel
