// A show with no photo it can show says so, once a run: one line on stderr and a
// desktop notification, here received by a notification service of our own on
// a private session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "saver/run_support.h"
#include "support/listening.h"
#include "support/sandbox.h"

namespace {

using qvotest::Saver;

struct Notice {
  std::string app, icon, summary, body;
};

// A dbus-daemon of its own, and the org.freedesktop.Notifications service on it.
class NotificationService {
 public:
  explicit NotificationService(const std::string& dir) {
    std::string socket = dir + "/bus";
    address_ = "unix:path=" + socket;
    daemon_ = fork();
    if (daemon_ == 0) {
      std::string arg = "--address=" + address_;
      freopen("/dev/null", "w", stderr);  // its word on fd limits
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", arg.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 3000 && !qvotest::accepts(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (sd_bus_open_user(&bus_) < 0) return;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationService::on_notify,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    ready_ = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", vtable, this) >= 0 &&
             sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0;
    // It answers while the program runs, as a desktop's service does.
    if (ready_)
      serving_ = std::thread([this] {
        while (!stop_) {
          if (sd_bus_process(bus_, nullptr) == 0) sd_bus_wait(bus_, 20000);
        }
      });
  }
  ~NotificationService() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

  // What came, once the bus has been quiet for a while (at most 3 s in all).
  std::vector<Notice> received(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t seen = SIZE_MAX;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex_);
        if (got_.size() != seen) seen = got_.size(), idle_since = now;
        if (now > until || now - idle_since > quiet) return got_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static int on_notify(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    auto* service = static_cast<NotificationService*>(self);
    std::lock_guard lock(service->mutex_);
    service->got_.push_back(Notice{app, icon, summary, body});
    return sd_bus_reply_method_return(m, "u", uint32_t(1));
  }

  std::string address_;
  pid_t daemon_ = -1;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_ = false;
  std::thread serving_;
  std::mutex mutex_;
  std::vector<Notice> got_;
};

struct Cause {
  const char* name;
  void (*make)();      // the folder's photos
  const char* reason;  // null: a photo is shown, nothing is said
};

class NothingToShow : public ::testing::TestWithParam<Cause> {};

// Four shows in one run, each ending at its first photo: told once.
TEST_P(NothingToShow, IsSaidOnceWithTheFolderTheReasonAndWhatToDo) {
  const Cause& c = GetParam();
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=5\n");
  c.make();
  NotificationService service(sandbox.dir());
  ASSERT_TRUE(service.ready()) << "no private bus (dbus-daemon)";
  Saver run;
  run.lines("at 21000 key space\nat 22000 quit\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run.run(), 0);
  std::string err = testing::internal::GetCapturedStderr();

  const std::vector<Notice> got = service.received();

  if (!c.reason) {
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(err.find("No photo"), std::string::npos) << err;
    return;
  }
  std::string body =
      "qvopic1.bmp in " + sandbox.photos() + ": " + c.reason + ". qvoimport makes photos of your pictures.";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app, "qvosaver");
  EXPECT_EQ(got[0].icon, "qvosaver");
  EXPECT_EQ(got[0].summary, "No photo to show");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(err, "qvosaver: No photo to show: " + body + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NothingToShow,
    ::testing::Values(Cause{"AnEmptyFolder", [] {}, "missing or unreadable"},
                      Cause{"AJpegNamedBmp",
                            [] {
                              // A JPEG's start of image and JFIF header, then its data.
                              static const char jfif[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00";
                              qvotest::Sandbox::write("qvopic1.bmp", std::string(jfif, sizeof jfif - 1) +
                                                                         std::string(4000, '\x55'));
                            },
                            "not a BMP file"},
                      Cause{"A24BitPhoto",
                            [] {
                              bmp::Options o;
                              o.width = o.height = 16;
                              o.bits = 24;
                              bmp::write("qvopic1.bmp", bmp::make(o));
                            },
                            "more than 8 bits per pixel"},
                      Cause{"APhotoItCanShow", [] { qvotest::photo("qvopic1.bmp"); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a session bus the line on stderr is all there is, and nothing fails.
TEST(NothingToShowWithoutABus, IsSaidOnStderr) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=5\n");
  Saver run;
  run.lines("at 6000 quit\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run.run(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "qvosaver: No photo to show: qvopic1.bmp in " + sandbox.photos() +
                     ": missing or unreadable. qvoimport makes photos of your pictures.\n");
}

}  // namespace
