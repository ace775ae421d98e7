// sndPlaySound: asynchronous playback from memory, never cutting off a sound that
// is already playing when asked not to.
#include "sound/sound.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kernel/resource_internal.h"
#include "kernel/runtime.h"
#include "platform/windows.h"

#ifdef QVO_HAVE_ALSA
#include <alsa/asoundlib.h>

#include "kernel/library.h"
#endif

namespace qvo::sound {
namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The run's player: the thread that feeds the device, which touches nothing else.
struct Player {
  std::thread thread;
  std::atomic<bool> stop{false}, playing{false};
  std::string program;  // for its one line
  std::once_flag said;
  ~Player() { halt(); }
  void halt() {
    stop = true;
    if (thread.joinable()) thread.join();
    stop = false;
  }
};

Player& player() { return runtime().get<Player>(); }

#ifdef QVO_HAVE_ALSA
// libasound is opened when the first sound plays, so a program that stays
// silent (the idle icon, all day) neither loads nor maps it.
struct Alsa {
  decltype(&snd_pcm_open) pcm_open = nullptr;
  decltype(&snd_pcm_set_params) pcm_set_params = nullptr;
  decltype(&snd_pcm_writei) pcm_writei = nullptr;
  decltype(&snd_pcm_recover) pcm_recover = nullptr;
  decltype(&snd_pcm_drop) pcm_drop = nullptr;
  decltype(&snd_pcm_drain) pcm_drain = nullptr;
  decltype(&snd_pcm_close) pcm_close = nullptr;
  decltype(&snd_strerror) strerror = nullptr;
  decltype(&snd_lib_error_set_handler) error_set_handler = nullptr;
  bool ok = false;
};

// The library's entry points, or null when it cannot be loaded.
const Alsa* alsa() {
  static const Alsa a = [] {
    Alsa made;
    void* lib = open_library("libasound.so.2");
    made.ok = find_function(lib, "snd_pcm_open", made.pcm_open) &&
              find_function(lib, "snd_pcm_set_params", made.pcm_set_params) &&
              find_function(lib, "snd_pcm_writei", made.pcm_writei) &&
              find_function(lib, "snd_pcm_recover", made.pcm_recover) &&
              find_function(lib, "snd_pcm_drop", made.pcm_drop) &&
              find_function(lib, "snd_pcm_drain", made.pcm_drain) &&
              find_function(lib, "snd_pcm_close", made.pcm_close) &&
              find_function(lib, "snd_strerror", made.strerror) &&
              find_function(lib, "snd_lib_error_set_handler", made.error_set_handler);
    return made;
  }();
  return a.ok ? &a : nullptr;
}

// ALSA writes its own diagnostics to stderr, several lines for a machine without
// a sound card; a program that merely stays silent then says so once, itself.
void quiet(const char*, int, const char*, int, const char*, ...) {}

void complain(Player& p, const char* why) {
  std::call_once(p.said,
                 [&] { std::fprintf(stderr, "%s: cannot play sound: %s\n", p.program.c_str(), why); });
}

void play(Player* player, const Alsa* a, Wave w) {
  Player& p = *player;
  snd_pcm_t* pcm = nullptr;
  int err = a->pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) complain(p, a->strerror(err));
  if (err == 0) {
    snd_pcm_format_t format = w.bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    err = a->pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, w.channels, w.rate, 1, 100000);
    if (err < 0) complain(p, a->strerror(err));
    if (err == 0) {
      size_t frame = size_t(w.channels) * (w.bits / 8);
      size_t frames = w.size / frame, done = 0;
      while (done < frames && !p.stop) {
        size_t chunk = std::min<size_t>(frames - done, w.rate / 20 + 1);
        snd_pcm_sframes_t n = a->pcm_writei(pcm, w.data + done * frame, chunk);
        if (n < 0) n = a->pcm_recover(pcm, int(n), 1) == 0 ? 0 : -1;
        if (n < 0) break;
        done += size_t(n);
      }
      if (p.stop)
        a->pcm_drop(pcm);
      else
        a->pcm_drain(pcm);
    }
    a->pcm_close(pcm);
  }
  p.playing = false;
}
#endif

}  // namespace

bool parse_wave(const void* image, uint32_t size, Wave* out) {
  const uint8_t* p = static_cast<const uint8_t*>(image);
  if (!p || size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return false;
  Wave w;
  for (uint64_t at = 12; at + 8 <= size;) {
    uint32_t len = le32(p + at + 4);
    if (len > size - at - 8) len = uint32_t(size - at - 8);  // a chunk runs no further than the image
    const uint8_t* body = p + at + 8;
    if (std::memcmp(p + at, "fmt ", 4) == 0 && len >= 16) {
      if (le16(body) != 1) return false;  // PCM only
      w.channels = le16(body + 2);
      w.rate = le32(body + 4);
      w.bits = le16(body + 14);
    } else if (std::memcmp(p + at, "data", 4) == 0) {
      w.data = body;
      w.size = len;
    }
    at += 8 + len + (len & 1);
  }
  if (!w.data || !w.channels || !w.rate || (w.bits != 8 && w.bits != 16)) return false;
  *out = w;
  return true;
}

namespace {

bool device_play(const void* image, uint32_t size) {
  Wave w;
  if (!parse_wave(image, size, &w)) return false;
#ifdef QVO_HAVE_ALSA
  Player& p = player();
  p.halt();
  p.program = program_name();
  const Alsa* a = alsa();
  if (!a) {
    complain(p, "libasound.so.2 cannot be loaded");
    return false;
  }
  a->error_set_handler(quiet);
  p.playing = true;
  p.thread = std::thread(play, &p, a, w);
  return true;
#else
  return false;
#endif
}

void device_stop() { player().halt(); }

bool device_playing() { return player().playing; }

}  // namespace

}  // namespace qvo::sound

const qvo::drv::Sound& qvo::sound::machine_device() {
  static constexpr drv::Sound kAlsa{"alsa", sound::device_play, sound::device_stop, sound::device_playing};
  return kAlsa;
}

BOOL sndPlaySound(const void* sound, UINT flags) {
  const qvo::drv::Sound& device = qvo::sound_device();
  if (!sound) {
    device.stop();
    return TRUE;
  }
  if ((flags & SND_NOSTOP) && device.playing()) return FALSE;
  device.stop();
  // A wave image in memory carries its length in its RIFF header; a header that
  // claims more than the resource holding it is cut to the resource.
  const uint8_t* p = static_cast<const uint8_t*>(sound);
  std::optional<size_t> room = qvo::res::bytes_from(p);
  if (!(flags & SND_MEMORY) || (room && *room < 12) || std::memcmp(p, "RIFF", 4) != 0) return FALSE;
  uint64_t size =
      8 + uint64_t(uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24);
  if (room && size > *room) size = *room;
  BOOL ok = device.play(sound, uint32_t(std::min<uint64_t>(size, UINT32_MAX)));
  if (!(flags & SND_ASYNC)) {
    // On the driver's clock, virtual or not, and a few milliseconds at a time.
    const qvo::drv::Driver& d = qvo::driver();
    while (device.playing()) d.wait_past(d.now_ms() + 9);
  }
  return ok;
}
