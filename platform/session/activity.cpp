// What counts as activity when the desktop's idle counter is all there is, or
// is read beside the devices' own events for the clients that reset it.
#include <algorithm>

#include "platform/windows.h"
#include "session/session.h"

namespace qvo::session {
namespace {

constexpr uint64_t kIdlePollPeriod = 250;
// Beside the devices' events the counter only tells of resets, which come every few seconds.
constexpr uint64_t kResetPollPeriod = 1000;
// How far the counter's last input may lie after the last device event we saw
// and still be that event (the two clocks and the event's way to us).
constexpr int64_t kDeviceSlack = 50;
// A client's reset is seen up to a poll late and the counter moves in whole
// seconds, so a client that resets as often as the idle time would lose the
// race about half the time. A reset therefore counts again at the next polls.
constexpr int kResetEchoes = 2;
// A few milliseconds either way are the rounding of the two clocks.
constexpr int64_t kRounding = 20;

}  // namespace

void IdleResets::start(bool devices, int64_t last_input) {
  *this = IdleResets{};
  devices_ = devices;
  last_input_ = last_input;
}

void IdleResets::device_input(int64_t at) { last_device_ = at; }

bool IdleResets::sample(int64_t last_input) {
  bool report = false;
  if (devices_ && echoes_ > 0) {
    --echoes_;
    report = true;
  }
  bool back = last_input > last_input_ + kRounding;
  if (last_input > last_input_) last_input_ = last_input;
  if (!back) return report;
  // Decided at the next settle, once the events read with this sample are seen.
  if (devices_) {
    pending_ = true;
    return report;
  }
  return true;
}

bool IdleResets::settle() {
  if (!pending_) return false;
  pending_ = false;
  if (last_device_ + kDeviceSlack >= last_input_) return false;
  echoes_ = kResetEchoes;
  return true;
}

uint64_t IdleResets::poll_period() const { return devices_ ? kResetPollPeriod : kIdlePollPeriod; }

void IdleResets::reset_seen(int64_t at) { reset_at_ = std::min(reset_at_, at); }

bool IdleResets::due(int64_t now) {
  if (reset_at_ != INT64_MAX) {
    if (last_device_ + kDeviceSlack >= reset_at_) {
      reset_at_ = INT64_MAX;  // a device's input: the user's own
    } else if (now >= reset_at_ + kDeviceSlack) {
      reset_at_ = INT64_MAX;
      echoes_ = kResetEchoes;
      next_echo_ = now + int64_t(kResetPollPeriod);
      return true;
    }
  }
  if (echoes_ > 0 && now >= next_echo_) {
    next_echo_ = --echoes_ > 0 ? now + int64_t(kResetPollPeriod) : INT64_MAX;
    return true;
  }
  return false;
}

int64_t IdleResets::next_due() const {
  int64_t at = reset_at_ == INT64_MAX ? INT64_MAX : reset_at_ + kDeviceSlack;
  return echoes_ > 0 ? std::min(at, next_echo_) : at;
}

// The messages that stand for other programs' input.
uint16_t activity_key() { return WM_KEYDOWN; }
uint16_t activity_motion() { return WM_MOUSEMOVE; }
uint16_t activity_button(int button) {
  switch (button) {
    case 1:
      return WM_LBUTTONDOWN;
    case 3:
      return WM_RBUTTONDOWN;
    default:
      return WM_MBUTTONDOWN;  // the middle button, the wheel and any further buttons
  }
}

}  // namespace qvo::session
